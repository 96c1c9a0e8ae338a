// Runs the `git` program found on the search path, with a time-out that ends git and every
// process it started when it runs too long. Each call is independent and may come from any
// thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace merl {

// The time-out every caller gives a git command.
inline constexpr std::chrono::milliseconds kGitTimeout{500};

inline constexpr std::string_view kGitSpawnFailed = "git: spawn failed (binary missing?)";
inline constexpr std::string_view kGitTimedOut = "git: timed out";
inline constexpr std::string_view kGitNonZeroExit = "git: nonzero exit: {}";
inline constexpr std::string_view kGitIoError = "git: io error: {}";

// Why a git command gave no result.
struct GitError {
  enum class Kind { SpawnFailed, TimedOut, NonZeroExit, Io };

  Kind kind = Kind::SpawnFailed;
  // NonZeroExit: git's standard error as UTF-8 (ill-formed bytes replaced), not trimmed.
  std::string stderr_text;
  // Io: what failed while waiting for git.
  std::error_code io_error;

  bool operator==(const GitError&) const = default;
};

// The text shown for an error: one of the fixed texts above, filled in.
std::string text(const GitError& error);

// Both output streams of a git command that succeeded, decoded as UTF-8 with ill-formed
// bytes replaced, untrimmed.
struct GitOutput {
  std::string out;
  std::string err;
};

// Runs git with `args` (after the program name; "-C" and a directory first to select a
// repository), `input` on its standard input (the null device when none), inherited
// environment and working directory. Success is git's standard output as UTF-8 trimmed of
// white space. When `timeout` passes first, git and the processes it started are ended and
// the result is TimedOut whatever they printed; the call returns without waiting for a
// process that escaped that end to close git's output.
std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::optional<std::string> input,
                                             std::chrono::milliseconds timeout);

// As run_git, but success keeps standard error too: some commands report on it.
std::expected<GitOutput, GitError> run_git_capture(const std::vector<std::string>& args,
                                                   std::optional<std::string> input,
                                                   std::chrono::milliseconds timeout);

}  // namespace merl
