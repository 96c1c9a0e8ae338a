// The real `merl` front end against homes that other programs have damaged or are changing
// under it: spool and registry files that are garbage, empty, a directory or read-only; a
// spool locked longer than the busy time-out; a listener that resets the connection in the
// middle of a frame; perch directories that vanish while commands walk them; directory names
// that are not UTF-8; a merlery that is a plain file and a home that cannot be made. Every
// command must still answer as the system defines, and nothing else in the home may be lost
// or changed.
#ifndef _WIN32

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/spool.hpp"
#include "common/text.hpp"
#include "support/git_repo.hpp"
#include "support/listener.hpp"
#include "support/merl_cli.hpp"
#include "support/perch.hpp"
#include "support/temp_home.hpp"

namespace merl::testing {
namespace {

using nlohmann::json;

// The checks of a doctor outcome with this name.
std::vector<json> checks_named(const json& outcome, const std::string& name) {
  std::vector<json> found;
  for (const auto& check : outcome["checks"]) {
    if (check["name"] == name) found.push_back(check);
  }
  return found;
}

// The listed perch with this id, from either list; null when not listed.
json listed(const json& outcome, const std::string& id) {
  for (const char* side : {"online", "offline"}) {
    for (const auto& perch : outcome[side]) {
      if (perch["id"] == id) return perch;
    }
  }
  return nullptr;
}

// A home with its full layout, an online bystander with one queued message, and an offline
// perch "target" with a readable record.
struct FaultHome {
  TempHome home;
  NoGitOnPath no_git;
  fs::path target;

