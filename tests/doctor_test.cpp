/*
 * Exercises the doctor's checks in a temporary home: directory layout, environment variables,
 * wrapper pid files, stale perches, spool capacity, registry rows and tracked git worktrees. Each
 * test builds files, sleeping child processes or loopback listeners, runs a check, and compares
 * every returned name, detail and status, in order, through expect_results. Most checks run first
 * without fix and then with it. The fix run must report the same findings with a suffix such as "
 * -- removed", and must delete only what it reported, which the tests confirm by looking at the
 * files afterwards.
 */
#include "merl/doctor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/merlery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/git_repo.hpp"
#include "support/listener.hpp"
#include "support/perch.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "support/windows_skip.hpp"

namespace merl {
namespace {

using testing::ChildProcess;
using testing::dead_pid;
using testing::Listener;
using testing::TempHome;
using testing::write_text;

// One row a check is expected to return, compared field by field with a CheckResult.
struct Expected {
  std::string name;
  std::string detail;
  CheckStatus status;
};

// Results are compared by position, so order matters; the size assertion stops the test before the
// loop could index past the shorter vector.
void expect_results(const std::vector<CheckResult>& actual, const std::vector<Expected>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].name, expected[i].name) << i;
    EXPECT_EQ(actual[i].detail, expected[i].detail) << i;
    EXPECT_EQ(actual[i].status, expected[i].status) << i;
  }
}

// Perch info.json for a listener; without a parent the parent pid field is an empty string.
std::string info_json(std::uint32_t pid, std::optional<std::uint32_t> parent = std::nullopt) {
  return testing::info_json("listener", std::to_string(pid),
                            parent ? std::to_string(*parent) : std::string());
}

// Appends a bar after each check name, e.g. "a|b|", so the whole sequence of checks and its order
// compare as one string.
std::string names(const DoctorOutcome& outcome) {
  std::string all;
  for (const auto& c : outcome.checks) all += c.name + "|";
  return all;
}

TEST(DoctorLayout, MissingDirectoriesAreReportedThenCreatedByTheOtherChecks) {
  TempHome home;
  testing::unset_env("MERL");
  testing::unset_env("GLIM");
  // Held in an optional so the git hiding can end after the second run, before the directories are
  // made by hand.
  std::optional<testing::NoGitOnPath> no_git(std::in_place);  // the tracked check stays quick

  const DoctorOutcome first = doctor(false);
  ASSERT_GE(first.checks.size(), 4u);
  EXPECT_EQ(first.checks[0].name, "zund layout");
  EXPECT_EQ(first.checks[0].status, "fail");
  EXPECT_EQ(first.checks[0].detail,
            "missing: merlery, veyras/tracked, pulses, status, logs_latest");
  EXPECT_EQ(names(first),
            "zund layout|env vars|stale perches|registry|pid files|spool capacity|tracked|");
  // Every check lands in exactly one of the three counts.
  EXPECT_EQ(first.pass_count + first.warn_count + first.fail_count, first.checks.size());

  // Without git the tracked directory is never formed; the rest now exists.
  const DoctorOutcome second = doctor(false);
  no_git.reset();
  // merlery and status drop out of the list between runs although fix was off, so checks of the
  // first run formed them.
  EXPECT_EQ(second.checks[0].detail, "missing: veyras/tracked, pulses, logs_latest");

  for (const char* dir : {"veyras/tracked", "logs_latest"})
    fs::create_directories(home.path() / dir);
  // A plain file under that name passes, so the layout check tests existence, not directory type.
  write_text(home.path() / "pulses", "a plain file counts as present");
  expect_results({check_layout()},
                 {{"zund layout", "all subdirectories present at " + home.path().string(),
                   CheckStatus::Pass}});
}

