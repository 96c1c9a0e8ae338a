// The tracked repository scan: its three parsers on tables of git output, the scan's
// rules and command order against a stand-in git that logs its calls, and the scan of a
// real seed with agent, project, dirty, ahead, detached and orphaned worktrees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/merlery.hpp"
#include "common/tracked.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/git_repo.hpp"
#include "support/temp_home.hpp"
#include "support/windows_skip.hpp"

namespace merl {

// Readable failure messages for the records compared below.
void PrintTo(const WorktreeEntry& e, std::ostream* os) {
  *os << "{" << e.path << ", " << e.branch.value_or("(none)") << (e.bare ? ", bare" : "")
      << (e.prunable ? ", prunable" : "") << "}";
}

// Enum values print as integers because no stream operator for them appears here. The state's
// count and reason print back to back after the slash, so a dirty state shows its kind, a slash
// and its count, and an unknown state shows its reason directly after the count.
void PrintTo(const WorktreeStatus& w, std::ostream* os) {
  *os << "{kind " << static_cast<int>(w.kind) << ", " << w.name << ", " << w.branch << ", state "
      << static_cast<int>(w.state.kind) << "/" << w.state.count << w.state.reason << "}";
}

// PrintToString sends the nested vectors through the printers above. These printers sit in
// namespace merl so that googletest finds them by argument-dependent lookup.
void PrintTo(const TrackedStatus& t, std::ostream* os) {
  *os << "{worktrees " << ::testing::PrintToString(t.worktrees) << ", orphans "
      << ::testing::PrintToString(t.orphans) << ", initialized " << t.initialized
      << ", git_missing " << t.git_missing << "}";
}

namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Builds an entry in WorktreeEntry's member order: path, branch, bare, prunable. The defaults give
// a plain entry with no branch, which is what a detached block parses to.
WorktreeEntry entry(std::string path, std::optional<std::string> branch = std::nullopt,
                    bool bare = false, bool prunable = false) {
  return {std::move(path), std::move(branch), bare, prunable};
}

// Turns each line feed into a carriage return plus line feed, so "a\nb" becomes "a\r\nb". The
// parser must then strip the carriage return before it matches keywords.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(ParseWorktreeList, Table) {
  // The final block has no blank line after it, so the parser must emit the last block at the end
  // of the text. The locked block also has no HEAD line and a bare "prunable" keyword.
  const std::string listing =
      "worktree /home/z/seed\n"
      "bare\n"
      "\n"
      "worktree /home/z/agents/x\n"
      "HEAD 1111111111111111111111111111111111111111\n"
      "branch refs/heads/a-x\n"
      "\n"
      "worktree /home/z/detached\n"
      "HEAD 2222222222222222222222222222222222222222\n"
      "detached\n"
      "\n"
      "worktree /home/z/old/gone\n"
      "HEAD 3333333333333333333333333333333333333333\n"
      "branch refs/heads/p-gone\n"
      "prunable gitdir file points to non-existent location\n"
      "\n"
      "worktree /home/z/locked\n"
      "branch refs/heads/a-l\n"
      "locked\n"
      "prunable\n";
  // HEAD, detached and locked lines set no field. A "prunable" line sets the flag whether or not a
  // reason follows it.
  const std::vector<WorktreeEntry> expected = {
      entry("/home/z/seed", std::nullopt, true),
      entry("/home/z/agents/x", "refs/heads/a-x"),
      entry("/home/z/detached"),
      entry("/home/z/old/gone", "refs/heads/p-gone", false, true),
      entry("/home/z/locked", "refs/heads/a-l", false, true),
  };

