// The child-process service on Windows with real children (merl_test_child.exe beside this
// test): command lines that bring every argument across unchanged, both output pipes
// drained together, input written while output is read, the null device as standard input,
// pipe ends that no other child inherits, and the process handle that keeps an id reserved.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/child.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"
#include "windows/test_child.hpp"

namespace merl {
namespace {

using namespace std::chrono_literals;
using testing::child_program;
using testing::ChildMode;

ChildExit run(const std::vector<std::string>& args, std::optional<std::string> input = {}) {
  auto child = Child::start(child_program(), args, std::move(input));
  if (!child) throw std::system_error(child.error());
  auto exit = child->wait();
  if (!exit) throw std::system_error(exit.error());
  return std::move(*exit);
}

TEST(Child, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> args = {
      "plain",     "a b",
      "",          "q\"uote",
      "\"",        "back\\",
      "two\\\\",   "back\\\"quote",
      "tab\there", "line\nfeed",
      "%PATH%",    "*",
      "^&|<>",     "\xc3\xbcn\xc3\xaf \xe2\x82\xac \xf0\x9f\x90\xa6"};
  std::string expected;
  for (const std::string& arg : args) expected += arg + "|";
  const ChildExit exit = run(args);
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_EQ(exit.out, expected);
}

TEST(Child, DrainsBothPipesTogetherAndReportsTheExitCode) {
  ChildMode mode("flood");
  const ChildExit exit = run({});
  EXPECT_EQ(exit.exit_code, 3);
  EXPECT_FALSE(exit.success());
  EXPECT_EQ(exit.err, std::string(1000000, 'e'));
  EXPECT_EQ(exit.out, std::string(1000000, 'o'));
}

TEST(Child, WritesInputWhileReadingOutput) {
  std::string input;
  for (int i = 0; input.size() < 2000000; ++i) input += std::to_string(i) + "\n";
  const ChildExit exit = run({}, input);
  EXPECT_TRUE(exit.success());
  EXPECT_EQ(exit.out, input);
}

TEST(Child, InputForAChildThatDoesNotReadIsDropped) {
  ChildMode mode("blanks");
  const ChildExit exit = run({}, std::string(4000000, 'x'));
  EXPECT_TRUE(exit.success());
  EXPECT_EQ(exit.out, "\n value \r\n\n");
}

TEST(Child, StandardInputIsTheNullDeviceWithoutInput) {
  ChildMode mode("stdin");
  EXPECT_EQ(run({}).out, "char");
  EXPECT_EQ(run({}, "some input").out, "pipe");
  mode.set("echo");
  EXPECT_EQ(run({}).out, "");  // the null device reads as empty
}

TEST(Child, MissingOrUnpassableProgramFailsToStart) {
  auto missing = Child::start("merl-test-no-such-program", {}, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  for (const std::string& program : {std::string("a\"b"), std::string()}) {
    auto refused = Child::start(program, {}, std::nullopt);
    ASSERT_FALSE(refused.has_value()) << program;
    EXPECT_EQ(refused.error(), std::errc::invalid_argument);
  }
}

TEST(Child, ArgumentWithNulIsRefused) {
  auto child = Child::start(child_program(), {std::string("a\0b", 3)}, std::nullopt);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::errc::invalid_argument);
}

// A child started while another one is still running must not inherit that one's pipe
// ends: holding them, it would keep the first child's input and output open.
TEST(Child, PipeEndsDoNotLeakIntoOtherChildren) {
  auto first = Child::start(child_program(), {"first"}, std::string("held open"));
  ASSERT_TRUE(first.has_value());
  ChildMode mode("sleep");
  auto sleeper = Child::start(child_program(), {}, std::nullopt);
  ASSERT_TRUE(sleeper.has_value());

  const auto started = std::chrono::steady_clock::now();
  const auto exit = first->wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->out, "first|held open");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the sleeper's 30 s
}

TEST(Child, TerminatedChildExitsWithCodeOne) {
  ChildMode mode("sleep");
  auto child = Child::start(child_program(), {}, std::nullopt);
  ASSERT_TRUE(child.has_value());
  terminate_pid(child->pid());
  const auto exit = child->wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->exit_code, 1);
}

TEST(Child, DestroyingAnUnwaitedChildEndsIt) {
  ChildMode mode("sleep");
  std::uint32_t pid = 0;
  {
    auto child = Child::start(child_program(), {}, std::nullopt);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    ASSERT_TRUE(pid_running(pid));
  }
  EXPECT_TRUE(testing::await_not_running(pid));
}

// A time limit ends the child with the process it started (through the child's job), and
// the pipes that process held are no longer waited for. What arrived before the limit stays.
TEST(Child, TimeLimitEndsTheChildWithWhatItStarted) {
  ChildMode mode("tree");
  auto child = Child::start(child_program(), {}, std::nullopt);
  ASSERT_TRUE(child.has_value());
  const auto started = std::chrono::steady_clock::now();
  const auto exit = child->wait(1000ms);
  ASSERT_TRUE(exit.has_value()) << exit.error().message();
  EXPECT_TRUE(exit->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the sleepers' 30 s
  // The pid and the sleeper's "partial", in either order.
  std::string grandchild;
  for (const char c : exit->out) {
    if (c >= '0' && c <= '9') grandchild += c;
  }
  ASSERT_FALSE(grandchild.empty()) << exit->out;
  EXPECT_TRUE(testing::await_not_running(static_cast<std::uint32_t>(std::stoul(grandchild))));
}

// A waited child stays open until the Child goes: its id cannot be handed to another
// process, since the open handle keeps the ended process's object, which can still be
// opened; it does not count as running.
TEST(Child, PidStaysReservedUntilDestruction) {
  std::uint32_t pid = 0;
  {
    auto child = Child::start(child_program(), {}, std::nullopt);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->wait().has_value());
    pid = child->pid();
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    EXPECT_NE(process, nullptr);
    if (process != nullptr) ::CloseHandle(process);
    EXPECT_FALSE(pid_running(pid));
  }
  EXPECT_TRUE(testing::await_not_running(pid));
}

}  // namespace
}  // namespace merl
