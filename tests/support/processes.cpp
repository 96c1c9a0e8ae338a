/*
 * Starts children with posix_spawn and reaps them with waitpid. ChildProcess owns one child id and
 * sets it to -1 once the child is reaped or the object is moved from, so no id is signalled or
 * waited for twice. dead_pid reaps at once and keeps only the number. zombie waits with WNOWAIT,
 * so the child has exited but stays unreaped until its ChildProcess is destroyed.
 */
#include "support/processes.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

extern char** environ;

namespace merl::testing {

namespace {

pid_t spawn(const char* program, std::string arg) {
  std::string name = program;
  // An empty arg ends argv early, so /bin/true gets no arguments; the copies exist because argv
  // needs non-const char*.
  char* argv[] = {name.data(), arg.empty() ? nullptr : arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn");
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A waitpid error other than EINTR reports 0, the same as a normal exit.
    if (errno != EINTR) return 0;
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

ChildProcess ChildProcess::sleep(int seconds) {
  return ChildProcess(spawn("/bin/sleep", std::to_string(seconds)));
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The current child is killed and reaped first, so assignment leaves no child running unowned.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  // Until it is reaped the id stays ours, so the signal cannot reach another process.
  ::kill(pid_, SIGKILL);
  reap(pid_);
  pid_ = -1;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return 0;
  const int signal = reap(pid_);
  pid_ = -1;
  return signal;
}

std::uint32_t dead_pid() {
  const pid_t pid = spawn("/bin/true", {});
  reap(pid);
  return static_cast<std::uint32_t>(pid);
}

ChildProcess zombie() {
  const pid_t pid = spawn("/bin/true", {});
  siginfo_t info{};
  // Wait for the exit but leave the child unreaped.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  return ChildProcess(pid);
}

}  // namespace merl::testing