  struct Case {
    const char* what;
    std::string text;
    std::vector<WorktreeEntry> entries;
  };
  // A second worktree line without a blank line between them replaces the first rather than
  // starting a new block, so only /b survives. Runs of blank lines create no empty entries. A
  // block without a worktree line is dropped. Leading blanks, extra letters after a keyword, and a
  // "branch" with no value all fail to match.
  const Case cases[] = {
      {"empty", "", {}},
      {"blocks separated by an empty line", listing, expected},
      {"the same with \\r\\n line ends", crlf(listing), expected},
      {"trailing empty lines", listing + "\n\n", expected},
      {"block without a worktree line", "HEAD 1\nbranch refs/heads/a-x\nbare\n", {}},
      {"later lines replace earlier ones",
       "worktree /a\nbranch refs/heads/a-1\nworktree /b\nbranch refs/heads/a-2\n",
       {entry("/b", "refs/heads/a-2")}},
      {"trailing white space dropped, lines that only look alike ignored",
       "worktree /a \t\nbare  \r\n  prunable\nprunablex\nbranch\n",
       {entry("/a", std::nullopt, true)}},
      {"three line feeds between blocks",
       "worktree /a\n\n\nworktree /b\nbare\n",
       {entry("/a"), entry("/b", std::nullopt, true)}},
      {"a lone \\r at a line end",
       "worktree /a\r\nbranch refs/heads/p-q\r",
       {entry("/a", "refs/heads/p-q")}},
  };
  for (const Case& c : cases) {
    // Labels any failure inside this iteration with the case description.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_worktree_list(c.text), c.entries);
  }
}

// Only a branch under refs/heads/ that starts with lowercase "a-" or "p-" and has a non-empty rest
// is accepted. The rest is kept verbatim, so "a-p-z" is an Agent named "p-z", and spaces survive
// as well.
TEST(ParseWorktreeBranch, Table) {
  using Parsed = std::optional<std::pair<WorktreeKind, std::string>>;
  const std::pair<const char*, Parsed> cases[] = {
      {"refs/heads/a-x", std::pair{WorktreeKind::Agent, std::string("x")}},
      {"refs/heads/p-y", std::pair{WorktreeKind::Project, std::string("y")}},
      {"refs/heads/a-p-z", std::pair{WorktreeKind::Agent, std::string("p-z")}},
      {"refs/heads/p-a-", std::pair{WorktreeKind::Project, std::string("a-")}},
      {"refs/heads/a-two words", std::pair{WorktreeKind::Agent, std::string("two words")}},
      {"refs/heads/a-", std::nullopt},
      {"refs/heads/p-", std::nullopt},
      {"refs/heads/main", std::nullopt},
      {"refs/heads/A-x", std::nullopt},
      {"refs/remotes/origin/a-x", std::nullopt},
      {"a-x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [branch, parsed] : cases) {
    SCOPED_TRACE(branch);
    EXPECT_EQ(parse_worktree_branch(branch), parsed);
  }
}

// A line counts only if it begins, after leading blanks, with "Removing". The name is then taken
// after the first "worktrees/" and runs up to a colon or any white space, including U+2003. An
// empty name yields nothing. Repeated names are kept, as the final case shows with "n" twice, and
// other lines such as warnings are skipped.
TEST(ParsePruneDryRun, Table) {
  using Names = std::vector<std::string>;
  const std::pair<const char*, Names> cases[] = {
      {"Removing worktrees/a-x: gitdir file points to non-existent location", {"a-x"}},
      {"  Removing worktrees/b: reason  ", {"b"}},
      {"Removing worktrees/c", {"c"}},
      {"Removing worktrees/d e: reason", {"d"}},
      {"Removing worktrees/f\u2003g", {"f"}},
      {"Removing other/worktrees/h: reason", {"h"}},
      {"Removing worktrees/i: see worktrees/j", {"i"}},
      {"Removingworktrees/k", {"k"}},
      {"Removing worktrees/: reason", {}},
      {"Removing worktrees/ x", {}},
      {"Removing nothing: reason", {}},
      {"Would remove worktrees/l: reason", {}},
      {"note: Removing worktrees/m: reason", {}},
      {"", {}},
      {"Removing worktrees/n: one\r\n\r\nwarning: worktrees/o\r\nRemoving worktrees/n: two\r\n",
       {"n", "n"}},
  };
  for (const auto& [text, names] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_prune_dry_run(text), names);
  }
}

// A stand-in git that answers from files and logs every call, one line of arguments each.
class ScriptedGit {
 public:
  // git_ is built from script(), which reads scratch_.path(). This works because scratch_ is
  // declared before git_, and members are initialised in declaration order.
  ScriptedGit(const std::string& listing, const std::string& dry_run, const std::string& cases)
      : git_(script(listing, dry_run, cases)) {}

  // Splits the log on line feeds. A final line without a line feed is still kept, and a trailing
  // line feed adds no empty entry. If no log file was ever written, the result is empty.
  std::vector<std::string> calls() const {
    const auto log = read_file(scratch_.path() / "log");
    std::vector<std::string> lines;
    if (!log) return lines;
    std::string_view rest = *log;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return lines;
  }

