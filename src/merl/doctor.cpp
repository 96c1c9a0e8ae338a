#include "merl/doctor.hpp"

namespace merl {

const char* status_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass:
      return "pass";
    case CheckStatus::Warn:
      return "warn";
    case CheckStatus::Fail:
      return "fail";
  }
  return "fail";
}

// Placeholder until the checks land.
DoctorOutcome doctor(bool) { return {}; }

}  // namespace merl
