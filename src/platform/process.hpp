// Processes by id: whether one is running, when it started, and ending one. Implemented per
// platform in process_posix.cpp and process_win32.cpp. No call reports a failure; all are
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace merl {

// True when a process with this id exists and has not ended. Pid 0 is never running.
bool pid_running(std::uint32_t pid);

// Ends the process at once (exit code 1 where the platform has one). Does not wait for it
// to be gone and reports nothing; an id with no process is left alone.
void terminate_pid(std::uint32_t pid);

// When the process with this id started, by the wall clock (to within about a second);
// none when there is no such process or the system will not tell.
std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid);

// terminate_pid, except for a process known to have started after `latest_start`: that one
// is another process that took the id over, and is left alone. The test and the ending act
// on the same process, even when the id changes hands in between.
void terminate_pid_started_by(std::uint32_t pid,
                              std::chrono::system_clock::time_point latest_start);

// This process's id, and the id of the process that started it (none when the system
// cannot say).
std::uint32_t current_pid();
std::optional<std::uint32_t> parent_pid();

}  // namespace merl