  FaultHome() {
    make_layout(home.path());
    write_text(home.make_perch("other") / "info.json",
               info_json("listener", std::to_string(::getpid())));
    write_text(home.merlery() / "other" / "ready", "");
    EXPECT_TRUE(enqueue_message("other", "", "kept", home.merlery()));
    target = home.make_perch("target");
    write_text(target / "info.json", info_json("listener", "0"));
  }
};

enum class Damage { Garbage, Empty, Directory, ReadOnly };

const char* damage_name(Damage damage) {
  switch (damage) {
    case Damage::Garbage:
      return "garbage";
    case Damage::Empty:
      return "empty";
    case Damage::Directory:
      return "directory";
    case Damage::ReadOnly:
      return "read-only";
  }
  return "";
}

// Puts the damaged file at `file`. A read-only file first gets the content `make_valid`
// writes, then loses its write permission.
template <typename MakeValid>
void damage_file(const fs::path& file, Damage damage, MakeValid make_valid) {
  switch (damage) {
    case Damage::Garbage: {
      std::string bytes(4096, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
      write_text(file, bytes);
      break;
    }
    case Damage::Empty:
      write_text(file, "");
      break;
    case Damage::Directory:
      fs::create_directories(file);
      break;
    case Damage::ReadOnly:
      make_valid();
      ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
      break;
  }
}

TEST(Faults, DamagedSpoolFiles) {
  for (const Damage damage :
       {Damage::Garbage, Damage::Empty, Damage::Directory, Damage::ReadOnly}) {
    SCOPED_TRACE(damage_name(damage));
    FaultHome h;
    damage_file(h.target / "spool.db", damage, [&] {
      ASSERT_TRUE(enqueue_message("target", "", "old one", h.home.merlery()));
      ASSERT_TRUE(enqueue_message("target", "", "old two", h.home.merlery()));
    });
    const Unprivileged as(h.home.path());
    const auto before = snapshot(h.home.path());

    // An empty file is a new database: the message goes in. A spool that cannot take the
    // message makes send fail with the cause, so that the sender knows to try again.
    const MerlRun send = as.run({"send", "target", "hello"});
    if (damage == Damage::Empty) {
      ASSERT_TRUE(answered(send));
      EXPECT_EQ(send.json()["status"], "queued");
    } else {
      EXPECT_EQ(send.exit_code, 1);
      EXPECT_EQ(send.out, "");
      EXPECT_TRUE(
          send.err.starts_with("message to \"target\" neither delivered nor queued: spool: "))
          << send.err;
      EXPECT_EQ(std::count(send.err.begin(), send.err.end(), '\n'), 1) << send.err;
    }

    // List counts what it can read (0 when it cannot open the spool).
    const std::size_t pending = damage == Damage::Empty ? 1 : damage == Damage::ReadOnly ? 2 : 0;
    const MerlRun list = as.run({"list"});
    ASSERT_TRUE(answered(list));
    EXPECT_EQ(listed(list.json(), "target")["pending"], pending) << list.out;
    EXPECT_EQ(listed(list.json(), "other")["pending"], 1) << list.out;

    const MerlRun doctor = as.run({"doctor"});
    ASSERT_TRUE(answered(doctor));
    EXPECT_EQ(checks_named(doctor.json(), "spool capacity").size(), 1u) << doctor.out;

    // An empty spool took the message in.
    std::set<std::string> changed;
    if (damage == Damage::Empty) changed.insert("merlery/target/spool.db");
    EXPECT_EQ(lost_or_changed(before, snapshot(h.home.path()), changed), "");
    if (damage == Damage::Empty) {
      EXPECT_EQ(spool_bodies(h.target), std::vector<std::string>{"hello"});
    }
  }
}

TEST(Faults, DamagedRegistryFiles) {
  for (const Damage damage :
       {Damage::Garbage, Damage::Empty, Damage::Directory, Damage::ReadOnly}) {
    SCOPED_TRACE(damage_name(damage));
    FaultHome h;
    const fs::path registry = h.home.merlery() / ".registry";
    damage_file(registry, damage,
                [&] { add_registry_row(h.home.merlery(), "x", "127.0.0.1:1", 1); });
    const Unprivileged as(h.home.path());
    const auto before = snapshot(h.home.path());

    // Without a usable registry the message goes to the spool, once.
    const MerlRun send = as.run({"send", "target", "hello"});
    ASSERT_TRUE(answered(send));
    EXPECT_EQ(send.json()["status"], "queued");
    EXPECT_EQ(spool_bodies(h.target), std::vector<std::string>{"hello"});

    const MerlRun list = as.run({"list"});
    ASSERT_TRUE(answered(list));
    EXPECT_EQ(listed(list.json(), "target")["pending"], 1) << list.out;

    const MerlRun doctor = as.run({"doctor"});
    ASSERT_TRUE(answered(doctor));
    const auto checks = checks_named(doctor.json(), "registry");
    ASSERT_EQ(checks.size(), 1u) << doctor.out;
    if (damage == Damage::Directory) {
      EXPECT_EQ(checks[0]["status"], "fail") << checks[0];
    }

    // An empty registry got its table from send's lookup.
    std::set<std::string> changed;
    if (damage == Damage::Empty) changed.insert("merlery/.registry");
    EXPECT_EQ(lost_or_changed(before, snapshot(h.home.path()), changed), "");
  }
}

TEST(Faults, SpoolLockedLongerThanTheBusyTimeOut) {
  FaultHome h;
  ASSERT_TRUE(enqueue_message("target", "", "before the lock", h.home.merlery()));
  const auto before = snapshot(h.home.path());

  // Another connection takes the write lock and keeps it while send runs.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((h.target / "spool.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder,
                         "BEGIN IMMEDIATE; INSERT INTO messages (from_id, body, created_at) "
                         "VALUES ('holder', 'during the lock', 0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  const MerlRun send = run_merl({"send", "target", "blocked"});
  const MerlRun list = run_merl({"list"});
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);

  // send waited out the busy time-out, then failed with the cause: the message is not lost
  // in silence.
  EXPECT_EQ(send.exit_code, 1);
  EXPECT_NE(send.err.find("neither delivered nor queued"), std::string::npos) << send.err;
  EXPECT_GE(send.seconds(), 4.5);
  EXPECT_LT(send.seconds(), 60.0);
  // Readers are not blocked by a writer: list answers with the committed count.
  ASSERT_TRUE(answered(list));
  EXPECT_EQ(listed(list.json(), "target")["pending"], 1) << list.out;

  // What was there is still there, and the holder's own write went through.
  const auto bodies = spool_bodies(h.target);
  EXPECT_EQ(bodies, (std::vector<std::string>{"before the lock", "during the lock"}));
  EXPECT_EQ(lost_or_changed(before, snapshot(h.home.path()), {"merlery/target/spool.db"}), "");
}

TEST(Faults, ListenerResetsTheConnectionMidFrame) {
  FaultHome h;
  write_text(h.target / "ready", "");
  write_text(h.target / "info.json", info_json("listener", std::to_string(::getpid())));
  Listener listener(Listener::Mode::CloseAtOnce);
  add_registry_row(h.home.merlery(), "target", listener.address(), ::getpid());
  const auto before = snapshot(h.home.path());

  // Far more than the socket buffers hold, so the reset meets the frame half written.
  const std::string body = "start " + std::string(16 << 20, 'x') + " end";
  const MerlRun send = run_merl({"send", "target", "-", "--from", "me"}, body);
  ASSERT_TRUE(answered(send));
  EXPECT_EQ(send.json()["status"], "sent");
  EXPECT_GE(listener.accepted(), 1u);

  // The broken delivery falls back to the spool: the whole message, once.
  const auto bodies = spool_bodies(h.target);
  ASSERT_TRUE(bodies);
  ASSERT_EQ(bodies->size(), 1u);
  EXPECT_TRUE((*bodies)[0] == body) << "body of " << (*bodies)[0].size() << " bytes";
  // The listener's process is alive, so its row stays.
  const auto rows = query_rows(h.home.merlery() / ".registry", "SELECT id FROM agents");
  EXPECT_EQ(rows, std::vector<std::string>{"target"});
  EXPECT_EQ(lost_or_changed(before, snapshot(h.home.path())), "");
}

TEST(Faults, PerchDirectoriesVanishWhileCommandsWalkThem) {
  TempHome home;
  NoGitOnPath no_git;
  make_layout(home.path());
  constexpr int kStable = 20;
  constexpr int kVanishing = 20;
  for (int i = 0; i < kStable; ++i) {
    const std::string id = "stable" + std::to_string(i);
    write_text(home.make_perch(id) / "info.json",
               info_json("listener", std::to_string(::getpid())));
    write_text(home.merlery() / id / "ready", "");
    ASSERT_TRUE(enqueue_message(id, "", "kept", home.merlery()));
  }
  const auto before = snapshot(home.path());

  // Perches that come and go the whole time; one that is back before it was made again was
  // brought back by a command.
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::atomic<int> brought_back{0};
  std::thread churn([&] {
    std::error_code ec;
    while (!stop) {
      for (int i = 0; i < kVanishing; ++i) {
        const std::string id = "vanishing" + std::to_string(i);
        const fs::path dir = home.merlery() / id;
        if (fs::exists(dir, ec)) ++brought_back;
        fs::create_directory(dir, ec);
        std::ofstream(dir / "info.json") << info_json("listener", "0");
        std::ofstream(dir / "ready");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (int i = 0; i < kVanishing; ++i) {
        fs::remove_all(home.merlery() / ("vanishing" + std::to_string(i)), ec);
      }
      ++cycles;
    }
  });

  int runs = 0;
  for (int round = 0; round < 6; ++round) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list"},
             {"list", "--online-only"},
             {"doctor"},
             {"doctor", "--fix"},
             {"send", "vanishing" + std::to_string(round), "hello"}}) {
      const MerlRun run = run_merl(args);
      // A perch removed under send's insert takes no message: send says so and fails.
      const bool refused_send = args[0] == "send" && run.exit_code == 1 &&
                                run.err.find("neither delivered nor queued") != std::string::npos;
      EXPECT_TRUE(answered(run) || refused_send) << args[0] << ": " << run.err;
      ++runs;
      // Every stable perch is listed; a vanishing one may be too, as its files were then.
      if (args[0] == "list" && answered(run)) {
        int stable = 0;
        const json outcome = run.json();
        for (const auto& perch : outcome["online"]) {
          stable += perch["id"].get<std::string>().starts_with("stable");
        }
        EXPECT_EQ(stable, kStable) << run.out;
      }
    }
  }
  stop = true;
  churn.join();

