#include "merl/stop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/merlery.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/perch.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "support/windows_skip.hpp"

namespace merl {
namespace {

using testing::ChildProcess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempHome;
using ::testing::UnorderedElementsAreArray;
using testing::write_text;

using testing::info_json;

// Blocks until the child has ended (leaving it unreaped for its ChildProcess) and gives the
// signal that ended it, or 0 when it exited by itself.
#ifndef _WIN32
int death_signal(const ChildProcess& child) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
}
#endif

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// What a perch holds before it is stopped.
enum class Pid { None, Child, ChildAsText };

struct PerchCase {
  std::string id;
  std::optional<std::string> state;  // info.json's state; none: no info.json at all
  Pid pid;
  bool kept;  // the directory stays, without markers and inbox messages
};

const std::vector<PerchCase> kPerchCases = {
    {"listener", "listener", Pid::Child, true},
    {"glim", "glim", Pid::None, true},
    {"fennic", "fennic", Pid::None, true},
    {"working", "working", Pid::Child, false},
    {"no-record", std::nullopt, Pid::None, false},
    {"bad-record", "Glim", Pid::None, false},  // state names are case-sensitive
    {"text-pid", "listener", Pid::ChildAsText, true},
    {"text-pid-working", "working", Pid::ChildAsText, false},
};

// A merlery holding one perch per case, each with every marker, inbox messages, an inbox
// entry to keep and a spool, plus a plain file and a session cache naming every perch.
class StopPerches : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cache;
    for (const PerchCase& c : kPerchCases) {
      const fs::path dir = home_.make_perch(c.id);
      if (c.pid != Pid::None) children_[c.id] = ChildProcess::sleep(60);
      const std::string pid = std::to_string(children_[c.id].pid());
      if (c.state) {
        const std::string pid_json = c.pid == Pid::Child         ? pid
                                     : c.pid == Pid::ChildAsText ? "\"" + pid + "\""
                                                                 : "\"none\"";
        write_text(dir / "info.json", info_json(*c.state, pid_json));
      }
      for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
        write_text(dir / marker, "x");
      }
      write_text(dir / "inbox" / "1.msg", "hello");
      write_text(dir / "inbox" / "keep.txt", "kept");
      write_text(dir / "spool.db", "spool");
      cache += "s-" + c.id + "\t" + c.id + "\n";
    }
    cache += "other\tsomeone\n";
    write_text(home_.merlery() / ".session-cache", cache);
    write_text(home_.merlery() / "plain-file", "not a perch");
  }

  void expect_stopped_as_cased() {
    for (const PerchCase& c : kPerchCases) {
      SCOPED_TRACE(c.id);
      const fs::path dir = home_.merlery() / c.id;
      if (!c.kept) {
        EXPECT_FALSE(present(dir));
      } else {
        EXPECT_EQ(read_file(dir / "spool.db"), "spool");
        EXPECT_EQ(read_file(dir / "inbox" / "keep.txt"), "kept");
        EXPECT_TRUE(present(dir / "info.json"));
        for (const char* gone :
             {"ready", "poison", ".idle-ready", ".has-messages", "inbox/1.msg"}) {
          EXPECT_FALSE(present(dir / gone)) << gone;
        }
      }
#ifdef _WIN32
      // No signals: terminate_pid ends a process with exit code 1.
      if (c.pid == Pid::Child) {
        EXPECT_EQ(children_[c.id].wait(), 1);
      }
      if (c.pid == Pid::ChildAsText) {
        EXPECT_TRUE(pid_running(children_[c.id].pid()));
      }
#else
      if (c.pid == Pid::Child) {
        EXPECT_EQ(death_signal(children_[c.id]), SIGKILL);
      }
      if (c.pid == Pid::ChildAsText) {
        // Had stop sent SIGKILL, that signal would win over ours.
        ASSERT_EQ(::kill(static_cast<pid_t>(children_[c.id].pid()), SIGTERM), 0);
        EXPECT_EQ(death_signal(children_[c.id]), SIGTERM);
      }
#endif
    }
    EXPECT_EQ(read_file(home_.merlery() / "plain-file"), "not a perch");
  }

  TempHome home_;
  std::map<std::string, ChildProcess> children_;
};

TEST_F(StopPerches, OnePerchAtATimeTerminatesAndTidiesByState) {
  for (const PerchCase& c : kPerchCases) {
    const auto outcome = stop(c.id, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_THAT(outcome->stopped, ElementsAre(c.id));
    EXPECT_EQ(outcome->mode, StopMode::Single);
  }
  expect_stopped_as_cased();
  // Only the stopped ids' lines left the cache.
  EXPECT_EQ(read_file(home_.merlery() / ".session-cache"), "other\tsomeone\n");
}

TEST_F(StopPerches, EveryPerchTerminatesAndTidiesByStateAndRemovesTheCache) {
  // An id next to --all changes nothing: every perch is stopped.
  const auto outcome = stop("listener", true);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->mode, StopMode::All);
  std::vector<std::string> ids;
  for (const PerchCase& c : kPerchCases) ids.push_back(c.id);
  EXPECT_THAT(outcome->stopped, UnorderedElementsAreArray(ids));
  expect_stopped_as_cased();
  EXPECT_FALSE(present(home_.merlery() / ".session-cache"));
}

