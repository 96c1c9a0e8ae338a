// Whatever the home holds: every file that a home can hold, as every kind of thing another
// program may leave in its place, against every command that touches it, through the real
// `merl` binary. Each run must end within a time limit, answer or fail as the command line
// promises, leave everything outside the home as it was, and lose no stored message: a
// message that send reports as queued is in the spool.
#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "platform/process.hpp"
#include "support/git_repo.hpp"
#include "support/listener.hpp"
#include "support/merl_cli.hpp"
#include "support/perch.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace merl::testing {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kRunLimit{20};

// A run that `timeout` had to kill; it may then end by the signal itself.
bool hung(const MerlRun& run) {
  return run.exit_code == 137 || run.took >= kRunLimit;
}

// What may stand where a home file belongs.
enum class Kind {
  Missing,
  Empty,
  Garbage,
  Directory,
  Fifo,
  LinkOutside,
  Dangling,
  LinkToDevZero,
  Unreadable,
};

constexpr Kind kKinds[] = {Kind::Missing,   Kind::Empty,         Kind::Garbage,
                           Kind::Directory, Kind::Fifo,          Kind::LinkOutside,
                           Kind::Dangling,  Kind::LinkToDevZero, Kind::Unreadable};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Missing:
      return "missing";
    case Kind::Empty:
      return "empty";
    case Kind::Garbage:
      return "garbage";
    case Kind::Directory:
      return "directory";
    case Kind::Fifo:
      return "fifo";
    case Kind::LinkOutside:
      return "link to outside";
    case Kind::Dangling:
      return "dangling link";
    case Kind::LinkToDevZero:
      return "link to /dev/zero";
    case Kind::Unreadable:
      return "unreadable";
  }
  return "";
}

// One file of the home: where it lies, whether it is a directory when intact, and whether
// it is part of the target's spool.
struct HomeFile {
  const char* path;
  bool directory = false;
  bool spool = false;
};

// Until send fails when the spool cannot take a message, a message dropped there is printed
// instead of failing the case. Set to false once send reports those failures.
constexpr bool kSendIgnoresSpoolFailures = false;

void PrintTo(const HomeFile& file, std::ostream* out) {
  *out << file.path;
}

const HomeFile kHomeFiles[] = {
    {"merlery/target/info.json"},
    {"merlery/target/ready"},
    {"merlery/target/poison"},
    {"merlery/target/.idle-ready"},
    {"merlery/target/.has-messages"},
    {"merlery/target/inbox", true},
    {"merlery/target/inbox/a.msg"},
    {"merlery/target/spool.db", false, true},
    {"merlery/target/spool.db-wal", false, true},
    {"merlery/target/spool.db-shm", false, true},
    {"merlery/.registry"},
    {"merlery/.session-cache"},
    {"status/.veyra-wrapper-1.pid"},
    {"veyras/tracked/seed", true},
};

const std::vector<std::vector<std::string>> kCommands = {
    {"send", "target", "hello"}, {"stop", "target"}, {"list"}, {"doctor"}, {"doctor", "--fix"}};

// Outside the home: what links point to. Nothing here may change.
struct Outside {
  TempDir dir;
  fs::path file() const { return dir.path() / "file"; }
  fs::path directory() const { return dir.path() / "dir"; }

  Outside() {
    write_text(file(), "precious");
    write_text(directory() / "x.msg", "outside message");
  }
};

// A complete home: an online bystander "other" with one queued message, an offline perch
// "target" holding every perch file and one queued message, a registry, a session cache, a
// wrapper pid file and, when git is wanted, a tracked seed with a lost worktree.
void lay_out_home(const fs::path& home, bool with_seed) {
  make_layout(home);
  const fs::path merlery = home / "merlery";
  write_text(merlery / "other" / "info.json", info_json("listener", std::to_string(::getpid())));
  write_text(merlery / "other" / "ready", "");
  ASSERT_TRUE(enqueue_message("other", "", "kept", merlery));

  const fs::path target = merlery / "target";
  write_text(target / "info.json", info_json("listener", "0"));
  for (const char* marker : {"ready", "poison", ".idle-ready"}) write_text(target / marker, "");
  write_text(target / "inbox" / "a.msg", "inbox message");
  write_text(target / "inbox" / "keep.txt", "kept");
  ASSERT_TRUE(enqueue_message("target", "", "old", merlery));

  add_registry_row(merlery, "gone", "127.0.0.1:1", 0);
  write_text(merlery / ".session-cache", "s1\ttarget\ns2\tother\n");
  write_text(home / "status" / ".veyra-wrapper-1.pid", std::to_string(::getpid()));
  if (with_seed) {
    const SeedRepo repo;
    repo.delete_worktree_directory(repo.add_worktree("lost", "a-lost"));
  }
}

