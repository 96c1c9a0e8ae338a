#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "platform/child.hpp"
#include "platform/fd_posix.hpp"

extern char** environ;

// A failed exec must come back as posix_spawnp's result, not as a child exiting with 127;
// glibc does so since 2.24 (musl and the BSDs always have).
#if defined(__GLIBC__) && (__GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 24))
#error "posix_spawnp of this C library does not report a failed exec"
#endif

namespace merl {
namespace {

std::error_code errno_code(int value) {
  return {value, std::generic_category()};
}
std::error_code last_error() {
  return errno_code(errno);
}

using posix::Fd;

struct Pipe {
  Fd read;
  Fd write;
};

// Moves a close-on-exec descriptor above the standard streams, so that installing the
// child's streams can never overwrite a pipe end that is still to be installed.
std::expected<Fd, std::error_code> above_standard_streams(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(last_error());
  return Fd(moved);
}

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  auto read = above_standard_streams(Fd(fds[0]));
  auto write = above_standard_streams(Fd(fds[1]));
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// A posix_spawn object (file actions or attributes) destroyed with its scope.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&object_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;

  bool ok() const { return ok_; }
  T* get() { return &object_; }

 private:
  T object_;
  bool ok_ = false;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                 ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// Blocks SIGPIPE on the calling thread while input is written, so that a child that has
// already exited turns the write into EPIPE instead of a signal that ends this process. A
// SIGPIPE raised meanwhile is consumed before the old mask comes back, unless one was
// pending before.
class SigpipeBlock {
 public:
  explicit SigpipeBlock(bool active) : active_(active) {
    if (!active_) return;
    ::sigemptyset(&pipe_only_);
    ::sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    ::sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    active_ = ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_mask_) == 0;
  }
  ~SigpipeBlock() {
    if (!active_) return;
    if (broken_ && !was_pending_) {
      const timespec no_wait{};
      while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void note_broken_pipe() { broken_ = true; }

 private:
  bool active_;
  bool was_pending_ = false;
  bool broken_ = false;
  sigset_t pipe_only_;
  sigset_t old_mask_;
};

}  // namespace

struct Child::State {
  pid_t pid = -1;
  bool exited = false;  // seen to exit, not yet collected
  Fd input;             // write end of the child's standard input, when piped
  Fd output;
  Fd error;
  std::string input_bytes;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

namespace {

// Ends the child and its whole process group. The group's id is the child's own pid, which
// stays reserved until the child is collected, so this reaches only the child and what it
// started (processes that left the group themselves excepted); the child is also signalled
// on its own in case it left the group. Never called with an id of 1 or less, which would
// address other processes.
void kill_group(pid_t child) {
  if (child <= 1) return;
  ::killpg(child, SIGKILL);
  ::kill(child, SIGKILL);
}

}  // namespace

Child::~Child() {
  if (!state_ || state_->pid <= 0) return;
  if (!state_->exited) kill_group(state_->pid);
  while (::waitpid(state_->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::uint32_t Child::pid() const {
  return static_cast<std::uint32_t>(state_->pid);
}

std::expected<Child, std::error_code> Child::start(std::string_view program,
                                                   const std::vector<std::string>& args,
                                                   std::optional<std::string> input) {
  // An argument cannot carry a NUL byte through exec; refuse it rather than cut it short.
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(program)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (const std::string& arg : args) {
    if (has_nul(arg)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }

  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  auto error = make_pipe();
  if (!error) return std::unexpected(error.error());
  std::optional<Pipe> stdin_pipe;
  if (input) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    stdin_pipe = std::move(*made);
  }

  SpawnActions actions;
  if (!actions.ok()) return std::unexpected(errno_code(ENOMEM));
  int rc = stdin_pipe ? ::posix_spawn_file_actions_adddup2(actions.get(), stdin_pipe->read.get(),
                                                           STDIN_FILENO)
                      : ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                                           O_RDONLY, 0);
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), output->write.get(), STDOUT_FILENO);
  }
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), error->write.get(), STDERR_FILENO);
  }
  if (rc != 0) return std::unexpected(errno_code(rc));

  // The child starts with no blocked signals and the default SIGPIPE action, whatever the
  // calling thread has set up for itself, in a process group of its own, so that a time-out
  // can end it together with everything it starts.
  SpawnAttributes attributes;
  if (!attributes.ok()) return std::unexpected(errno_code(ENOMEM));
  sigset_t no_signals;
  ::sigemptyset(&no_signals);
  sigset_t default_signals;
  ::sigemptyset(&default_signals);
  ::sigaddset(&default_signals, SIGPIPE);
  rc = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        attributes.get(),
        static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  }
  if (rc != 0) return std::unexpected(errno_code(rc));

  const std::string program_name(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Allocated first, so that nothing can fail between the start and taking ownership.
  auto state = std::make_unique<State>();
  rc = ::posix_spawnp(&state->pid, program_name.c_str(), actions.get(), attributes.get(),
                      argv.data(), environ);
  if (rc != 0) {
    state->pid = -1;
    return std::unexpected(errno_code(rc));
  }
  state->output = std::move(output->read);
  state->error = std::move(error->read);
  if (stdin_pipe) {
    state->input = std::move(stdin_pipe->write);
    state->input_bytes = std::move(*input);
    // Partial writes let the output be read in between, whatever the child reads first.
    const int flags = ::fcntl(state->input.get(), F_GETFL);
    if (flags >= 0) ::fcntl(state->input.get(), F_SETFL, flags | O_NONBLOCK);
  }
  return Child(std::move(state));
}

