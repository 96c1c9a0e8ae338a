#include "common/git.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "platform/child.hpp"
#include "platform/process.hpp"

namespace merl {
namespace {

constexpr std::string_view kGitProgram = "git";

// Ends the process `pid` unless the "done" message arrives within the time-out. The
// message is sent by finish(), which also joins the thread; the destructor does both if
// the caller has not.
class Watchdog {
 public:
  // Throws std::system_error when the thread cannot be started.
  Watchdog(std::uint32_t pid, std::chrono::milliseconds timeout)
      : thread_([this, pid, timeout] { watch(pid, timeout); }) {}
  ~Watchdog() { finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      ++messages_;
    }
    done_.notify_one();
    thread_.join();
  }

  // Read only after finish(), whose join orders it after the watchdog's write.
  bool timed_out() const { return timed_out_.load(std::memory_order_relaxed); }

 private:
  void watch(std::uint32_t pid, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (done_.wait_for(lock, timeout, [this] { return messages_ > 0; })) return;
    lock.unlock();
    timed_out_.store(true, std::memory_order_relaxed);
    terminate_pid(pid);
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t messages_ = 0;
  std::atomic<bool> timed_out_{false};
  std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace

std::string text(const GitError& error) {
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      return std::string(kGitSpawnFailed);
    case GitError::Kind::TimedOut:
      return std::string(kGitTimedOut);
    case GitError::Kind::NonZeroExit:
      return fmt::format(kGitNonZeroExit, trim_unicode(error.stderr_text));
    case GitError::Kind::Io:
      return fmt::format(kGitIoError, error.io_error.message());
  }
  return {};
}

std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::optional<std::string> input,
                                             std::chrono::milliseconds timeout) {
  auto output = run_git_capture(args, std::move(input), timeout);
  if (!output) return std::unexpected(std::move(output.error()));
  return std::string(trim_unicode(output->out));
}

std::expected<GitOutput, GitError> run_git_capture(const std::vector<std::string>& args,
                                                   std::optional<std::string> input,
                                                   std::chrono::milliseconds timeout) {
  auto child = Child::start(kGitProgram, args, std::move(input));
  if (!child) return std::unexpected(GitError{GitError::Kind::SpawnFailed, {}, {}});

  // The watchdog starts before the input is written, so a git that does not read its
  // input cannot hold the call beyond the time-out either.
  std::optional<Watchdog> watchdog;
  try {
    watchdog.emplace(child->pid(), timeout);
  } catch (const std::system_error& failure) {
    // Without a watchdog nothing would bound the wait: end git now; the Child collects it.
    terminate_pid(child->pid());
    return std::unexpected(GitError{GitError::Kind::Io, {}, failure.code()});
  }

  auto exit = child->wait();
  watchdog->finish();

  if (!exit) return std::unexpected(GitError{GitError::Kind::Io, {}, exit.error()});
  if (watchdog->timed_out()) return std::unexpected(GitError{GitError::Kind::TimedOut, {}, {}});
  if (exit->success()) return GitOutput{lossy_utf8(exit->out), lossy_utf8(exit->err)};
  return std::unexpected(GitError{GitError::Kind::NonZeroExit, lossy_utf8(exit->err), {}});
}

}  // namespace merl
