#include "merl/stop.hpp"

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/merlery.hpp"
#include "common/text.hpp"
#include "common/types.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace merl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidPerchId = "invalid perch id: {}";
constexpr auto kPauseBetweenPasses = std::chrono::milliseconds(500);

StopOutcome stop_one(const std::string& id);
StopOutcome stop_every_perch();
void terminate_recorded_process(const fs::path& perch);
void terminate_pass(const fs::path& root);
void tidy_perch(const fs::path& perch);

}  // namespace

std::expected<StopOutcome, std::string> stop(const std::optional<std::string>& id, bool all) {
  if (all) return stop_every_perch();
  if (!id) return std::unexpected(std::string(kStopNeedsTarget));
  // Refused before any path is formed, so no caller's id can reach outside merlery.
  if (!is_usable_perch_id(*id))
    return std::unexpected(fmt::format(kInvalidPerchId, quoted_text(*id)));
  return stop_one(*id);
}

namespace {

StopOutcome stop_one(const std::string& id) {
  const fs::path dir = perch_dir(id);
  // Only a directory (or a link to one) is a perch: an id that names anything else in
  // merlery, such as the registry or the session cache, removes and writes nothing.
  if (entry_kind(dir) != FileKind::Missing && !path_is_directory(dir)) {
    return StopOutcome{{id}, StopMode::Single};
  }
  terminate_recorded_process(dir);
  // Left for the agent's side; tidy_perch clears it again when the directory stays. Fails
  // harmlessly when there is no such perch.
  (void)write_file(dir / "poison", "");
  drop_session_cache_entries(id);
  tidy_perch(dir);
  return StopOutcome{{id}, StopMode::Single};
}

StopOutcome stop_every_perch() {
  const fs::path root = merlery_dir();
  // Every recorded process is terminated twice, 500 ms apart, before any perch is touched.
  terminate_pass(root);
  std::this_thread::sleep_for(kPauseBetweenPasses);
  terminate_pass(root);
  remove_session_cache();

  StopOutcome outcome{{}, StopMode::All};
  if (const auto perches = list_subdirectories(root)) {
    for (const fs::path& perch : *perches) {
      tidy_perch(perch);
      outcome.stopped.push_back(file_name_text(perch));
    }
  }
  return outcome;
}

// A process that took the recorded id over after the record was written is spared.
void terminate_recorded_process(const fs::path& perch) {
  const auto pid = read_pid(perch);
  if (pid) terminate_recorded_pid(*pid, info_json_written(perch));
}

void terminate_pass(const fs::path& root) {
  const auto perches = list_subdirectories(root);
  if (!perches) return;
  for (const fs::path& perch : *perches) terminate_recorded_process(perch);
}

// A working agent or one without a readable record leaves nothing worth keeping: the
// directory goes (a linked perch loses only its link). Any other perch keeps its record,
// spool and other inbox entries and loses its markers and inbox messages.
void tidy_perch(const fs::path& perch) {
  if (!path_is_directory(perch)) return;
  const auto record = read_info_json(perch);
  if (!record || record->state == PerchState::Working) {
    remove_tree(perch);
  } else {
    clear_perch_markers(perch);
  }
}

}  // namespace
}  // namespace merl
