/*
 * Turns one git child process into either a string result or a GitError. run_git_capture starts
 * git through Child, waits up to the time-out, and sorts the outcome into spawn failure, I/O
 * failure, time-out, non-zero exit or success. run_git takes that success and trims its standard
 * output. text renders each error kind with its fixed message.
 */
#include "common/git.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/child.hpp"

namespace merl {
namespace {

constexpr std::string_view kGitProgram = "git";

}  // namespace

std::string text(const GitError& error) {
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      return std::string(kGitSpawnFailed);
    case GitError::Kind::TimedOut:
      return std::string(kGitTimedOut);
    case GitError::Kind::NonZeroExit:
      // The error keeps standard error untrimmed; it is trimmed only here, for display.
      return fmt::format(kGitNonZeroExit, trim_unicode(error.stderr_text));
    case GitError::Kind::Io:
      return fmt::format(kGitIoError, error.io_error.message());
  }
  // Reached only when kind holds a value outside the enumerators, and gives an empty text.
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
  // No process exists at this point, so there is nothing to wait for or end.
  if (!child) return std::unexpected(GitError{GitError::Kind::SpawnFailed, {}, {}});

  // The limit ends git and everything it started (a hook, an fsmonitor helper) and stops
  // the wait for pipes that those may hold.
  auto exit = child->wait(timeout);
  if (!exit) return std::unexpected(GitError{GitError::Kind::Io, {}, exit.error()});
  // The time-out is checked before the exit status, so any output git printed before the limit is
  // discarded.
  if (exit->timed_out) return std::unexpected(GitError{GitError::Kind::TimedOut, {}, {}});
  // Ill-formed bytes are replaced rather than rejected, so a successful run never fails on
  // encoding.
  if (exit->success()) return GitOutput{lossy_utf8(exit->out), lossy_utf8(exit->err)};
  return std::unexpected(GitError{GitError::Kind::NonZeroExit, lossy_utf8(exit->err), {}});
}

}  // namespace merl