  EXPECT_EQ(lost_or_changed(before, snapshot(home.path())), "");
  std::printf(
      "vanishing perches: %d commands over %d create/remove cycles of %d perches, "
      "%d perch directories brought back by a command\n",
      runs, cycles.load(), kVanishing, brought_back.load());
}

TEST(Faults, DirectoryNamesThatAreNotUtf8) {
  TempHome home;
  NoGitOnPath no_git;
  make_layout(home.path());
  const std::string name = "bad\xff\xfename";
  const std::string shown = lossy_utf8(name);
  ASSERT_EQ(shown, "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
  const fs::path perch = home.merlery() / name;
  fs::create_directory(perch);
  write_text(perch / "info.json", info_json("listener", "0"));
  write_text(perch / "ready", "");
  for (int i = 0; i < 101; ++i) {
    ASSERT_TRUE(enqueue_message(name, "", "m" + std::to_string(i), home.merlery()));
  }

  const MerlRun list = run_merl({"list"});
  ASSERT_TRUE(answered(list));
  EXPECT_EQ(list.json(), (json{{"online", json::array()},
                               {"offline",
                                {{{"id", shown},
                                  {"pending", 101},
                                  {"state", "listener"},
                                  {"online", false},
                                  {"is_glim", false}}}}}));

  const MerlRun doctor = run_merl({"doctor"});
  ASSERT_TRUE(answered(doctor));
  const auto check = [](const std::string& check_name, const char* detail) {
    return std::vector<json>{{{"name", check_name}, {"status", "warn"}, {"detail", detail}}};
  };
  EXPECT_EQ(checks_named(doctor.json(), "perch:" + shown),
            check("perch:" + shown, "stale (pid + parent_pid dead)"));
  EXPECT_EQ(checks_named(doctor.json(), "spool:" + shown),
            check("spool:" + shown, "101 messages, 0KB -- consider draining"));

  // The real name given on the command line could not be shown in the outcome: it is refused
  // as a usage error before anything is sent or stopped.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"send", name, "hello"}, {"stop", name}}) {
    const MerlRun run = run_merl(args);
    EXPECT_EQ(run.exit_code, 2) << args[0] << ": " << run.out << run.err;
    EXPECT_EQ(run.out, "") << args[0];
  }
  EXPECT_TRUE(fs::exists(perch / "info.json"));
  EXPECT_TRUE(fs::exists(perch / "ready"));
  EXPECT_EQ(spool_bodies(perch)->size(), 101u);

  // The fix reaches the real directory.
  const MerlRun fix = run_merl({"doctor", "--fix"});
  ASSERT_TRUE(answered(fix));
  EXPECT_EQ(checks_named(fix.json(), "perch:" + shown).at(0)["detail"],
            "stale -- removed ready file");
  EXPECT_FALSE(fs::exists(perch / "ready"));
  EXPECT_TRUE(fs::exists(perch / "info.json"));

  // The shown id names no perch, and nothing made a second directory for it.
  const MerlRun send = run_merl({"send", shown, "hello"});
  ASSERT_TRUE(answered(send));
  EXPECT_EQ(send.json()["status"], "no_perch");
  std::set<std::string> dirs;
  for (const auto& entry : fs::directory_iterator(home.merlery())) {
    if (entry.is_directory()) dirs.insert(entry.path().filename().string());
  }
  EXPECT_EQ(dirs, std::set<std::string>{name});
  EXPECT_EQ(spool_bodies(perch)->size(), 101u);
}