// Unset and empty differ: an empty $GLIM passes, while an unset one is named as missing.
TEST(DoctorEnv, BothVariablesMustBeSetEmptyCounts) {
  const struct {
    const char* merl;  // nullptr: unset
    const char* glim;
    Expected expected;
  } cases[] = {
      {"a", "", {"env vars", "$MERL and $GLIM both set", CheckStatus::Pass}},
      {"",
       nullptr,
       {"env vars", "missing: $GLIM (restart Claude Code to re-run the SessionStart hook)",
        CheckStatus::Warn}},
      {nullptr,
       nullptr,
       {"env vars", "missing: $MERL, $GLIM (restart Claude Code to re-run the SessionStart hook)",
        CheckStatus::Warn}},
      {"\xff",
       "1",
       {"env vars", "missing: $MERL (restart Claude Code to re-run the SessionStart hook)",
        CheckStatus::Warn}},
  };
  for (const auto& c : cases) {
    // Each case sets or unsets both variables, so no case inherits the previous one's environment.
    c.merl ? testing::set_env("MERL", c.merl) : testing::unset_env("MERL");
    c.glim ? testing::set_env("GLIM", c.glim) : testing::unset_env("GLIM");
    expect_results({check_env_vars()}, {c.expected});
  }
}

// An empty status directory still yields one summary row; dead wrappers replace it with one
// warning per file.
TEST(DoctorPidFiles, DeadWrappersAreReportedAndRemovedWithFix) {
  TempHome home;
  const fs::path status = status_dir();
  expect_results(check_pid_files(false),
                 {{"pid files", "0 wrapper pid files, all alive", CheckStatus::Pass}});

  ChildProcess a = ChildProcess::sleep(30), b = ChildProcess::sleep(30);
  const std::uint32_t dead = dead_pid();
  write_text(status / ".veyra-wrapper-1.pid", std::to_string(a.pid()));
  // A leading plus and a trailing newline still parse as the pid.
  write_text(status / ".veyra-wrapper-2.pid", "+" + std::to_string(b.pid()) + "\n");
  expect_results(check_pid_files(true),
                 {{"pid files", "2 wrapper pid files, all alive", CheckStatus::Pass}});

  // Of these four files only number 9 is reported: 8 lacks the leading dot, 7 is not a number, and
  // 6 is one past the 32-bit range; all three stay on disk.
  write_text(status / ".veyra-wrapper-9.pid", " " + std::to_string(dead) + "\r\n");
  write_text(status / "veyra-wrapper-8.pid", std::to_string(dead));  // no leading dot
  write_text(status / ".veyra-wrapper-7.pid", "not a number");
  write_text(status / ".veyra-wrapper-6.pid", "4294967296");
  const std::string d = std::to_string(dead);
  expect_results(check_pid_files(false),
                 {{"pid:.veyra-wrapper-9.pid", "dead pid " + d, CheckStatus::Warn}});
  // Fix keeps the same warning, appends " -- removed" and deletes only that file.
  expect_results(check_pid_files(true), {{"pid:.veyra-wrapper-9.pid",
                                          "dead pid " + d + " -- removed", CheckStatus::Warn}});
  EXPECT_FALSE(fs::exists(status / ".veyra-wrapper-9.pid"));
  EXPECT_TRUE(fs::exists(status / "veyra-wrapper-8.pid"));
  EXPECT_TRUE(fs::exists(status / ".veyra-wrapper-7.pid"));
}

// A wrapper pid file written well before its process started names an ended wrapper whose
// id another process took over: reported dead and removed with fix, the process untouched.
TEST(DoctorPidFiles, ProcessThatStartedAfterTheFileIsNotItsWrapper) {
  TempHome home;
  ChildProcess newcomer = ChildProcess::sleep(30);
  const fs::path file = status_dir() / ".veyra-wrapper-1.pid";
  write_text(file, std::to_string(newcomer.pid()));
  // Backdating by two minutes makes the file older than the process start, so the live pid counts
  // as another process that took the id over.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  const std::string p = std::to_string(newcomer.pid());
  expect_results(check_pid_files(true), {{"pid:.veyra-wrapper-1.pid",
                                          "dead pid " + p + " -- removed", CheckStatus::Warn}});
  EXPECT_FALSE(fs::exists(file));
  // The fix removes the file only; the running process is left alone.
  EXPECT_TRUE(pid_running(newcomer.pid()));
}