// info.json last written well before its pid's process started: that process took the id
// over from the ended agent. Neither stop terminates it; the perch is still tidied.
TEST(Stop, ProcessThatStartedAfterTheRecordIsSpared) {
  TempHome home;
  ChildProcess newcomer = ChildProcess::sleep(60);
  for (const char* id : {"one", "every"}) {
    const fs::path perch = home.make_perch(id);
    write_text(perch / "info.json", info_json("listener", std::to_string(newcomer.pid())));
    write_text(perch / "ready", "");
    fs::last_write_time(perch / "info.json",
                        fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  ASSERT_TRUE(stop("one", false));
  EXPECT_FALSE(present(home.merlery() / "one" / "ready"));
  ASSERT_TRUE(stop(std::nullopt, true));
  EXPECT_FALSE(present(home.merlery() / "every" / "ready"));
  EXPECT_TRUE(pid_running(newcomer.pid()));
}

TEST(Stop, NeitherIdNorAllIsRefusedWithoutTouchingTheHome) {
  TempHome home;
  const auto outcome = stop(std::nullopt, false);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "stop requires an ID or --all");
  EXPECT_FALSE(present(home.merlery()));
}

TEST(Stop, IdsThatAreNotOneDirectoryNameAreRefusedBeforeAnyEffect) {
  TempHome home;
  // Were ".." taken as a perch, its info.json would be home/info.json: the child would be
  // killed, a poison file written and the whole home removed.
  ChildProcess child = ChildProcess::sleep(60);
  write_text(home.path() / "info.json", info_json("working", std::to_string(child.pid())));
  write_text(home.merlery() / "victim" / "info.json", info_json("working", "\"none\""));
  const std::string cache = "a\t..\nb\t.\nc\tvictim\n";
  write_text(home.merlery() / ".session-cache", cache);

  const std::vector<std::string> refused = {
      "", ".", "..", "../victim", "victim/..", "..\\victim", "C:victim", std::string("v\0x", 3)};
  for (const std::string& id : refused) {
    const auto outcome = stop(id, false);
    ASSERT_FALSE(outcome.has_value()) << id;
    EXPECT_EQ(outcome.error(), "invalid perch id: " + quoted_text(id));
  }
  EXPECT_TRUE(pid_running(child.pid()));
  EXPECT_TRUE(present(home.path() / "info.json"));
  EXPECT_TRUE(present(home.merlery() / "victim" / "info.json"));
  EXPECT_FALSE(present(home.path() / "poison"));
  EXPECT_FALSE(present(home.merlery() / "poison"));
  EXPECT_EQ(read_file(home.merlery() / ".session-cache"), cache);
}

TEST(Stop, AnIdWithoutPerchIsStoppedAndItsCacheLinesDropped) {
  TempHome home;
  write_text(home.merlery() / ".session-cache", "s1\tghost\ns2\tghost2\r\ns3\tghost\n");
  const auto outcome = stop("ghost", false);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_THAT(outcome->stopped, ElementsAre("ghost"));
  EXPECT_EQ(outcome->mode, StopMode::Single);
  EXPECT_FALSE(present(home.merlery() / "ghost"));
  EXPECT_EQ(read_file(home.merlery() / ".session-cache"), "s2\tghost2\n");
}

TEST(Stop, EveryPerchOfAnEmptyOrMissingMerleryIsNothing) {
  TempHome home;
  const auto outcome = stop(std::nullopt, true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_THAT(outcome->stopped, IsEmpty());
  EXPECT_EQ(outcome->mode, StopMode::All);
  EXPECT_TRUE(path_is_directory(home.merlery()));
  EXPECT_FALSE(present(home.merlery() / ".session-cache"));
}

// A perch directory that is a link to a directory elsewhere: removing the perch removes the
// link and leaves the linked directory and its files alone.
TEST(Stop, ALinkedPerchLosesOnlyItsLink) {
  MERL_SKIP_ON_WINDOWS("making symbolic links needs a privilege on Windows");
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "all" : "one");
    TempHome home;
    const fs::path elsewhere = home.path() / "elsewhere";
    write_text(elsewhere / "precious", "data");
    write_text(elsewhere / "info.json", info_json("working", "\"none\""));
    fs::create_directories(home.merlery());
    fs::create_directory_symlink(elsewhere, home.merlery() / "linked");

    const auto outcome = stop("linked", all);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_THAT(outcome->stopped, ElementsAre("linked"));
    EXPECT_FALSE(present(home.merlery() / "linked"));
    EXPECT_EQ(read_file(elsewhere / "precious"), "data");
    EXPECT_TRUE(present(elsewhere / "info.json"));
  }
}

TEST(Stop, EveryPerchNamesAPerchWhoseNameIsNotUtf8WithReplacementCharacters) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: Windows names are UTF-16 (see env_win32_test)";
#endif
  TempHome home;
  const fs::path odd = home.make_perch("odd\xff");
  write_text(odd / "info.json", info_json("listener", "\"none\""));
  write_text(odd / "ready", "");
  const auto outcome = stop(std::nullopt, true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_THAT(outcome->stopped, ElementsAre("odd\xEF\xBF\xBD"));
  EXPECT_TRUE(present(odd / "info.json"));
  EXPECT_FALSE(present(odd / "ready"));
}

}  // namespace
}  // namespace merl
