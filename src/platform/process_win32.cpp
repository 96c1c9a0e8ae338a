#include <windows.h>

#include <tlhelp32.h>

#include <cstdint>

#include "platform/process.hpp"

namespace merl {

namespace {

using Clock = std::chrono::system_clock;

// A FILETIME (100-nanosecond steps since 1601-01-01) by the wall clock.
Clock::time_point wall_time(const FILETIME& time) {
  constexpr std::uint64_t kStepsFrom1601To1970 = 116444736000000000ULL;
  const std::uint64_t steps =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  const auto since_epoch = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(steps - kStepsFrom1601To1970));
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

std::optional<Clock::time_point> start_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return wall_time(created);
}

}  // namespace

bool pid_running(std::uint32_t pid) {
  if (pid == 0) return false;
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  // A process that has ended can still be opened while anyone holds a handle to it (its
  // parent, say, until that closes the handle): it has an exit code, and it is not running.
  DWORD exit_code = 0;
  const bool ended = ::GetExitCodeProcess(process, &exit_code) && exit_code != STILL_ACTIVE;
  ::CloseHandle(process);
  return !ended;
}

void terminate_pid(std::uint32_t pid) {
  if (pid == 0) return;
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

std::optional<Clock::time_point> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  const auto started = start_time(process);
  ::CloseHandle(process);
  return started;
}

void terminate_pid_started_by(std::uint32_t pid, Clock::time_point latest_start) {
  if (pid == 0) return;
  // One handle for the test and the ending: it stays with the process it was opened on.
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    // No right to ask: end it as terminate_pid would.
    terminate_pid(pid);
    return;
  }
  const auto started = start_time(process);
  if (!started || *started <= latest_start) ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

std::optional<std::uint32_t> parent_pid() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  std::optional<std::uint32_t> parent;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = static_cast<std::uint32_t>(entry.th32ParentProcessID);
      break;
    }
  }
  ::CloseHandle(snapshot);
  return parent;
}

}  // namespace merl