TEST(DoctorPerches, StalePerchesAndFixRemovesOnlyTheirReadyFile) {
  TempHome home;
  merlery_dir();
  expect_results(check_stale_perches(false),
                 {{"stale perches", "0 active, 0 stale", CheckStatus::Pass}});

  ChildProcess live = ChildProcess::sleep(30);
  const std::uint32_t dead = dead_pid();
  // stale has a ready file but no info.json, so its pid and parent pid both count as dead; keep
  // shows what fix must spare.
  const fs::path stale = home.make_perch("stale");
  write_text(stale / "ready", "");
  write_text(stale / "keep", "");
  write_text(home.make_perch("alive") / "ready", "");
  write_text(home.merlery() / "alive" / "info.json", info_json(live.pid()));
  // parent's own pid is dead but its parent pid runs, so it counts as active alongside alive.
  write_text(home.make_perch("parent") / "ready", "");
  write_text(home.merlery() / "parent" / "info.json", info_json(dead, live.pid()));
  // Perches without a ready file and entries that are not directories are not counted either way.
  write_text(home.make_perch("idle") / "info.json", info_json(dead));  // no ready: not tested
  write_text(home.merlery() / "plain-file", "");
  expect_results(check_stale_perches(false),
                 {{"perch:stale", "stale (pid + parent_pid dead)", CheckStatus::Warn}});

  expect_results(check_stale_perches(true),
                 {{"perch:stale", "stale -- removed ready file", CheckStatus::Warn}});
  EXPECT_FALSE(fs::exists(stale / "ready"));
  EXPECT_TRUE(fs::exists(stale / "keep"));
  // Once its ready file is gone, stale is no longer considered, leaving the two live perches.
  expect_results(check_stale_perches(false),
                 {{"stale perches", "2 active, 0 stale", CheckStatus::Pass}});
}

// Fills a perch's spool with `count` messages whose bodies total `length` characters.
void fill_spool(const std::string& id, std::size_t count, std::size_t length) {
  auto db = open_spool(id, merlery_dir());
  ASSERT_TRUE(db.has_value());
  // One transaction so all inserts commit together.
  ASSERT_TRUE(db->execute("BEGIN").has_value());
  for (std::size_t i = 0; i < count; ++i) {
    // Spreads length evenly, giving the first length % count messages one extra character: 1024
    // over 150 gives 124 bodies of 7 and 26 of 6.
    const std::size_t size = length / count + (i < length % count ? 1 : 0);
    auto insert = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('f', ?1, 0, 0)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_text(1, std::string(size, 'x')).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  ASSERT_TRUE(db->execute("COMMIT").has_value());
}

// 100 messages totalling 512000 characters pass, so both limits are inclusive; one more message or
// character warns.
TEST(DoctorSpools, CapacityLimitsAndKilobyteRounding) {
  TempHome home;
  merlery_dir();
  fill_spool("at-limits", 100, 512000);
  home.make_perch("no-spool-yet");
  expect_results(check_spool_capacity(),
                 {{"spool capacity", "all spools within limits", CheckStatus::Pass}});
  // The check creates the spool database for a perch that has none.
  EXPECT_TRUE(fs::exists(home.merlery() / "no-spool-yet" / "spool.db"));

  fill_spool("many", 150, 1024);
  fill_spool("long", 1, 512001);
  fill_spool("ties-up", 2, 513536);    // 501.5 KB
  fill_spool("ties-down", 1, 512512);  // 500.5 KB
  const auto results = check_spool_capacity();
  std::map<std::string, std::string> details;
  for (const auto& r : results) {
    // Each spool over a limit gets its own warning and the summary row disappears, hence exactly
    // four rows.
    EXPECT_EQ(r.status, CheckStatus::Warn);
    details[r.name] = r.detail;
  }
  EXPECT_EQ(results.size(), 4u);
  EXPECT_EQ(details["spool:many"], "150 messages, 1KB -- consider draining");
  EXPECT_EQ(details["spool:long"], "1 messages, 500KB -- consider draining");
  // Kilobytes round half to even: 513536 / 1024 = 501.5 shows as 502, 512512 / 1024 = 500.5 as
  // 500, and 512001 characters as 500.
  EXPECT_EQ(details["spool:ties-up"], "2 messages, 502KB -- consider draining");
  EXPECT_EQ(details["spool:ties-down"], "1 messages, 500KB -- consider draining");
}

// Inserts one registry row as an agent process would.
void register_agent(const std::string& id, const std::string& address, std::int64_t pid) {
  auto db = open_registry(merlery_dir());
  ASSERT_TRUE(db.has_value());
  auto insert =
      db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'now')");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->bind_text(1, id).has_value());
  ASSERT_TRUE(insert->bind_text(2, address).has_value());
  ASSERT_TRUE(insert->bind_int64(3, pid).has_value());
  ASSERT_TRUE(insert->run().has_value());
}

