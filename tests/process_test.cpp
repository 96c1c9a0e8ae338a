#include <signal.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.hpp"
#include "platform/process.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace merl {
namespace {

using namespace std::chrono_literals;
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

// An ended process that its parent has not reaped (POSIX), or whose handle is still open
// (Windows), has ended all the same.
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
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: on Windows a process that refuses the query is not running";
#else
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
#endif
}

TEST(TerminatePid, KillsRunningChild) {
  ChildProcess child = ChildProcess::sleep(30);
  terminate_pid(child.pid());
#ifdef _WIN32
  EXPECT_EQ(child.wait(), 1);  // the exit code that terminate_pid gives
#else
  EXPECT_EQ(child.wait(), SIGKILL);
#endif
}

TEST(TerminatePid, IdWithoutProcessIsLeftAlone) {
  const std::uint32_t pid = testing::dead_pid();
  terminate_pid(pid);
  EXPECT_FALSE(pid_running(pid));
}

TEST(ProcessStartTime, KnownForARunningProcessOnly) {
  const auto before = std::chrono::system_clock::now();
  ChildProcess child = ChildProcess::sleep(30);
  const auto started = process_start_time(child.pid());
  ASSERT_TRUE(started);
  // The clock that the system keeps start times by counts whole seconds, or ticks.
  EXPECT_GT(*started, before - 3s);
  EXPECT_LT(*started, std::chrono::system_clock::now() + 3s);
  EXPECT_FALSE(process_start_time(testing::dead_pid()));
  EXPECT_FALSE(process_start_time(0));
}

// A process that started after the given time took the id over: it is spared. One that
// started before is ended.
TEST(TerminatePidStartedBy, SparesAProcessThatStartedLater) {
  ChildProcess child = ChildProcess::sleep(30);
  terminate_pid_started_by(child.pid(), std::chrono::system_clock::now() - 120s);
  EXPECT_TRUE(pid_running(child.pid()));
  terminate_pid_started_by(child.pid(), std::chrono::system_clock::now() + 5s);
#ifdef _WIN32
  EXPECT_EQ(child.wait(), 1);
#else
  EXPECT_EQ(child.wait(), SIGKILL);
#endif
}

// A recorded pid names the process that wrote the record only when that process started
// before the record was last written (with a margin): a process that started later reuses
// the id and counts as not running for the record.
TEST(RecordedPid, ProcessStartedWellAfterTheRecordIsAnotherProcess) {
  ChildProcess child = ChildProcess::sleep(30);
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(recorded_pid_running(child.pid(), now));
  EXPECT_TRUE(recorded_pid_running(child.pid(), now - 30s));  // within the margin
  EXPECT_FALSE(recorded_pid_running(child.pid(), now - 120s));
  EXPECT_TRUE(recorded_pid_running(child.pid(), std::nullopt));
  EXPECT_FALSE(recorded_pid_running(testing::dead_pid(), now));

  // The same through a perch: its info.json last written two minutes before the process
  // started. Neither the pid nor the parent pid then counts.
  testing::TempDir dir;
  const fs::path perch = dir.path() / "p";
  const std::string pid = std::to_string(child.pid());
  testing::write_text(perch / "ready", "");
  testing::write_text(perch / "info.json",
                      R"({"merl_id":"m","started":"t","mode":"listen","session_id":"s",)"
                      R"("state":"listener","pid":)" +
                          pid + R"(,"parent_pid":)" + pid + "}");
  EXPECT_TRUE(perch_online(perch));
  EXPECT_FALSE(perch_stale(perch));
  fs::last_write_time(perch / "info.json", fs::file_time_type::clock::now() - 120s);
  EXPECT_FALSE(perch_online(perch));
  EXPECT_TRUE(perch_stale(perch));
  // Stopping the record's process spares the newcomer.
  terminate_recorded_pid(child.pid(), info_json_written(perch));
  EXPECT_TRUE(pid_running(child.pid()));
}

// A recorded id equal to the reader's own was handed to it after the recorded process
// ended (some systems reuse ids at once): it is not running for the record and is never
// ended by it.
TEST(RecordedPid, TheReadersOwnIdIsNeverTheRecordedProcess) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(pid_running(current_pid()));
  EXPECT_FALSE(recorded_pid_running(current_pid(), now));
  EXPECT_FALSE(recorded_pid_running(current_pid(), std::nullopt));
  terminate_recorded_pid(current_pid(), now);
  terminate_recorded_pid(current_pid(), std::nullopt);
  EXPECT_TRUE(pid_running(current_pid()));  // still here to say so
}

enum class Ready { Absent, File, Directory };
// What info.json holds: nothing, an unreadable text, a pid in text form, or a number.
enum class Record { Missing, Unreadable, TextPid, NumberPid };
enum class Pid { Running, Dead, Zombie, Zero };
enum class Parent { Absent, Null, Running, Dead, Zombie };

