#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/processes.hpp"

namespace merl {
namespace {

using testing::ChildProcess;

TEST(PidRunning, SleepingChildRunsUntilKilledAndReaped) {
  ChildProcess child = ChildProcess::sleep(30);
  const std::uint32_t pid = child.pid();
  EXPECT_TRUE(pid_running(pid));
  child.kill_and_reap();
  EXPECT_FALSE(pid_running(pid));
}

TEST(PidRunning, ReapedChildIsNotRunning) {
  EXPECT_FALSE(pid_running(testing::dead_pid()));
}

TEST(PidRunning, ZombieIsNotRunning) {
  ChildProcess child = testing::zombie();
  ASSERT_NE(child.pid(), 0u);
  EXPECT_FALSE(pid_running(child.pid()));
}

TEST(PidRunning, IdsOutsidePositivePidRangeAreNeverRunning) {
  // As pid_t these would address the caller's group (0) or other groups and every process
  // (negative values); only the harmless running test is tried with them here.
  for (std::uint32_t pid : {0u, 2147483648u, 4294967294u, 4294967295u}) {
    EXPECT_FALSE(pid_running(pid)) << pid;
  }
}

// A process that exists but refuses the probe (another user's) counts as running. As root
// the probing side drops to user "nobody" in a forked child; otherwise the test is skipped.
TEST(PidRunning, ProcessThatRefusesTheProbeCountsAsRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to probe as another user";
  ChildProcess target = ChildProcess::sleep(30);
  const std::uint32_t pid = target.pid();
  const pid_t prober = fork();
  ASSERT_GE(prober, 0);
  if (prober == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != EPERM) _exit(3);
    _exit(pid_running(pid) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(prober, &status, 0), prober);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: judged not running; 2, 3: setup failed";
}

TEST(TerminatePid, KillsRunningChild) {
  ChildProcess child = ChildProcess::sleep(30);
  terminate_pid(child.pid());
  EXPECT_EQ(child.wait(), SIGKILL);
}

TEST(TerminatePid, IdWithoutProcessIsLeftAlone) {
  const std::uint32_t pid = testing::dead_pid();
  terminate_pid(pid);
  EXPECT_FALSE(pid_running(pid));
}

}  // namespace
}  // namespace merl