TEST(DoctorRegistry, WhatTheFileHolds) {
  TempHome home;
  const fs::path file = merlery_dir() / ".registry";
  // Wraps the single result so it fits expect_results.
  const auto registry = [] { return std::vector<CheckResult>{check_registry(false)}; };
  expect_results(registry(), {{"registry", "no registry database (normal if never used TCP)",
                               CheckStatus::Pass}});
  // A missing registry is reported without creating the file.
  EXPECT_FALSE(fs::exists(file));

  {
    auto db = Connection::open(file);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute("CREATE TABLE other (x)").has_value());
  }
  expect_results(registry(), {{"registry", "empty registry (no agents table)", CheckStatus::Pass}});
  fs::remove(file);

  // open_registry creates the agents table with no rows.
  ASSERT_TRUE(open_registry(merlery_dir()).has_value());
  expect_results(registry(), {{"registry", "no entries", CheckStatus::Pass}});

  // A row with pid -1 is not counted at all, so the result is unchanged.
  register_agent("odd", "127.0.0.1:1", -1);  // a pid that is no process id: no rows at all
  expect_results(registry(), {{"registry", "no entries", CheckStatus::Pass}});
  fs::remove(file);

  // A directory where the database belongs makes the check fail with the open error in its detail.
  fs::create_directories(file);
  const auto result = check_registry(false);
  EXPECT_EQ(result.status, CheckStatus::Fail);
  EXPECT_TRUE(result.detail.starts_with("cannot open registry: ")) << result.detail;
}

// Rows whose addresses never answer are probed together: 120 of them cost a few probe
// time-outs, not 120 one after the other. The one answering row still counts as healthy.
TEST(DoctorRegistry, UnansweredRowsAreProbedConcurrently) {
  TempHome home;
  Listener silent(Listener::Mode::NeverAccept, 0);
  // With no accept backlog and a full queue, connection attempts hang until the probe times out;
  // where the system refuses them instead, the timing claim cannot be tested.
  if (!silent.fill_accept_queue()) GTEST_SKIP() << "connection requests are not dropped here";
  Listener answering(Listener::Mode::ReadAll);
  // A process of its own: a record never names the process that reads it.
  ChildProcess agent = ChildProcess::sleep(60);
  // A live pid that is not this test's own, so every row passes the pid test and only the address
  // decides.
  const auto self = static_cast<std::int64_t>(agent.pid());
  constexpr int kSilentRows = 120;
  for (int i = 0; i < kSilentRows; ++i) {
    register_agent("silent" + std::to_string(i), silent.address(), self);
  }
  register_agent("answering", answering.address(), self);

  const auto started = std::chrono::steady_clock::now();
  const CheckResult result = check_registry(false);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.detail, "1 alive, " + std::to_string(kSilentRows) + " stale");
  // One after the other they would take 120 x 200 ms = 24 s.
  EXPECT_LT(elapsed, std::chrono::seconds(12));
}

TEST(DoctorRegistry, HealthyNeedsARunningPidAndAnAnsweringAddress) {
  TempHome home;
  Listener listener(Listener::Mode::ReadAll);
  // A process of its own: a record never names the process that reads it.
  ChildProcess agent = ChildProcess::sleep(60);
  const auto self = static_cast<std::int64_t>(agent.pid());
  register_agent("healthy", listener.address(), self);
  expect_results({check_registry(true)},
                 {{"registry", "1 entries, all healthy", CheckStatus::Pass}});

  const std::uint32_t dead = dead_pid();
  register_agent("dead", listener.address(), dead);
  // A host name is counted stale even though the port answers, and a closed port is refused; both
  // keep a live pid.
  register_agent("named", "localhost:" + std::to_string(listener.port()), self);
  register_agent("closed", "127.0.0.1:" + std::to_string(testing::closed_port()), self);
  expect_results({check_registry(false)}, {{"registry", "1 alive, 3 stale", CheckStatus::Warn}});
  // Without fix, stale rows stay in the registry.
  EXPECT_TRUE(lookup_pid("dead", home.merlery()).has_value());

  // Fix deletes only the row with the dead pid; rows that are stale for their address alone
  // remain.
  expect_results({check_registry(true)},
                 {{"registry", "1 alive, 3 stale -- cleaned", CheckStatus::Warn}});
  EXPECT_FALSE(lookup_pid("dead", home.merlery()).has_value());
  for (const char* kept : {"healthy", "named", "closed"}) {
    EXPECT_TRUE(lookup_pid(kept, home.merlery()).has_value()) << kept;
  }
}

