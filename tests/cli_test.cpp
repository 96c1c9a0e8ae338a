// The front end as a person meets it, through the real binary: help for the program and for
// each command, the answer to a mistyped command, colour in text output only on a terminal,
// and the bash completion, which must know every command and option that the help shows.
// Also its contract for standard streams: one that cannot be written or read turns the
// answer into a failure (exit 1) and nothing happens after it, and failure texts stay on one
// line whatever the ids hold.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/git_repo.hpp"
#include "support/merl_cli.hpp"
#include "support/temp_home.hpp"

#ifndef MERL_SOURCE_DIR
#error "MERL_SOURCE_DIR must name the source tree"
#endif

namespace merl::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kEscape = "\x1b[";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The commands and their options as `merl --help-all` lists them: each command's usage line
// "merl NAME [...]:" followed by its option lines "  --option ...".
std::map<std::string, std::set<std::string>> commands_in_help() {
  const MerlRun run = run_merl({"--help-all"});
  EXPECT_EQ(run.exit_code, 0);
  std::map<std::string, std::set<std::string>> commands;
  std::string current;
  for (const std::string& line : lines_of(run.out)) {
    if (line.starts_with("merl ") && line.ends_with(":")) {
      current = line.substr(5, line.find(' ', 5) - 5);
      commands[current];
    } else if (!current.empty() && line.starts_with("  --")) {
      commands[current].insert(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return commands;
}

TEST(Help, EveryCommandHasHelpWithEachOptionOnOneLineAndAnExample) {
  const auto commands = commands_in_help();
  ASSERT_GE(commands.size(), 5u);
  const MerlRun top = run_merl({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_NE(top.out.find("Examples:\n  merl "), std::string::npos) << top.out;
  for (const auto& [command, options] : commands) {
    SCOPED_TRACE(command);
    EXPECT_NE(top.out.find("\n  " + command + " "), std::string::npos);
    const MerlRun help = run_merl({command, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Usage: merl " + command), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Example:\n  "), std::string::npos) << help.out;
    for (const std::string& option : options) {
      // The option's line holds its description too.
      const auto at = help.out.find("\n  " + option);
      ASSERT_NE(at, std::string::npos) << option;
      const std::string line = help.out.substr(at + 1, help.out.find('\n', at + 1) - at - 1);
      EXPECT_NE(line.find_first_not_of(' ', line.find("  ", 2)), std::string::npos) << line;
    }
  }
}

TEST(Help, AMistypedCommandIsAUsageErrorNamingTheClosestCommand) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"sedn", "bob", "hi"}, "'sedn' is not a merl command; did you mean 'send'?"},
      {{"lst"}, "'lst' is not a merl command; did you mean 'list'?"},
      {{"--format", "text", "doc"}, "'doc' is not a merl command; did you mean 'doctor'?"},
      {{"--format=json", "int"}, "'int' is not a merl command; did you mean 'init'?"},
      {{"xyzzy"}, "'xyzzy' is not a merl command"},
  };
  const TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const MerlRun run = run_merl(c.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message + "\nRun with --help for usage.\n");
  }
  // Nothing was acted on: the home stays empty.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// A home with one online perch, so that list has a row to colour.
class TextOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    make_layout(home_.path());
    write_text(home_.make_perch("bob") / "ready", "");  // online: ready, no process recorded
  }
  // merl with standard output on a terminal, through script(1), with `environment` added.
  MerlRun on_terminal(const std::string& command, const std::string& environment) {
    return run_program(
        "/usr/bin/script",
        {"-qec", environment + " " + std::string(MERL_BINARY) + " " + command, "/dev/null"});
  }
  TempHome home_;
};

