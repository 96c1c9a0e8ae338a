// The Windows version of support/processes.cpp. The children run merl_test_sleep.exe, which
// lies beside the test executable. Windows has no signals: wait() gives the child's exit
// code (1 after terminate_pid), and a "zombie" is an exited child whose process handle is
// still open, which keeps its id reserved (and, unlike on POSIX, still lets the process be
// opened).
#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "support/processes.hpp"

namespace merl::testing {
namespace {

// The process handle of every child that is not yet reaped, by pid.
std::mutex handles_mutex;
std::map<pid_t, HANDLE> handles;

std::wstring sleeper_path() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0)
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  return self.substr(0, self.find_last_of(L"\\/") + 1) + L"merl_test_sleep.exe";
}

// Detached: the sleeper needs no console, and Wine would start a console host for it.
pid_t spawn(int seconds) {
  const std::wstring program = sleeper_path();
  std::wstring command_line = L"\"" + program + L"\" " + std::to_wstring(seconds);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "CreateProcessW");
  }
  ::CloseHandle(info.hThread);
  const auto pid = static_cast<pid_t>(info.dwProcessId);
  std::lock_guard lock(handles_mutex);
  handles[pid] = info.hProcess;
  return pid;
}

// Waits until no process can be opened by this id any more. Wine keeps an ended process
// for a moment after its last handle is closed; Windows lets it go at once.
void await_release(pid_t pid) {
  const auto id = static_cast<DWORD>(pid);
  for (int attempt = 0; attempt < 500; ++attempt) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) return;
    ::CloseHandle(process);
    ::Sleep(10);
  }
}

// Waits for the child to end, closes its handle and gives its exit code. Afterwards the id
// names no process, as after waitpid on POSIX.
int reap(pid_t pid) {
  HANDLE process = nullptr;
  {
    std::lock_guard lock(handles_mutex);
    const auto it = handles.find(pid);
    if (it == handles.end()) return 0;
    process = it->second;
    handles.erase(it);
  }
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  await_release(pid);
  return static_cast<int>(code);
}

HANDLE handle_of(pid_t pid) {
  std::lock_guard lock(handles_mutex);
  const auto it = handles.find(pid);
  return it == handles.end() ? nullptr : it->second;
}

}  // namespace

ChildProcess ChildProcess::sleep(int seconds) {
  return ChildProcess(spawn(seconds));
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  if (HANDLE process = handle_of(pid_)) ::TerminateProcess(process, 1);
  reap(pid_);
  pid_ = -1;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return 0;
  const int code = reap(pid_);
  pid_ = -1;
  return code;
}

std::uint32_t dead_pid() {
  const pid_t pid = spawn(0);
  reap(pid);
  return static_cast<std::uint32_t>(pid);
}

ChildProcess zombie() {
  const pid_t pid = spawn(0);
  ::WaitForSingleObject(handle_of(pid), INFINITE);
  return ChildProcess(pid);
}

}  // namespace merl::testing
