// The perch record (info.json) that an agent's own process writes, and the rules that turn
// a perch directory into online, stale or glim. Reading never fails loudly: every problem
// yields none. Every answer is a snapshot of the files and the process table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace merl {

namespace fs = std::filesystem;

enum class PerchState { Listener, Corvel, Glim, Veyra, Tarsen, Fennic, Working };

// A recorded pid: the number form (a JSON integer 0..4294967295) or the text form (any JSON
// string, never converted).
using PidValue = std::variant<std::uint32_t, std::string>;

struct InfoJson {
  std::string merl_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<std::string> project_history;
};

// The lower-case name of a state ("listener", "glim", ...), as in info.json.
const char* state_name(PerchState state);

// The state of this name ("listener", "glim", ...); none for any other text.
std::optional<PerchState> state_from_name(std::string_view name);

// The record as an info.json text that parse_info_json reads back to the same record: the
// required members always, the optional ones when they hold a value (project_history when
// not empty). Texts must be valid UTF-8.
std::string format_info_json(const InfoJson& record);

// One info.json text; none when it is not exactly one acceptable record.
std::optional<InfoJson> parse_info_json(std::string_view text);
// <perch>/info.json read and parsed; none on any failure.
std::optional<InfoJson> read_info_json(const fs::path& perch);
// The number-form pid of a readable record; none otherwise.
std::optional<std::uint32_t> read_pid(const fs::path& perch);
// parent_pid of a readable record (itself possibly none); none when unreadable.
std::optional<std::uint32_t> read_parent_pid(const fs::path& perch);

// A recorded pid names the process that wrote the record only if that process started before
// the record was last written; one that started more than this margin later has taken the
// id over from a process that has ended. The margin covers clocks that read times to the
// second and records written by a helper that started a little after the agent.
inline constexpr std::chrono::seconds kRecordStartMargin{60};

using WallTime = std::chrono::system_clock::time_point;

// When `file` was last written, by the wall clock (links followed); none when unknown.
std::optional<WallTime> last_written(const fs::path& file);

// last_written of <perch>/info.json.
std::optional<WallTime> info_json_written(const fs::path& perch);

// pid_running(pid), except that a process known to have started more than
// kRecordStartMargin after `recorded_at` (the record's last write) does not count: it is
// not the process the record names. With no `recorded_at`, pid_running alone.
bool recorded_pid_running(std::uint32_t pid, std::optional<WallTime> recorded_at);
// terminate_pid for a recorded pid, sparing a process that took the id over (as above).
void terminate_recorded_pid(std::uint32_t pid, std::optional<WallTime> recorded_at);

// ready exists, and the record gives no numeric pid, or the pid runs, or the parent runs.
// A pid counts as running only for the process that wrote info.json (recorded_pid_running).
bool perch_online(const fs::path& perch);
// For a perch whose ready exists: neither the pid nor the parent pid is running.
bool perch_stale(const fs::path& perch);
// A record was read and its state is Glim.
bool is_glim(const std::optional<InfoJson>& record);

}  // namespace merl
