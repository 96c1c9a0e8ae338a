/*
 * Locates merl_test_child.exe beside the running test executable, sets and clears the
 * MERL_TEST_CHILD variable that picks its behaviour, and polls pid_running every 20 ms until an
 * ended process is let go.
 */
#include "windows/test_child.hpp"

#include <windows.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace merl::testing {

std::filesystem::path child_program_path() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0) {
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
    }
    // A length equal to the buffer size means the path was cut short, so the buffer doubles and
    // the call repeats.
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  return std::filesystem::path(self).parent_path() / "merl_test_child.exe";
}

std::string child_program() {
  return path_text(child_program_path());
}

ChildMode::ChildMode(std::string_view mode) {
  set(mode);
}

// Clears the variable rather than restoring any earlier value.
ChildMode::~ChildMode() {
  unset_env("MERL_TEST_CHILD");
}

void ChildMode::set(std::string_view mode) {
  set_env("MERL_TEST_CHILD", std::string(mode));
}

bool await_not_running(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace merl::testing