struct PerchCase {
  const char* name;
  Ready ready;
  Record record;
  Pid pid;
  Parent parent;
  bool online;
  bool stale;  // only asked when ready exists
};

// The perch rules over real processes: a sleeping child for a running id, a reaped child
// for an id without a process, an unreaped exited child for a zombie.
TEST(PerchStatus, OnlineAndStaleFollowReadyAndTheRecordedProcesses) {
  ChildProcess running = ChildProcess::sleep(60);
  ChildProcess zombie = testing::zombie();
  const std::uint32_t dead = testing::dead_pid();
  auto pid_text = [&](Pid pid) {
    switch (pid) {
      case Pid::Running:
        return std::to_string(running.pid());
      case Pid::Dead:
        return std::to_string(dead);
      case Pid::Zombie:
        return std::to_string(zombie.pid());
      case Pid::Zero:
        break;
    }
    return std::string("0");
  };
  auto parent_member = [&](Parent parent) -> std::string {
    switch (parent) {
      case Parent::Absent:
        return "";
      case Parent::Null:
        return R"(,"parent_pid":null)";
      case Parent::Running:
        return R"(,"parent_pid":)" + pid_text(Pid::Running);
      case Parent::Dead:
        return R"(,"parent_pid":)" + pid_text(Pid::Dead);
      case Parent::Zombie:
        return R"(,"parent_pid":)" + pid_text(Pid::Zombie);
    }
    return "";
  };

  using enum Ready;
  using enum Record;
  // clang-format off
  const std::vector<PerchCase> cases = {
      {"no ready, running pid",          Absent,    NumberPid,  Pid::Running, Parent::Running, false, false},
      {"no ready, no record",            Absent,    Missing,    Pid::Dead,    Parent::Absent,  false, false},
      {"no ready, pid as text",          Absent,    TextPid,    Pid::Dead,    Parent::Absent,  false, false},
      {"ready, no record",               File,      Missing,    Pid::Dead,    Parent::Absent,  true,  true},
      {"ready, unreadable record",       File,      Unreadable, Pid::Running, Parent::Running, true,  true},
      {"ready, pid as text",             File,      TextPid,    Pid::Running, Parent::Absent,  true,  true},
      {"ready, pid as text, parent runs",File,      TextPid,    Pid::Dead,    Parent::Running, true,  false},
      {"ready, pid runs",                File,      NumberPid,  Pid::Running, Parent::Absent,  true,  false},
      {"ready, pid runs, parent dead",   File,      NumberPid,  Pid::Running, Parent::Dead,    true,  false},
      {"ready, pid dead, parent runs",   File,      NumberPid,  Pid::Dead,    Parent::Running, true,  false},
      {"ready, pid dead, no parent",     File,      NumberPid,  Pid::Dead,    Parent::Absent,  false, true},
      {"ready, pid dead, parent null",   File,      NumberPid,  Pid::Dead,    Parent::Null,    false, true},
      {"ready, pid dead, parent dead",   File,      NumberPid,  Pid::Dead,    Parent::Dead,    false, true},
      {"ready, pid 0, no parent",        File,      NumberPid,  Pid::Zero,    Parent::Absent,  false, true},
      {"ready, pid 0, parent runs",      File,      NumberPid,  Pid::Zero,    Parent::Running, true,  false},
#ifndef _WIN32  // an ended process whose handle is open still counts as running on Windows
      {"ready, zombie pid and parent",   File,      NumberPid,  Pid::Zombie,  Parent::Zombie,  false, true},
#endif
      {"ready is a directory, pid runs", Directory, NumberPid,  Pid::Running, Parent::Absent,  true,  false},
  };
  // clang-format on

  testing::TempDir dir;
  int index = 0;
  for (const PerchCase& c : cases) {
    const fs::path perch = dir.path() / ("perch" + std::to_string(index++));
    fs::create_directories(perch);
    if (c.ready == File) testing::write_text(perch / "ready", "");
    if (c.ready == Directory) fs::create_directories(perch / "ready");
    const std::string head =
        R"({"merl_id":"m","started":"t","mode":"listen","session_id":"s","state":"listener",)";
    switch (c.record) {
      case Missing:
        break;
      case Unreadable:
        testing::write_text(perch / "info.json",
                            head + R"("pid":)" + pid_text(c.pid) + parent_member(c.parent));
        break;
      case TextPid:
        testing::write_text(perch / "info.json", head + R"("pid":")" + pid_text(c.pid) + "\"" +
                                                     parent_member(c.parent) + "}");
        break;
      case NumberPid:
        testing::write_text(perch / "info.json",
                            head + R"("pid":)" + pid_text(c.pid) + parent_member(c.parent) + "}");
        break;
    }
    EXPECT_EQ(perch_online(perch), c.online) << c.name;
    if (c.ready != Absent) {
      EXPECT_EQ(perch_stale(perch), c.stale) << c.name;
    }
  }
}

}  // namespace
}  // namespace merl