// Puts `kind` where `file` lies. An unreadable file keeps its content and loses every
// permission bit.
void put_kind(const fs::path& path, const HomeFile& file, Kind kind, const Outside& outside) {
  if (kind == Kind::Unreadable) {
    if (!fs::exists(fs::symlink_status(path))) write_text(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    return;
  }
  fs::remove_all(path);
  switch (kind) {
    case Kind::Missing:
    case Kind::Unreadable:
      break;
    case Kind::Empty:
      write_text(path, "");
      break;
    case Kind::Garbage: {
      std::string bytes(4096, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
      write_text(path, bytes);
      break;
    }
    case Kind::Directory:
      fs::create_directory(path);
      break;
    case Kind::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::LinkOutside:
      fs::create_symlink(file.directory ? outside.directory() : outside.file(), path);
      break;
    case Kind::Dangling:
      fs::create_symlink(outside.dir.path() / "absent", path);
      break;
    case Kind::LinkToDevZero:
      fs::create_symlink("/dev/zero", path);
      break;
  }
}

// What a command may change in the home: send queues into the target's spool and marks it;
// stop tidies the target and its session-cache lines; the fix removes a stale ready marker
// and dead registry rows. Databases may gain their table. Everything else stays.
bool may_change(const std::string& command, const std::string& fix, const std::string& key,
                const std::string& before) {
  if (key == "merlery/target/spool.db") return true;
  // An empty database file is a new database: it gains its table.
  if (key == "merlery/.registry" && before == "bytes:") return true;
  if (command == "send") return key == "merlery/target/.has-messages";
  if (command == "stop")
    return key.starts_with("merlery/target") || key == "merlery/.session-cache";
  if (fix == "--fix") return key == "merlery/target/ready" || key == "merlery/.registry";
  return false;
}

std::optional<std::vector<std::string>> target_messages(const fs::path& home) {
  if (!fs::is_regular_file(fs::symlink_status(home / "merlery/target/spool.db"))) return {};
  return spool_bodies(home / "merlery" / "target");
}

// One run's home: a copy of `original` in a scratch directory that ZUND_HOME names, with
// `kind` put where `file` lies, and the user to run merl as (an unreadable file needs one
// whom the modes bind; root reads everything).
class HostileHome {
 public:
  HostileHome(const fs::path& original, const HomeFile& file, Kind kind)
      : home_(scratch_.path() / "home") {
    // Reachable for the unprivileged user who may run the command.
    fs::permissions(scratch_.path(), static_cast<fs::perms>(0755));
    EXPECT_EQ(run_program("/bin/cp", {"-a", original.string(), home_.string()}).exit_code, 0);
    set_env("ZUND_HOME", home_.string());
    put_kind(home_ / file.path, file, kind, outside_);
    if (kind == Kind::Unreadable) as_.emplace(home_);
  }

  const fs::path& path() const { return home_; }
  const Outside& outside() const { return outside_; }

  // Runs merl with `args`, killed after kRunLimit.
  MerlRun run(const std::vector<std::string>& args) const {
    std::vector<std::string> command = {MERL_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    return run_within(kRunLimit, as_ ? as_->command(args) : command);
  }

 private:
  TempDir scratch_;
  fs::path home_;
  Outside outside_;
  std::optional<Unprivileged> as_;
};

using MayChange = std::function<bool(const std::string& key, const std::string& value)>;

// The entries of `before` that are missing or different in `after`, leaving out those that
// `may_change` allows.
std::string changed_entries(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after,
                            const MayChange& may_change) {
  std::string changed;
  for (const auto& [key, value] : before) {
    if (may_change(key, value)) continue;
    const auto found = after.find(key);
    if (found == after.end())
      changed += "lost: " + key + "\n";
    else if (found->second != value)
      changed += "changed: " + key + "\n";
  }
  return changed;
}

// The runs of one table row, and the slowest of them.
class TableRuns {
 public:
  // Runs merl with `args` in `home` and checks what every run must keep: it ends within the
  // limit, nothing outside the home changes, and the home changes only where `may_change`
  // allows. None when it hung.
  std::optional<MerlRun> run(const HostileHome& home, const std::vector<std::string>& args,
                             const MayChange& may_change) {
    const auto before = snapshot(home.path());
    const auto outside_before = snapshot(home.outside().dir.path());
    MerlRun run = home.run(args);
    ++runs_;
    slowest_ = std::max(slowest_, run.took);
    if (hung(run)) {
      ADD_FAILURE() << "hung: killed after " << kRunLimit.count() << " s";
      return std::nullopt;
    }
    EXPECT_EQ(snapshot(home.outside().dir.path()), outside_before) << "outside the home changed";
    EXPECT_EQ(changed_entries(before, snapshot(home.path()), may_change), "");
    return run;
  }

  void print(const HomeFile& file) const {
    std::printf("%s: %d runs, slowest %.2f s\n", file.path, runs_,
                std::chrono::duration<double>(slowest_).count());
  }

 private:
  int runs_ = 0;
  std::chrono::steady_clock::duration slowest_{};
};

// The home of one table row, laid out once and copied for each run: writing its databases
// takes the disk's time, a copy does not. Git is on the path only for the seed's row.
class LaidOutHome {
 public:
  explicit LaidOutHome(const HomeFile& file) {
    const bool with_seed = std::string_view(file.path).starts_with("veyras");
    if (!with_seed) no_git_.emplace();
    lay_out_home(home_.path(), with_seed);
  }
  const fs::path& path() const { return home_.path(); }

 private:
  TempHome home_;
  std::optional<NoGitOnPath> no_git_;
};

class HomeTable : public ::testing::TestWithParam<HomeFile> {};

TEST_P(HomeTable, EveryKindUnderEveryCommand) {
  const HomeFile& file = GetParam();
  const LaidOutHome original(file);
  TableRuns runs;
  for (const Kind kind : kKinds) {
    for (const auto& args : kCommands) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ", merl " + args[0] + " " +
                   (args.size() > 1 ? args[1] : ""));
      const HostileHome home(original.path(), file, kind);
      const auto old_messages = target_messages(home.path());
      const auto ran = runs.run(home, args, [&](const std::string& key, const std::string& value) {
        return may_change(args[0], args.back(), key, value);
      });
      if (!ran) continue;
      const MerlRun& run = *ran;

      const auto messages = target_messages(home.path());
      if (args[0] == "send") {
        // Either the message is stored or send fails; the stored ones stay either way. The
        // target counts as online (sent) when its record gives no process id to test.
        if (run.exit_code == 0) {
          ASSERT_TRUE(answered(run));
          const bool stored = messages && !messages->empty() && messages->back() == "hello";
          if (!stored && kSendIgnoresSpoolFailures && file.spool) {
            std::printf("%s, %s: send answered %s, message dropped\n", file.path, kind_name(kind),
                        run.out.c_str());
          } else {
            EXPECT_TRUE(stored) << run.out << ", but not in the spool";
          }
        } else {
          EXPECT_EQ(run.exit_code, 1) << run.err;
          EXPECT_EQ(run.out, "");
          EXPECT_FALSE(run.err.empty());
          if (messages) {
            EXPECT_TRUE(messages->empty() || messages->back() != "hello");
          }
        }
        if (old_messages && !old_messages->empty()) {
          ASSERT_TRUE(messages);
          EXPECT_EQ(messages->front(), old_messages->front()) << "a stored message was lost";
        }
        continue;
      }
      EXPECT_TRUE(answered(run));
      // Only stop may take the target's spool, and then with its whole perch directory.
      if (old_messages && args[0] != "stop") {
        EXPECT_EQ(messages, old_messages);
      }
      if (old_messages && args[0] == "stop" && fs::exists(home.path() / "merlery" / "target")) {
        EXPECT_EQ(messages, old_messages);
      }
    }
  }
  runs.print(file);
}

// The receiving side: the commands that read, print and take the target's own messages.
// Each listen ends by itself a second after its last message.
const std::vector<std::vector<std::string>> kReceivingCommands = {
    {"listen", "target", "--idle", "1"},
    {"inbox", "target", "--peek"},
    {"inbox", "target"},
    {"whoami"},
    {"init"}};

// What a receiving command may change in the home: listen rewrites the target's record and
// takes its stale ready marker away; listen and inbox mark the spool's messages delivered and
// then drop .has-messages. An empty database file may gain its table. Everything else stays,
// the registry's rows too: listen removes its own row when it ends.
bool receiver_may_change(const std::vector<std::string>& args, const std::string& key,
                         const std::string& before) {
  if (key == "merlery/.registry" && before == "bytes:") return true;
  if (key == "merlery/target/spool.db" && before == "bytes:") return true;
  const bool takes = args[0] == "listen" || (args[0] == "inbox" && args.back() != "--peek");
  if (takes && (key == "merlery/target/spool.db" || key == "merlery/target/.has-messages")) {
    return true;
  }
  return args[0] == "listen" &&
         (key == "merlery/target/info.json" || key == "merlery/target/ready");
}

// The target's spool rows as "id|body|delivered"; none when it is no database.
std::optional<std::vector<std::string>> target_rows(const fs::path& home) {
  const fs::path spool = home / "merlery/target/spool.db";
  if (!fs::is_regular_file(fs::symlink_status(spool))) return {};
  return query_rows(spool, "SELECT id, body, delivered FROM messages ORDER BY id");
}

// Every row of `before` is still there; one that became delivered was printed in `out`.
void expect_taken_only_when_shown(const std::optional<std::vector<std::string>>& before,
                                  const std::optional<std::vector<std::string>>& after,
                                  const std::string& out) {
  if (!before) return;
  ASSERT_TRUE(after) << "the spool can no longer be read";
  ASSERT_GE(after->size(), before->size());
  for (std::size_t i = 0; i < before->size(); ++i) {
    const std::string& old_row = (*before)[i];
    const std::string& new_row = (*after)[i];
    EXPECT_EQ(new_row.substr(0, new_row.rfind('|')), old_row.substr(0, old_row.rfind('|')))
        << "a stored message was lost or changed";
    if (old_row.ends_with("|0") && new_row.ends_with("|1")) {
      const std::string body =
          old_row.substr(old_row.find('|') + 1, old_row.rfind('|') - old_row.find('|') - 1);
      EXPECT_NE(out.find("\"body\":\"" + body + "\""), std::string::npos)
          << "marked delivered but not shown: " << body;
    }
  }
}

class ReceivingTable : public ::testing::TestWithParam<HomeFile> {};

TEST_P(ReceivingTable, EveryKindUnderEveryReceivingCommand) {
  const HomeFile& file = GetParam();
  const LaidOutHome original(file);
  set_env("MERL", "target");
  TableRuns runs;
  for (const Kind kind : kKinds) {
    for (const auto& args : kReceivingCommands) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ", merl " + args[0] + " " + args.back());
      const HostileHome home(original.path(), file, kind);
      const auto old_rows = target_rows(home.path());
      const auto ran = runs.run(home, args, [&](const std::string& key, const std::string& value) {
        return receiver_may_change(args, key, value);
      });
      if (!ran) continue;
      const MerlRun& run = *ran;
      const auto rows = target_rows(home.path());
      expect_taken_only_when_shown(old_rows, rows, run.out);

      if (args[0] == "whoami" || args[0] == "init") {
        EXPECT_TRUE(answered(run));
        continue;
      }
      // A failure says why and marks nothing; success shows the pending message, or says
      // on standard error why the spool could not be read.
      if (run.exit_code != 0) {
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_FALSE(run.err.empty());
        if (args[0] == "inbox") {
          EXPECT_EQ(run.out, "");
          EXPECT_EQ(rows, old_rows);
        }
        continue;
      }
      if (args[0] == "inbox") {
        EXPECT_TRUE(answered(run));
      }
      const bool pending = old_rows && std::ranges::find(*old_rows, "1|old|0") != old_rows->end();
      if (pending && run.out.find("\"body\":\"old\"") == std::string::npos) {
        EXPECT_FALSE(run.err.empty()) << "the pending message was neither shown nor missed aloud";
      }
      if (args.back() == "--peek") {
        EXPECT_EQ(rows, old_rows);
      }
      // The listener ended in order: its row and its ready marker are gone.
      if (args[0] == "listen") {
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(home.path() / "merlery/target/ready")));
      }
    }
  }
  unset_env("MERL");
  runs.print(file);
}

