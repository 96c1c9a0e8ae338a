#include <windows.h>

#include <cstdint>

#include "platform/process.hpp"

namespace merl {

bool pid_running(std::uint32_t pid) {
  if (pid == 0) return false;
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  ::CloseHandle(process);
  return true;
}

void terminate_pid(std::uint32_t pid) {
  if (pid == 0) return;
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

}  // namespace merl
