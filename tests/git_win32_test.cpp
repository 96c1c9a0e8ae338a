// The git runner on Windows, against a stand-in git.exe (a copy of merl_test_child.exe)
// found on the search path without its extension, as git itself would be: the success
// value, the failure kinds and the watchdog that ends a command at its time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "common/git.hpp"
#include "platform/env.hpp"
#include "support/temp_home.hpp"
#include "windows/test_child.hpp"

namespace merl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildMode;
using Clock = std::chrono::steady_clock;

constexpr auto kRoomy = 30s;  // for commands whose time-out is not under test

// While it lives, PATH names only a directory holding git.exe.
class StandInGitExe {
 public:
  StandInGitExe() : old_path_(read_env("PATH")) {
    fs::copy_file(testing::child_program_path(), dir_.path() / "git.exe");
    testing::set_env("PATH", path_text(dir_.path()));
  }
  ~StandInGitExe() {
    if (old_path_.kind == EnvVar::Kind::Present) {
      testing::set_env("PATH", old_path_.value);
    } else {
      testing::unset_env("PATH");
    }
  }
  StandInGitExe(const StandInGitExe&) = delete;
  StandInGitExe& operator=(const StandInGitExe&) = delete;

 private:
  testing::TempDir dir_;
  EnvVar old_path_;
};

TEST(RunGitWindows, SuccessIsStandardOutputDecodedAndTrimmed) {
  StandInGitExe git;
  ChildMode mode("blanks");
  EXPECT_EQ(run_git({}, std::nullopt, kRoomy), "value");
}

TEST(RunGitWindows, ArgumentsAndInputReachGit) {
  StandInGitExe git;
  EXPECT_EQ(run_git({"-C", "dir with blanks", "$X;*", ""}, "in\xff", kRoomy),
            "-C|dir with blanks|$X;*||in\xEF\xBF\xBD");
}

TEST(RunGitWindows, NonZeroExitKeepsStandardErrorUntrimmed) {
  StandInGitExe git;
  ChildMode mode("fail");
  const auto result = run_git({"status"}, std::nullopt, kRoomy);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (GitError{GitError::Kind::NonZeroExit, "fatal: bad \xEF\xBF\xBD\n", {}}));
  EXPECT_EQ(text(result.error()), "git: nonzero exit: fatal: bad \xEF\xBF\xBD");
}

TEST(RunGitWindows, CommandPastItsTimeOutIsEndedAndTimedOut) {
  StandInGitExe git;
  testing::TempDir scratch;
  const fs::path pid_file = scratch.path() / "pid";
  ChildMode mode("sleep");
  testing::set_env("MERL_TEST_CHILD_PID", path_text(pid_file));

  // Long enough for the child to start and write its pid first, even under Wine.
  const auto started = Clock::now();
  const auto result = run_git({}, std::nullopt, 3s);
  const auto elapsed = Clock::now() - started;
  testing::unset_env("MERL_TEST_CHILD_PID");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GitError::Kind::TimedOut);
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 20s);

  std::ifstream in(pid_file);
  std::uint32_t pid = 0;
  ASSERT_TRUE(in >> pid);
  EXPECT_TRUE(testing::await_not_running(pid));
}

TEST(RunGitWindows, FastCommandReturnsWithoutWaitingForTheTimeOut) {
  StandInGitExe git;
  const auto started = Clock::now();
  const auto result = run_git({"quick"}, std::nullopt, 60s);
  EXPECT_EQ(result, "quick|");
  EXPECT_LT(Clock::now() - started, 20s);  // the watchdog ended on "done", not at its time-out
}

}  // namespace
}  // namespace merl