 private:
  // `cases` come first, so they may override how the listing and the dry run answer; they
  // find those answers in "$listing" and "$dry_run".
  std::string script(const std::string& listing, const std::string& dry_run,
                     const std::string& cases) const {
    // Writes the two canned answers to files and returns a shell script. The script first appends
    // its argument line to the log, so every invocation is recorded, including ones no pattern
    // matches. The shell's case takes the first matching pattern, so the test's patterns shadow
    // the default ones. The default patterns start with `*'` so they match whatever seed path
    // follows -C.
    const fs::path dir = scratch_.path();
    testing::write_text(dir / "listing", listing);
    testing::write_text(dir / "dry-run", dry_run);
    return "listing='" + (dir / "listing").string() + "'\n" +  //
           "dry_run='" + (dir / "dry-run").string() + "'\n" +  //
           "echo \"$*\" >> '" + (dir / "log").string() + "'\n" + "case \"$*\" in\n" + cases +
           "  *' worktree list --porcelain') cat \"$listing\" ;;\n"
           "  *' worktree prune --dry-run --verbose') cat \"$dry_run\" ;;\n"
           "esac";
  }

  // Must stay declared above git_; see the constructor.
  testing::TempDir scratch_;
  testing::StandInGit git_;
};

// Writing HEAD marks the seed as initialised, as the test without a HEAD shows. seed_dir() is
// resolved after TempHome is set up, so the seed lands inside the temporary home.
fs::path fake_seed() {
  const fs::path seed = seed_dir();
  testing::write_text(seed / "HEAD", "ref: refs/heads/main\n");
  return seed;
}

TEST(TrackedStatus, FollowsTheListingWithStatusThenCommitCount) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_SH);
  testing::TempHome home;
  const std::string seed = fake_seed().string();
  // Only agent and project branches become worktrees. The detached, main and "a-" entries are
  // neither reported nor queried, and the two prunable entries go to the orphans without any git
  // call.
  const std::string listing = "worktree " + seed +
                              "\nbare\n\n"
                              "worktree /wt/dirty\nHEAD 1\nbranch refs/heads/a-dirty\n\n"
                              "worktree /wt/ahead\nbranch refs/heads/p-ahead\n\n"
                              "worktree /wt/one\nbranch refs/heads/a-one\n\n"
                              "worktree /wt/garbled\nbranch refs/heads/a-garbled\n\n"
                              "worktree /wt/failing\nbranch refs/heads/a-failing\n\n"
                              "worktree /wt/detached\nHEAD 1\ndetached\n\n"
                              "worktree /wt/main\nbranch refs/heads/main\n\n"
                              "worktree /wt/nameless\nbranch refs/heads/a-\n\n"
                              "worktree /old1/gone\nbranch refs/heads/a-g1\nprunable gitdir\n\n"
                              "worktree /old2/gone\nbranch refs/heads/a-g2\nprunable\n";
  const std::string dry_run =
      "Removing worktrees/gone: gitdir file points to non-existent location\n"
      "Removing worktrees/gone1: gitdir file points to non-existent location\n"
      "Removing worktrees/lost: gitdir file does not exist\n"
      "Removing worktrees/lost: again\n";
  // The dirty output has three non-empty lines plus one blank line, which reads as dirty(3). Once
  // a worktree is dirty, its commit count is never asked for, as the call log confirms. A count of
  // 5 reads as local(4) and a count of 1 as clean, so one commit is taken as the base. Text that
  // is not a number reads as clean. The failing worktree's rev-list answer is never reached.
  const std::string cases =
      "  '-C /wt/dirty status --porcelain') printf ' M a\\n?? b\\n\\n?? c\\n' ;;\n"
      "  '-C /wt/dirty rev-list --count HEAD') echo 9 ;;\n"
      "  '-C /wt/ahead rev-list --count HEAD') echo 5 ;;\n"
      "  '-C /wt/one rev-list --count HEAD') echo 1 ;;\n"
      "  '-C /wt/garbled rev-list --count HEAD') echo many ;;\n"
      "  '-C /wt/failing status --porcelain') echo ' M x'; exit 1 ;;\n"
      "  '-C /wt/failing rev-list --count HEAD') echo ' 3 ' ;;\n";
  ScriptedGit git(listing, dry_run, cases);

  const TrackedStatus status = tracked_status();

  EXPECT_TRUE(status.initialized);
  EXPECT_FALSE(status.git_missing);
  EXPECT_THAT(
      status.worktrees,
      ElementsAre(
          WorktreeStatus{WorktreeState::clean(), "", "", WorktreeKind::Seed},
          WorktreeStatus{WorktreeState::dirty(3), "dirty", "a-dirty", WorktreeKind::Agent},
          WorktreeStatus{WorktreeState::local(4), "ahead", "p-ahead", WorktreeKind::Project},
          WorktreeStatus{WorktreeState::clean(), "one", "a-one", WorktreeKind::Agent},
          WorktreeStatus{WorktreeState::clean(), "garbled", "a-garbled", WorktreeKind::Agent},
          // A failed status is no clean worktree, whatever the output said.
          WorktreeStatus{WorktreeState::unknown("git: nonzero exit: "), "failing", "a-failing",
                         WorktreeKind::Agent}));
  // Both prunable entries end in "gone"; the dry run adds only names not yet listed.
  EXPECT_THAT(status.orphans, ElementsAre("gone", "gone", "gone1", "lost"));
  // The call order is: probe git with --version, list from the seed, then status before rev-list
  // for each worktree in listing order, and finally the prune dry run from the seed.
  EXPECT_THAT(
      git.calls(),
      ElementsAre("--version", "-C " + seed + " worktree list --porcelain",
                  "-C /wt/dirty status --porcelain", "-C /wt/ahead status --porcelain",
                  "-C /wt/ahead rev-list --count HEAD", "-C /wt/one status --porcelain",
                  "-C /wt/one rev-list --count HEAD", "-C /wt/garbled status --porcelain",
                  "-C /wt/garbled rev-list --count HEAD", "-C /wt/failing status --porcelain",
                  "-C " + seed + " worktree prune --dry-run --verbose"));
}

