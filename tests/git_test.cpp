// The git runner against the real git and against stand-in `git` scripts placed first on
// the search path: the success value, the four failure kinds and their texts, and the
// watchdog that ends a command at its time-out and no later than needed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

#include "common/git.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"
#include "support/git_repo.hpp"
#include "support/windows_skip.hpp"

namespace merl {
namespace {

using namespace std::chrono_literals;
using testing::NoGitOnPath;
using testing::StandInGit;
using Clock = std::chrono::steady_clock;

constexpr auto kRoomy = 30s;  // for commands whose time-out is not under test

GitError nonzero_exit(std::string stderr_text) {
  return {GitError::Kind::NonZeroExit, std::move(stderr_text), {}};
}

TEST(GitErrorText, EachKindHasItsFixedText) {
  EXPECT_EQ(text({GitError::Kind::SpawnFailed, {}, {}}), "git: spawn failed (binary missing?)");
  EXPECT_EQ(text({GitError::Kind::TimedOut, {}, {}}), "git: timed out");
  EXPECT_EQ(text(nonzero_exit("\n fatal: not a git repository\r\n")),
            "git: nonzero exit: fatal: not a git repository");
  EXPECT_EQ(text(nonzero_exit("")), "git: nonzero exit: ");
  const std::error_code io = std::make_error_code(std::errc::bad_file_descriptor);
  EXPECT_EQ(text({GitError::Kind::Io, {}, io}), "git: io error: " + io.message());
}

struct OutputCase {
  const char* script;
  std::string expected;
};

TEST(RunGit, SuccessIsStandardOutputDecodedAndTrimmed) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_SH);
  const OutputCase cases[] = {
      {"printf '\\nvalue\\n'", "value"},
      {"printf ' \\t two words \\r\\n\\n'", "two words"},
      {"printf '\\342\\200\\203x\\302\\240'", "x"},  // U+2003 and U+00A0 are white space
      {"printf 'a\\377b\\n'",
       "a\xEF\xBF\xBD"
       "b"},  // invalid byte becomes U+FFFD
      {"printf 'out'; printf 'noise' >&2", "out"},
      {"exit 0", ""},
      // Far more than a pipe holds on standard error before standard output is written.
      {"head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o",
       std::string(1000000, 'o')},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.script);
    StandInGit stand_in(c.script);
    EXPECT_EQ(run_git({}, std::nullopt, kRoomy), c.expected);
  }
}

TEST(RunGit, ArgumentsAndInputReachGit) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_SH);
  StandInGit stand_in(R"(printf '%s|' "$@"; cat)");
  EXPECT_EQ(run_git({"-C", "dir with blanks", "$X;*", ""}, "in\xff", kRoomy),
            "-C|dir with blanks|$X;*||in\xEF\xBF\xBD");
}

TEST(RunGit, RealGitVersionAndInput) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_GIT);
  const auto version = run_git({"--version"}, std::nullopt, kRoomy);
  ASSERT_TRUE(version.has_value()) << text(version.error());
  EXPECT_TRUE(version->starts_with("git version ")) << *version;

  const auto hash = run_git({"hash-object", "--stdin"}, "hello\n", kRoomy);
  ASSERT_TRUE(hash.has_value()) << text(hash.error());
  EXPECT_EQ(*hash, "ce013625030ba8dba906f756967f9e9ca394464a");
}

TEST(RunGit, NonZeroExitKeepsStandardErrorUntrimmed) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_SH);
  StandInGit stand_in("printf 'ignored'; printf 'fatal: bad \\377\\n' >&2; exit 128");
  const auto result = run_git({"status"}, std::nullopt, kRoomy);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), nonzero_exit("fatal: bad \xEF\xBF\xBD\n"));
  EXPECT_EQ(text(result.error()), "git: nonzero exit: fatal: bad \xEF\xBF\xBD");
}

TEST(RunGit, RealGitFailureIsNonZeroExit) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_GIT);
  testing::TempDir empty;
  const auto result =
      run_git({"-C", (empty.path() / "missing").string(), "status"}, std::nullopt, kRoomy);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GitError::Kind::NonZeroExit);
  EXPECT_TRUE(result.error().stderr_text.ends_with("\n"));
  EXPECT_TRUE(text(result.error()).starts_with("git: nonzero exit: fatal: "))
      << text(result.error());
}

TEST(RunGit, NoGitOnTheSearchPathIsSpawnFailed) {
  NoGitOnPath no_git;
  const auto result = run_git({"--version"}, std::nullopt, kRoomy);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GitError::Kind::SpawnFailed);
  EXPECT_EQ(text(result.error()), "git: spawn failed (binary missing?)");
}

TEST(RunGit, CommandPastItsTimeOutIsEndedAndTimedOut) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_SH);
  testing::TempDir scratch;
  const auto pid_file = scratch.path() / "pid";
  // exec keeps the shell's pid, so the process the watchdog ends is the one that sleeps.
  StandInGit stand_in("printf 'partial'; echo $$ > '" + pid_file.string() + "'; exec sleep 30");

  const auto started = Clock::now();
  const auto result = run_git({}, std::nullopt, 300ms);
  const auto elapsed = Clock::now() - started;

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GitError::Kind::TimedOut);
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 10s);

  std::ifstream in(pid_file);
  std::uint32_t pid = 0;
  ASSERT_TRUE(in >> pid);
  EXPECT_FALSE(pid_running(pid));
}

TEST(RunGit, FastCommandReturnsWithoutWaitingForTheTimeOut) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_SH);
  StandInGit stand_in("printf 'quick'");
  const auto started = Clock::now();
  const auto result = run_git({}, std::nullopt, 60s);
  const auto elapsed = Clock::now() - started;
  EXPECT_EQ(result, "quick");
  EXPECT_LT(elapsed, 20s);  // the watchdog ended on "done", not at its time-out
}

}  // namespace
}  // namespace merl
