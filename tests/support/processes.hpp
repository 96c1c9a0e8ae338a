// Real child processes for tests: a sleeping child that counts as running, the id of a
// child that has been reaped (no process behind it), and an exited child that is not yet
// reaped (a zombie). Each ChildProcess signals and reaps only its own child.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace merl::testing {

class ChildProcess {
 public:
  // /bin/sleep <seconds>, started with posix_spawn; throws std::system_error on failure.
  static ChildProcess sleep(int seconds);

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's id; 0 once it has been reaped (or for a default-constructed object).
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_ > 0 ? pid_ : 0); }
  // SIGKILL to this child (harmless when it has already exited) and waitpid for it.
  void kill_and_reap();
  // Waits for the child to end on its own and reaps it: the signal that ended it, or 0
  // when it exited.
  int wait();

 private:
  friend ChildProcess zombie();
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
};

// The id of a child that ran /bin/true and has been reaped: no process has this id now
// (unless the system hands it out again, which takes a full turn of the id space).
std::uint32_t dead_pid();

// A child that ran /bin/true and has exited, but is not reaped: a zombie until the returned
// object is destroyed or kill_and_reap is called.
ChildProcess zombie();

}  // namespace merl::testing