// The listing and the dry run print valid text but exit with 128, so both read as empty. That
// leaves no seed entry and no orphans. The catch-all pattern makes --version fail too.
TEST(TrackedStatus, FailedCommandsReadAsEmptyOutput) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_SH);
  testing::TempHome home;
  const std::string seed = fake_seed().string();
  // Only a start failure marks git missing: a failing --version still counts as present.
  ScriptedGit git("worktree " + seed + "\nbare\n", "Removing worktrees/x: reason\n",
                  "  *' worktree list --porcelain') cat \"$listing\"; exit 128 ;;\n"
                  "  *' --dry-run --verbose') cat \"$dry_run\"; exit 128 ;;\n"
                  "  *) exit 1 ;;\n");

  const TrackedStatus status = tracked_status();
  // initialized stays true because the HEAD file exists, even though no worktree was read.
  EXPECT_EQ(status, (TrackedStatus{{}, {}, true, false}));
  // Three calls: --version, the listing and the dry run. An empty listing leaves no worktree to
  // query.
  EXPECT_EQ(git.calls().size(), 3u);
}

// With real git and no seed HEAD, the scan creates the tracked directory but no seed, and reports
// nothing else.
TEST(TrackedStatus, SeedWithoutHeadIsNotInitialized) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_GIT);
  testing::TempHome home;
  const TrackedStatus status = tracked_status();
  EXPECT_EQ(status, (TrackedStatus{{}, {}, false, false}));
  EXPECT_TRUE(path_is_directory(home.path() / "veyras" / "tracked"));
  EXPECT_FALSE(path_exists(home.path() / "veyras" / "tracked" / "seed"));
}

// With no git on the path, nothing is created, not even the veyras directory. The git check
// therefore comes before any directory is made.
TEST(TrackedStatus, GitMissingCreatesNoTrackedDirectory) {
  testing::TempHome home;
  testing::NoGitOnPath no_git;
  const TrackedStatus status = tracked_status();
  EXPECT_EQ(status, (TrackedStatus{{}, {}, false, true}));
  EXPECT_FALSE(path_exists(home.path() / "veyras"));
}