TEST(Faults, MerleryIsAPlainFile) {
  TempHome home;
  NoGitOnPath no_git;
  write_text(home.merlery(), "not a directory");
  const auto before = snapshot(home.path());

  const MerlRun send = run_merl({"send", "target", "hello"});
  ASSERT_TRUE(answered(send));
  EXPECT_EQ(send.json()["status"], "no_perch");
  const MerlRun list = run_merl({"list"});
  ASSERT_TRUE(answered(list));
  EXPECT_EQ(list.out, "{\"online\":[],\"offline\":[]}\n");
  const MerlRun doctor = run_merl({"doctor"});
  ASSERT_TRUE(answered(doctor));
  EXPECT_EQ(checks_named(doctor.json(), "stale perches").at(0)["detail"],
            "could not read merlery directory");
  const MerlRun stop = run_merl({"stop", "--all"});
  ASSERT_TRUE(answered(stop));
  EXPECT_EQ(stop.out, "{\"stopped\":[],\"mode\":\"all\"}\n");

  EXPECT_EQ(lost_or_changed(before, snapshot(home.path())), "");
}

TEST(Faults, HomeThatCannotBeMade) {
  TempHome home;
  NoGitOnPath no_git;
  write_text(home.path() / "file", "in the way");
  set_env("ZUND_HOME", (home.path() / "file" / "home").string());

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"send", "target", "hello"}, {"stop", "--all"}, {"list"}, {"doctor"}}) {
    const MerlRun run = run_merl(args);
    EXPECT_EQ(run.exit_code, 1) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_TRUE(run.err.starts_with("Failed to create ZUND_HOME directory: ")) << run.err;
  }
  EXPECT_EQ(file_bytes(home.path() / "file"), "in the way");
}

}  // namespace
}  // namespace merl::testing

#endif  // _WIN32