TEST_F(TextOutput, IsColouredOnATerminalOnlyAndNeverWhenPipedOrWithNoColor) {
  for (const std::string command : {"doctor --format text", "list --format text"}) {
    SCOPED_TRACE(command);
    const MerlRun piped = run_program("/bin/sh", {"-c", std::string(MERL_BINARY) + " " + command});
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(piped.out.find(kEscape), std::string::npos) << piped.out;

    const MerlRun terminal = on_terminal(command, "env -u NO_COLOR TERM=xterm");
    EXPECT_EQ(terminal.exit_code, 0) << terminal.err;
    EXPECT_NE(terminal.out.find(kEscape), std::string::npos) << terminal.out;

    for (const char* environment : {"NO_COLOR=1 TERM=xterm", "env -u NO_COLOR TERM=dumb"}) {
      const MerlRun plain = on_terminal(command, environment);
      EXPECT_EQ(plain.exit_code, 0);
      EXPECT_EQ(plain.out.find(kEscape), std::string::npos) << environment << plain.out;
    }
  }
  // JSON stays plain on a terminal too.
  const MerlRun json_run = on_terminal("list", "env -u NO_COLOR TERM=xterm");
  EXPECT_EQ(json_run.out.find(kEscape), std::string::npos) << json_run.out;
}

// ---- bash completion --------------------------------------------------------------------

const std::string kCompletion = std::string(MERL_SOURCE_DIR) + "/packaging/merl.bash";