TEST(TrackedStatusWithGit, ReportsEveryAgentAndProjectWorktreeAndTheOrphans) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_GIT);
  testing::TempHome home;
  const testing::SeedRepo repo;
  repo.add_worktree("agents/x", "a-x");
  repo.add_worktree("projects/y", "p-y");
  // Two commits plus three untracked files still report as dirty(3), because dirtiness is checked
  // first. The ahead worktree's four commits report as local(4).
  const fs::path busy = repo.add_worktree("agents/busy", "a-busy");
  repo.commit(busy, 2);
  repo.add_untracked_files(busy, 3);
  const fs::path ahead = repo.add_worktree("agents/ahead", "a-ahead");
  repo.commit(ahead, 4);
  repo.add_detached_worktree("detached");
  repo.add_worktree("other", "feature");
  // Deleting the directories leaves their administration entries behind, so git marks both as
  // prunable.
  repo.delete_worktree_directory(repo.add_worktree("old1/gone", "a-gone1"));
  repo.delete_worktree_directory(repo.add_worktree("old2/gone", "a-gone2"));

  const TrackedStatus status = tracked_status();

  EXPECT_TRUE(status.initialized);
  EXPECT_FALSE(status.git_missing);
  // Asserted first, so front() is never called on an empty vector.
  ASSERT_FALSE(status.worktrees.empty());
  EXPECT_EQ(status.worktrees.front(),
            (WorktreeStatus{WorktreeState::clean(), "", "", WorktreeKind::Seed}));
  // git lists linked worktrees in the order it reads its administration directory.
  EXPECT_THAT(
      std::vector(status.worktrees.begin() + 1, status.worktrees.end()),
      UnorderedElementsAre(
          WorktreeStatus{WorktreeState::clean(), "x", "a-x", WorktreeKind::Agent},
          WorktreeStatus{WorktreeState::clean(), "y", "p-y", WorktreeKind::Project},
          WorktreeStatus{WorktreeState::dirty(3), "busy", "a-busy", WorktreeKind::Agent},
          WorktreeStatus{WorktreeState::local(4), "ahead", "a-ahead", WorktreeKind::Agent}));
  // Both prunable worktrees end in "gone"; their administration entries are "gone" and
  // "gone1", and the dry run (which git reports on standard error) adds "gone1" once.
  EXPECT_THAT(status.orphans, ElementsAre("gone", "gone", "gone1"));
}

// A worktree whose fsmonitor helper hangs (and starts a process of its own that holds
// git's output open): the scan ends in bounded time, and that worktree is unknown, not clean.
TEST(TrackedStatusWithGit, HangingFsmonitorHelperIsEndedAndNotReportedClean) {
  MERL_SKIP_ON_WINDOWS(MERL_NEEDS_GIT);
  testing::TempHome home;
  const testing::SeedRepo repo;
  const fs::path stuck = repo.add_worktree("agents/stuck", "a-stuck");
  const fs::path helper = home.path() / "fsmonitor-helper";
  const fs::path pids = home.path() / "helper-pids";
  // The helper records its own pid and the pid of a background sleep. It then sleeps itself, so
  // two processes outlive a git that waits on them.
  testing::write_text(helper, "#!/bin/sh\necho $$ >> '" + pids.string() +
                                  "'\nsleep 30 &\necho $! >> '" + pids.string() + "'\nsleep 30\n");
  // Makes the helper executable so git can run it as the fsmonitor.
  fs::permissions(helper, fs::perms::owner_all);
  // Set only in this worktree, so only this worktree's status call runs the helper.
  testing::git({"-C", stuck.string(), "config", "core.fsmonitor", helper.string()});

  const auto started = std::chrono::steady_clock::now();
  const TrackedStatus status = tracked_status();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Ten seconds is well below the helpers' 30-second sleeps. The scan must therefore time out
  // rather than wait for the background sleep that holds the output open.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_THAT(status.worktrees, Contains(WorktreeStatus{WorktreeState::unknown("git: timed out"),
                                                        "stuck", "a-stuck", WorktreeKind::Agent}));
  // The helper and the process it started were ended with git.
  std::ifstream in(pids);
  std::uint32_t pid = 0;
  int seen = 0;
  while (in >> pid) {
    ++seen;
    // Gives each process up to 100 polls 20 ms apart, about two seconds in all, to disappear.
    for (int i = 0; i < 100 && pid_running(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(pid_running(pid)) << pid;
  }
  // Without this check, an empty pid file would let the loop above pass without testing anything.
  EXPECT_GE(seen, 2);
}

}  // namespace
}  // namespace merl