std::expected<ChildExit, std::error_code> Child::wait(
    std::optional<std::chrono::milliseconds> limit) {
  State& s = *state_;
  ChildExit result;
  const bool limited = limit.has_value();
  const auto deadline =
      std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  {
    SigpipeBlock sigpipe_block(s.input.is_open());
    std::size_t written = 0;
    if (s.input_bytes.empty()) s.input.reset();
    std::array<char, 64 * 1024> buffer;

    while (s.input.is_open() || s.output.is_open() || s.error.is_open()) {
      std::array<pollfd, 3> polled{};
      std::array<Fd*, 3> owners{};
      std::array<std::string*, 3> sinks{};
      nfds_t count = 0;
      const auto watch = [&](Fd& fd, short events, std::string* sink) {
        if (!fd.is_open()) return;
        polled[count] = pollfd{fd.get(), events, 0};
        owners[count] = &fd;
        sinks[count] = sink;
        ++count;
      };
      watch(s.input, POLLOUT, nullptr);
      watch(s.output, POLLIN, &result.out);
      watch(s.error, POLLIN, &result.err);

      int wait_ms = -1;
      if (limited) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // Out of time: end the group and stop waiting for pipes that a process outside it
          // may still hold.
          kill_group(s.pid);
          result.timed_out = true;
          s.input.reset();
          s.output.reset();
          s.error.reset();
          break;
        }
        wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000));
      }
      if (::poll(polled.data(), count, wait_ms) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (polled[i].revents == 0) continue;
        Fd& fd = *owners[i];
        if (sinks[i] == nullptr) {
          const ssize_t put =
              ::write(fd.get(), s.input_bytes.data() + written, s.input_bytes.size() - written);
          if (put >= 0) {
            written += static_cast<std::size_t>(put);
            if (written == s.input_bytes.size()) fd.reset();
          } else if (errno != EINTR && errno != EAGAIN) {
            // The child stopped reading; the rest of the input is dropped.
            if (errno == EPIPE) sigpipe_block.note_broken_pipe();
            fd.reset();
          }
          continue;
        }
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got > 0) {
          sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
          fd.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          return std::unexpected(last_error());
        }
      }
    }
  }

  // Wait for the exit without collecting the child: its process id stays reserved until
  // the destructor, so a late terminate_pid from another thread cannot reach a stranger. A
  // child that has closed its pipes but goes on running is ended when the limit passes.
  if (limited && !result.timed_out) {
    for (;;) {
      siginfo_t probe{};
      const int rc = ::waitid(P_PID, static_cast<id_t>(s.pid), &probe, WEXITED | WNOWAIT | WNOHANG);
      if (rc != 0 && errno == EINTR) continue;
      if (rc != 0 || probe.si_pid != 0) break;  // exited, or an error the wait below reports
      if (std::chrono::steady_clock::now() >= deadline) {
        kill_group(s.pid);
        result.timed_out = true;
        break;
      }
      const timespec pause{0, 5'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    const std::error_code failure = last_error();
    // ECHILD: someone else collected it, so its id is no longer ours to signal.
    if (errno == ECHILD) s.pid = -1;
    return std::unexpected(failure);
  }
  s.exited = true;
  if (info.si_code == CLD_EXITED) result.exit_code = info.si_status;
  return result;
}

}  // namespace merl