// The completion's replies for the words typed so far (the last one being completed), in
// a bash with `environment` (NAME=value words) and nothing else of this process's home.
std::set<std::string> complete(const std::vector<std::string>& words,
                               const std::vector<std::string>& environment = {}) {
  std::vector<std::string> args = {"-i", "PATH=/usr/bin:/bin"};
  args.insert(args.end(), environment.begin(), environment.end());
  args.insert(args.end(), {"/bin/bash", "--norc", "-c",
                           "source \"$1\"; shift; COMP_WORDS=(\"$@\"); "
                           "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _merl; "
                           "printf '%s\\n' \"${COMPREPLY[@]}\"",
                           "bash", kCompletion});
  args.insert(args.end(), words.begin(), words.end());
  const MerlRun run = run_program("/usr/bin/env", args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::set<std::string> replies;
  for (const auto& line : lines_of(run.out)) {
    if (!line.empty()) replies.insert(line);
  }
  return replies;
}

TEST(Completion, KnowsEveryCommandAndOptionThatTheHelpShows) {
  const auto commands = commands_in_help();
  std::set<std::string> names;
  for (const auto& [command, options] : commands) {
    SCOPED_TRACE(command);
    names.insert(command);
    std::set<std::string> expected = options;
    expected.insert("--help");
    EXPECT_EQ(complete({"merl", command, "--"}), expected);
  }
  EXPECT_EQ(complete({"merl", ""}), names);
  EXPECT_EQ(complete({"merl", "--"}),
            (std::set<std::string>{"--help", "--help-all", "--version", "--format"}));
}

TEST(Completion, CompletesFormatValuesInEveryWayTheyAreWritten) {
  const std::set<std::string> both = {"json", "text"};
  EXPECT_EQ(complete({"merl", "--format", ""}), both);
  EXPECT_EQ(complete({"merl", "list", "--format", "t"}), std::set<std::string>{"text"});
  EXPECT_EQ(complete({"merl", "list", "--format", "=", ""}), both);
  EXPECT_EQ(complete({"merl", "list", "--format=j"}), std::set<std::string>{"--format=json"});
  // A value is no command: after "--format text" the commands are offered.
  EXPECT_EQ(complete({"merl", "--format", "text", "d"}), std::set<std::string>{"doctor"});
}

// Perch ids come from the home that merl itself uses under the same environment: merl init
// names it, and the completion must list the perches there.
TEST(Completion, OffersPerchIdsFromTheHomeThatMerlFinds) {
  const TempDir dir;
  const fs::path t = dir.path();
  const std::vector<std::vector<std::string>> environments = {
      {"ZUND_HOME=" + (t / "zund-home").string(), "HOME=" + (t / "h").string()},
      {"XDG_DATA_HOME=" + (t / "xdg").string(), "HOME=" + (t / "h").string()},
      {"XDG_DATA_HOME=relative", "HOME=" + (t / "h2").string()},
      {"ZUND_HOME=", "HOME=" + (t / "h3").string()},
      {"LOCALAPPDATA=" + (t / "local").string(), "HOME=" + (t / "h").string()},
  };
  for (const auto& environment : environments) {
    SCOPED_TRACE(environment.front());
    std::vector<std::string> args = {"-i", "PATH=/usr/bin:/bin"};
    args.insert(args.end(), environment.begin(), environment.end());
    args.insert(args.end(), {MERL_BINARY, "init"});
    const MerlRun init = run_program("/usr/bin/env", args);
    ASSERT_TRUE(answered(init));
    const fs::path home = init.json()["home"].get<std::string>();
    fs::create_directories(home / "merlery" / "alice");
    fs::create_directories(home / "merlery" / "bob");
    write_text(home / "merlery" / "a-file", "");

    for (const std::string command : {"send", "stop"}) {
      EXPECT_EQ(complete({"merl", command, ""}, environment),
                (std::set<std::string>{"alice", "bob"}));
    }
    EXPECT_EQ(complete({"merl", "send", "--from", "a"}, environment),
              std::set<std::string>{"alice"});
    // Only the first argument is a perch id: send's body and list get none.
    EXPECT_EQ(complete({"merl", "send", "bob", ""}, environment), std::set<std::string>{});
    EXPECT_EQ(complete({"merl", "list", ""}, environment), std::set<std::string>{});
    fs::remove_all(home / "merlery");
  }
}

// Runs merl through the shell, so that `redirect` can point a standard stream at a device
// or a directory.
MerlRun run_redirected(const std::vector<std::string>& args, const std::string& redirect) {
  std::string script = "exec \"$0\"";
  for (std::size_t i = 1; i <= args.size(); ++i) script += " \"$" + std::to_string(i) + "\"";
  script += " " + redirect;
  std::vector<std::string> full = {"-c", script, MERL_BINARY};
  full.insert(full.end(), args.begin(), args.end());
  return run_program("/bin/sh", full);
}

TEST(Cli, UnwritableStandardStreamIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempHome home;
  NoGitOnPath no_git;
  struct Case {
    std::vector<std::string> args;
    std::string redirect;
  };
  for (const Case& c : {
           Case{{"list"}, ">/dev/full"}, Case{{"list", "--format", "text"}, ">/dev/full"},
           Case{{"doctor"}, ">/dev/full"},
           Case{{"stop"}, "2>/dev/full"},  // the failure text itself cannot be written
           Case{{"--help"}, ">/dev/full"},
           Case{{"send", "x", ""}, ">/dev/full"},  // no perch: the answer is lost
       }) {
    const MerlRun run = run_redirected(c.args, c.redirect);
    EXPECT_EQ(run.exit_code, 1) << c.args[0] << " " << c.redirect << ": " << run.err;
  }
}

// The message is queued, but the answer cannot be written: exit 1, and the queued message
// stays queued once (nothing is retried or undone after the failed write).
TEST(Cli, SendWhoseAnswerCannotBeWrittenStillQueuedOnce) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempHome home;
  const fs::path perch = home.make_perch("bob");
  const MerlRun run = run_redirected({"send", "bob", "hello"}, ">/dev/full");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(spool_bodies(perch), std::vector<std::string>{"hello"});
}

TEST(Cli, UnreadableStandardInputIsAFailure) {
  TempHome home;
  const fs::path perch = home.make_perch("bob");
  // A directory as standard input: reading it fails, which is no empty message.
  const MerlRun from_dir =
      run_program("/bin/sh", {"-c", "exec \"$0\" send bob - <\"$1\"", MERL_BINARY, perch.string()});
  EXPECT_EQ(from_dir.exit_code, 1) << from_dir.out << from_dir.err;
  EXPECT_EQ(from_dir.out, "");
  EXPECT_EQ(from_dir.err, "cannot read the message from standard input\n");
  EXPECT_FALSE(fs::exists(perch / "spool.db"));
}

TEST(Cli, FailureTextsQuoteIdsOnOneLine) {
  TempHome home;
  const MerlRun run = run_merl({"stop", "a/\nb\x1b[2J\r"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "invalid perch id: \"a/\\nb\\u001b[2J\\r\"\n");
}

}  // namespace
}  // namespace merl::testing

#endif  // _WIN32
