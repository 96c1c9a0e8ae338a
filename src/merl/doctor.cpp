/*
 * Runs every doctor check in a fixed order, gathers their results into one list, and turns each
 * result into a DoctorCheck while counting passes, warnings and failures. The layout, environment
 * and wrapper pid-file checks live here; the others only hand their results to doctor. A check
 * that returns a vector may add several rows or none, so the counts are per row, not per check.
 * With fix set, the pid-file check deletes the file of each dead wrapper before reporting it.
 */
#include "merl/doctor.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/merlery.hpp"
#include "common/text.hpp"
#include "common/types.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace merl {
namespace {

// Wrapper pid files in the status directory are recognised only by this prefix and suffix, for
// example .veyra-wrapper-3.pid; other entries are passed over.
constexpr std::string_view kWrapperPrefix = ".veyra-wrapper-";
constexpr std::string_view kWrapperSuffix = ".pid";

void append(std::vector<CheckResult>& results, std::vector<CheckResult> more) {
  for (auto& r : more) results.push_back(std::move(r));
}

// The pid recorded in a wrapper pid file: a decimal number, white space around it allowed.
std::optional<std::uint32_t> read_wrapper_pid(const fs::path& file) {
  const auto text = read_text_file(file);
  if (!text) return std::nullopt;
  // The trimmed text is parsed with UINT32_MAX as its bound, which the narrowing cast below relies
  // on.
  const auto pid = parse_unsigned(trim_unicode(*text), UINT32_MAX);
  if (!pid) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace

const char* status_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass:
      return "pass";
    case CheckStatus::Warn:
      return "warn";
    case CheckStatus::Fail:
      return "fail";
  }
  // Reached only for a value outside the three enumerators, which is reported as a failure.
  return "fail";
}

DoctorOutcome doctor(bool fix) {
  std::vector<CheckResult> results;
  results.push_back(check_layout());
  results.push_back(check_env_vars());
  append(results, check_stale_perches(fix));
  results.push_back(check_registry(fix));
  append(results, check_pid_files(fix));
  append(results, check_spool_capacity());
  append(results, check_tracked(fix));

  DoctorOutcome outcome;
  for (const CheckResult& r : results) {
    switch (r.status) {
      case CheckStatus::Pass:
        ++outcome.pass_count;
        break;
      case CheckStatus::Warn:
        ++outcome.warn_count;
        break;
      case CheckStatus::Fail:
        ++outcome.fail_count;
        break;
    }
    // Every result becomes one row, in the order the checks produced it.
    outcome.checks.push_back(DoctorCheck{r.name, status_text(r.status), r.detail});
  }
  return outcome;
}

CheckResult check_layout() {
  const fs::path home = zund_home();
  std::string missing;
  for (const std::string_view relative : kHomeLayout) {
    // Each missing layout entry is listed, comma-separated, and any one of them makes the check
    // fail.
    if (path_exists(home_layout_path(home, relative))) continue;
    if (!missing.empty()) missing += ", ";
    missing += relative;
  }
  if (missing.empty()) {
    return {"zund layout", fmt::format("all subdirectories present at {}", path_text(home)),
            CheckStatus::Pass};
  }
  return {"zund layout", fmt::format("missing: {}", missing), CheckStatus::Fail};
}

CheckResult check_env_vars() {
  std::string missing;
  for (const char* name : {"MERL", "GLIM"}) {
    // Only a variable read as Present counts; any other kind is listed as missing and gives a
    // warning, not a failure.
    if (read_env(name).kind == EnvVar::Kind::Present) continue;
    if (!missing.empty()) missing += ", ";
    missing += fmt::format("${}", name);
  }
  if (missing.empty()) return {"env vars", "$MERL and $GLIM both set", CheckStatus::Pass};
  return {"env vars",
          fmt::format("missing: {} (restart Claude Code to re-run the SessionStart hook)", missing),
          CheckStatus::Warn};
}

std::vector<CheckResult> check_pid_files(bool fix) {
  const auto entries = list_directory(status_dir());
  // An unreadable status directory yields no rows at all, not even the pass row.
  if (!entries) return {};
  std::vector<CheckResult> results;
  std::uint32_t running = 0;
  std::uint32_t dead = 0;
  for (const fs::path& entry : *entries) {
    const std::string name = file_name_text(entry);
    if (!name.starts_with(kWrapperPrefix) || !name.ends_with(kWrapperSuffix)) continue;
    const auto pid = read_wrapper_pid(entry);
    // Files whose text is not a decimal pid are skipped and counted as neither running nor dead.
    if (!pid) continue;
    // A process that started well after the file was written took the id over: the
    // wrapper that wrote it is gone.
    if (recorded_pid_running(*pid, last_written(entry))) {
      ++running;
      continue;
    }
    ++dead;
    // A failed removal is ignored, and the row still reports the file as removed.
    if (fix) (void)remove_file(entry);
    results.push_back(
        {fmt::format("pid:{}", name),
         fix ? fmt::format("dead pid {} -- removed", *pid) : fmt::format("dead pid {}", *pid),
         CheckStatus::Warn});
  }
  // The pass row appears only when no dead file was found; otherwise only the per-file warnings
  // are returned.
  if (dead == 0) {
    results.push_back(
        {"pid files", fmt::format("{} wrapper pid files, all alive", running), CheckStatus::Pass});
  }
  return results;
}

}  // namespace merl
