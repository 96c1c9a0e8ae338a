// Helpers for the Windows-only tests: the path of merl_test_child.exe (which lies beside
// the test executable), the choice of what it does, and waiting for an ended process to be
// let go. Wine keeps an ended process openable for a moment after its last handle closes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace merl::testing {

// merl_test_child.exe beside the running test executable, as UTF-8 text.
std::string child_program();
std::filesystem::path child_program_path();

// Sets MERL_TEST_CHILD (what merl_test_child does, see windows/child.cpp) while it lives.
class ChildMode {
 public:
  explicit ChildMode(std::string_view mode);
  ~ChildMode();
  ChildMode(const ChildMode&) = delete;
  ChildMode& operator=(const ChildMode&) = delete;

  void set(std::string_view mode);
};

// Waits up to ten seconds for pid_running(pid) to turn false; true when it did.
bool await_not_running(std::uint32_t pid);

}  // namespace merl::testing
