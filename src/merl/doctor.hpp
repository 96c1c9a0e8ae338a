// doctor: seven health checks over the home, the session environment, wrapper pid files,
// perches, spools, the tracked repository and the registry, in that fixed order. With
// `fix`, four of them repair what they find. Never fails as a whole; may throw FatalError
// when a home directory cannot be created.
#pragma once

#include <string>
#include <vector>

#include "common/outcomes.hpp"

namespace merl {

enum class CheckStatus { Pass, Warn, Fail };

struct CheckResult {
  std::string name;
  std::string detail;
  CheckStatus status = CheckStatus::Pass;
};

// "pass", "warn" or "fail".
const char* status_text(CheckStatus status);

DoctorOutcome doctor(bool fix);

// The checks, in the order doctor runs them.
CheckResult check_layout();
CheckResult check_env_vars();
std::vector<CheckResult> check_stale_perches(bool fix);
CheckResult check_registry(bool fix);
std::vector<CheckResult> check_pid_files(bool fix);
std::vector<CheckResult> check_spool_capacity();
std::vector<CheckResult> check_tracked(bool fix);

}  // namespace merl
