// Child processes with piped standard streams: a program found on the search path, started
// without a shell, fed optional input, its output and error collected to their ends.
// Implemented per platform in child_posix.cpp and child_win32.cpp. A Child belongs to one
// thread; only its pid() may be handed to another thread (for terminate_pid).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace merl {

// What a finished child left behind.
struct ChildExit {
  // The exit code when the child exited by itself; none when a signal ended it.
  std::optional<int> exit_code;
  std::string out;  // everything written to standard output, raw bytes
  std::string err;  // everything written to standard error, raw bytes
  // The time limit of wait() passed: the child and everything it started were ended, and
  // `out` and `err` hold what had arrived by then.
  bool timed_out = false;

  bool success() const { return exit_code == 0; }
};

// A started child process. Destroying a Child that has not been waited for ends the process
// (with what it started) and collects it; destroying a waited one only releases it. Until then its
// process id stays reserved, so terminate_pid(pid()) can never reach an unrelated process.
class Child {
 public:
  // Starts `program`, looked up on the executable search path, with `args` as its separate
  // arguments (no program name) and the inherited environment and working directory.
  // Standard output and error are pipes; standard input is a pipe when `input` is given and
  // the null device otherwise. Fails when the program cannot be started (missing, not
  // executable, no resources).
  static std::expected<Child, std::error_code> start(std::string_view program,
                                                     const std::vector<std::string>& args,
                                                     std::optional<std::string> input);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  std::uint32_t pid() const;

  // Writes the input (write errors are ignored; a child that has stopped reading does not
  // raise SIGPIPE) and closes it, reads standard output and error together until both end,
  // then waits for the child to exit. With a `limit`, once it has passed since the call the
  // child is ended together with every process it started (its process group on POSIX, its
  // job object on Windows), the pipes are no longer waited for, and the result says
  // timed_out. Call once. An error means reading or waiting failed; the child is then ended
  // when the Child is destroyed.
  std::expected<ChildExit, std::error_code> wait(
      std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace merl