TEST(DoctorTracked, GitMissingOrSeedNotInitialized) {
  TempHome home;
  {
    // Without git the check fails and creates nothing under veyras.
    testing::NoGitOnPath no_git;
    expect_results(
        check_tracked(true),
        {{"tracked", "git missing -- tracked-dir not versioned (commune/signoff still functional)",
          CheckStatus::Fail}});
    EXPECT_FALSE(fs::exists(home.path() / "veyras"));
  }
  // The skip comes after the no-git part, so that part runs on every platform.
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_GIT);
  // With git available the check forms veyras/tracked itself and passes.
  expect_results(check_tracked(true),
                 {{"tracked", "not yet initialized (will auto-init on first commune/signoff)",
                   CheckStatus::Pass}});
  EXPECT_TRUE(fs::is_directory(home.path() / "veyras" / "tracked"));
}

TEST(DoctorTracked, WorktreesThenOrphansThenThePrune) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_GIT);
  TempHome home;
  testing::SeedRepo repo;
  const fs::path agent = repo.add_worktree("agents/x", "a-x");
  repo.add_untracked_files(agent, 2);
  repo.commit(repo.add_worktree("projects/y", "p-y"), 3);
  repo.add_detached_worktree("detached");
  // The worktree's directory is deleted while git's entry for it remains, making it an orphan.
  repo.delete_worktree_directory(repo.add_worktree("gone", "a-gone"));
  // An entry that lost its gitdir file: the listing leaves it out, the dry run names it.
  repo.delete_worktree_directory(repo.add_worktree("lost", "a-lost"));
  fs::remove(repo.seed() / "worktrees" / "lost" / "gitdir");

  const std::string seed = repo.seed().string();
  // Rows come as seed, agent worktrees, project worktrees, then orphans; the detached worktree
  // yields no row.
  const std::vector<Expected> scan = {
      {"tracked", "seed initialized at " + seed, CheckStatus::Pass},
      {"tracked:agent:x", "x \u2192 a-x \u2192 dirty (2 modified)", CheckStatus::Warn},
      {"tracked:project:y", "y \u2192 p-y \u2192 3 local", CheckStatus::Pass},
      {"tracked", "orphan worktree at seed/worktrees/gone (run --fix to prune)", CheckStatus::Warn},
      {"tracked", "orphan worktree at seed/worktrees/lost (run --fix to prune)", CheckStatus::Warn},
  };
  expect_results(check_tracked(false), scan);
  EXPECT_TRUE(fs::exists(repo.seed() / "worktrees" / "gone"));

  std::vector<Expected> fixed = scan;
  // The fix run repeats every scan row and then adds one prune summary counting both orphans.
  fixed.push_back({"tracked", "pruned 2 orphan worktree(s)", CheckStatus::Pass});
  expect_results(check_tracked(true), fixed);
  EXPECT_FALSE(fs::exists(repo.seed() / "worktrees" / "gone"));
  EXPECT_FALSE(fs::exists(repo.seed() / "worktrees" / "lost"));
  // After the prune only the seed and the two live worktrees remain.
  expect_results(check_tracked(false), {scan[0], scan[1], scan[2]});
}

TEST(DoctorTracked, FailedPruneIsAWarningWithGitsText) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_SH);
  TempHome home;
  // A HEAD file is enough for the seed to count as initialized.
  write_text(seed_dir() / "HEAD", "ref: refs/heads/main\n");
  testing::StandInGit git(R"(case "$*" in
  *"worktree list"*) printf 'worktree /x/seed\nbare\n\nworktree /x/wt/lost\nprunable gitdir file points to non-existent location\n' ;;
  *"--expire=now"*) echo "fatal: cannot prune" >&2; exit 3 ;;
esac)");
  expect_results(
      check_tracked(true),
      {{"tracked", "seed initialized at " + seed_dir().string(), CheckStatus::Pass},
       {"tracked", "orphan worktree at seed/worktrees/lost (run --fix to prune)",
        CheckStatus::Warn},
       {"tracked", "prune failed: git: nonzero exit: fatal: cannot prune", CheckStatus::Warn}});
}

}  // namespace
}  // namespace merl
