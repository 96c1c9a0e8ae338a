// Processes by id: whether one is running, and ending one. Implemented per platform in
// process_posix.cpp and process_win32.cpp. Neither call reports a failure; both are safe
// from any thread.
#pragma once

#include <cstdint>

namespace merl {

// True when a process with this id exists and has not ended. Pid 0 is never running.
bool pid_running(std::uint32_t pid);

// Ends the process at once (exit code 1 where the platform has one). Does not wait for it
// to be gone and reports nothing; an id with no process is left alone.
void terminate_pid(std::uint32_t pid);

}  // namespace merl