// An id that names anything in merlery but a directory is no perch: stop neither removes nor
// writes anything for it, the registry and the session cache included.
TEST(HomeIds, StopActsOnPerchDirectoriesOnly) {
  TempHome home;
  NoGitOnPath no_git;
  const Outside outside;
  lay_out_home(home.path(), false);
  fs::create_symlink(outside.file(), home.merlery() / "file-link");
  fs::create_symlink(outside.dir.path() / "absent", home.merlery() / "dangling");
  ASSERT_EQ(::mkfifo((home.merlery() / "fifo").c_str(), 0600), 0);
  const auto before = snapshot(home.path());
  const auto outside_before = snapshot(outside.dir.path());

  for (const char* id : {".registry", ".session-cache", "file-link", "dangling", "fifo"}) {
    const MerlRun run = run_within(kRunLimit, {MERL_BINARY, "stop", id});
    ASSERT_TRUE(answered(run)) << id;
    EXPECT_EQ(run.json()["stopped"], json::array({id}));
  }
  EXPECT_EQ(snapshot(home.path()), before);
  EXPECT_EQ(snapshot(outside.dir.path()), outside_before);
}

// A ZUND_HOME that is not UTF-8 is still the home the user named: stop --all there never
// reaches the agents of the default home.
TEST(HomeIds, ZundHomeThatIsNotUtf8IsTheHomeNamed) {
  TempDir root;
  NoGitOnPath no_git;
  ChildProcess agent = ChildProcess::sleep(60);
  const fs::path default_home = root.path() / "data" / "zund";
  write_text(default_home / "merlery" / "agent" / "info.json",
             info_json("listener", std::to_string(agent.pid())));
  write_text(default_home / "merlery" / "agent" / "ready", "");
  const auto default_before = snapshot(default_home);

  const fs::path named = root.path() / "home\xff\xfe";
  set_env("XDG_DATA_HOME", (root.path() / "data").string());
  set_env("HOME", root.path().string());
  set_env("ZUND_HOME", named.string());
  for (const auto& args : std::vector<std::vector<std::string>>{{"stop", "--all"}, {"list"}}) {
    std::vector<std::string> command = {MERL_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    const MerlRun run = run_within(kRunLimit, command);
    ASSERT_TRUE(answered(run)) << args[0];
  }
  EXPECT_TRUE(fs::is_directory(named / "merlery"));
  EXPECT_TRUE(pid_running(agent.pid()));
  EXPECT_EQ(snapshot(default_home), default_before);
  agent.kill_and_reap();
}

// Whatever the umask, what merl creates is readable and writable by its owner alone, and
// what already existed keeps its mode.
TEST(HomeModes, WhatMerlCreatesIsPrivate) {
  TempDir root;
  NoGitOnPath no_git;
  const fs::path home = root.path() / "made" / "home";
  set_env("ZUND_HOME", home.string());
  const mode_t old_umask = ::umask(0);
  const MerlRun list = run_within(kRunLimit, {MERL_BINARY, "doctor"});
  ASSERT_TRUE(answered(list));
  // A perch that its agent made with its own modes, and a message queued for it.
  const fs::path perch = home / "merlery" / "target";
  fs::create_directory(perch);
  fs::permissions(perch, static_cast<fs::perms>(0755));
  const MerlRun send = run_within(kRunLimit, {MERL_BINARY, "send", "target", "hello"});
  ASSERT_TRUE(answered(send));
  // A reader opens the spool: the companion files SQLite makes take the database's mode.
  ASSERT_TRUE(query_rows(perch / "spool.db", "SELECT body FROM messages"));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open((perch / "spool.db").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "SELECT COUNT(*) FROM messages", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ::umask(old_umask);

  const auto mode = [](const fs::path& path) {
    return static_cast<unsigned>(fs::symlink_status(path).permissions());
  };
  for (const fs::path& dir : {root.path() / "made", home, home / "merlery", home / "status"}) {
    EXPECT_EQ(mode(dir), 0700u) << dir;
  }
  EXPECT_EQ(mode(perch), 0755u);
  for (const fs::path& file : {perch / "spool.db", perch / "spool.db-wal", perch / "spool.db-shm",
                               perch / ".has-messages", home / "merlery" / ".registry"}) {
    EXPECT_EQ(mode(file), 0600u) << file;
  }
  sqlite3_close(reader);
}

std::string file_test_name(const ::testing::TestParamInfo<HomeFile>& param) {
  std::string name;
  for (const char c : std::string_view(param.param.path)) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, HomeTable, ::testing::ValuesIn(kHomeFiles), file_test_name);
INSTANTIATE_TEST_SUITE_P(Files, ReceivingTable, ::testing::ValuesIn(kHomeFiles), file_test_name);

}  // namespace
}  // namespace merl::testing

#endif  // _WIN32
