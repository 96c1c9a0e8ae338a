// Doctor checks over the perch directories of merlery: stale perches and spool capacity.
#include <fmt/core.h>

#include <cmath>
#include <cstdint>

#include "common/merlery.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "merl/doctor.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace merl {
namespace {

// A spool is flagged when it holds more than 100 messages or more than 512000 bytes; either limit
// alone is enough.
constexpr std::uint64_t kSpoolMessageLimit = 100;
constexpr std::uint64_t kSpoolLengthLimit = 500 * 1024;

// Kilobytes rounded to the nearest whole number, ties to even (513536 bytes give 502).
std::string kilobytes(std::uint64_t length) {
  return fmt::format("{:.0f}", std::nearbyint(static_cast<double>(length) / 1024.0));
}

}  // namespace

std::vector<CheckResult> check_stale_perches(bool fix) {
  const auto entries = list_directory(merlery_dir());
  if (!entries) {
    // An unreadable merlery directory gives a single warning instead of per-perch rows.
    return {{"stale perches", "could not read merlery directory", CheckStatus::Warn}};
  }
  std::vector<CheckResult> results;
  std::uint32_t active = 0;
  std::uint32_t stale = 0;
  for (const fs::path& entry : *entries) {
    const fs::path ready = entry / "ready";
    // Only directories that hold a ready file are judged; perch_stale also calls a perch stale
    // when its record cannot be read.
    if (!path_is_directory(entry) || !path_exists(ready)) continue;
    if (!perch_stale(entry)) {
      ++active;
      continue;
    }
    ++stale;
    // With fix, only the ready file is removed and the perch directory stays; a failed removal is
    // not reported.
    if (fix) (void)remove_file(ready);
    results.push_back({fmt::format("perch:{}", file_name_text(entry)),
                       fix ? "stale -- removed ready file" : "stale (pid + parent_pid dead)",
                       CheckStatus::Warn});
  }
  // The pass row appears only when no perch was stale.
  if (stale == 0) {
    results.push_back(
        {"stale perches", fmt::format("{} active, 0 stale", active), CheckStatus::Pass});
  }
  return results;
}

std::vector<CheckResult> check_spool_capacity() {
  const fs::path merlery = merlery_dir();
  const auto entries = list_directory(merlery);
  // An unreadable directory here yields no rows at all, unlike the stale-perch check.
  if (!entries) return {};
  std::vector<CheckResult> results;
  for (const fs::path& entry : *entries) {
    if (!path_is_directory(entry)) continue;
    // The real directory name reaches the spool; the shown name may carry U+FFFD.
    const auto stats = spool_stats(file_name_key(entry), merlery);
    // Directories that give no spool statistics are passed over.
    if (!stats) continue;
    const auto count = static_cast<std::uint64_t>(stats->first);
    const auto length = static_cast<std::uint64_t>(stats->second);
    // At exactly 100 messages and 512000 bytes a spool is within limits; 101 messages or 512001
    // bytes gives a warning.
    if (count <= kSpoolMessageLimit && length <= kSpoolLengthLimit) continue;
    results.push_back(
        {fmt::format("spool:{}", file_name_text(entry)),
         fmt::format("{} messages, {}KB -- consider draining", count, kilobytes(length)),
         CheckStatus::Warn});
  }
  // The pass row is added only when no spool was flagged.
  if (results.empty()) {
    results.push_back({"spool capacity", "all spools within limits", CheckStatus::Pass});
  }
  return results;
}

}  // namespace merl
