// The child-process service with real children: both output pipes drained together, input
// written while output is read, SIGPIPE kept away from the caller, the null device as
// standard input, pipe ends that do not leak into other children, and clean-up on
// destruction.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/child.hpp"
#include "platform/process.hpp"

namespace merl {
namespace {

ChildExit run(std::string_view program, const std::vector<std::string>& args,
              std::optional<std::string> input = std::nullopt) {
  auto child = Child::start(program, args, std::move(input));
  if (!child) throw std::system_error(child.error());
  auto exit = child->wait();
  if (!exit) throw std::system_error(exit.error());
  return std::move(*exit);
}

TEST(Child, DrainsBothPipesTogetherAndReportsTheExitCode) {
  // Far more than a pipe holds, on standard error first: reading the streams one after the
  // other would leave the child blocked on a full pipe.
  const ChildExit exit = run("sh", {"-c",
                                    "head -c 1000000 /dev/zero | tr '\\0' e >&2;"
                                    "head -c 1000000 /dev/zero | tr '\\0' o; exit 3"});
  EXPECT_EQ(exit.exit_code, 3);
  EXPECT_FALSE(exit.success());
  EXPECT_EQ(exit.err, std::string(1000000, 'e'));
  EXPECT_EQ(exit.out, std::string(1000000, 'o'));
}

TEST(Child, WritesInputWhileReadingOutput) {
  // cat echoes as it reads: writing all input before reading would fill both pipes.
  std::string input;
  for (int i = 0; input.size() < 2000000; ++i) input += std::to_string(i) + "\n";
  const ChildExit exit = run("cat", {}, input);
  EXPECT_TRUE(exit.success());
  EXPECT_EQ(exit.out, input);
}

TEST(Child, InputForAChildThatDoesNotReadRaisesNoSigpipe) {
  const ChildExit exit = run("true", {}, std::string(4000000, 'x'));
  EXPECT_TRUE(exit.success());

  // Still alive, with no SIGPIPE left pending and the signal mask as it was.
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

TEST(Child, StandardInputIsTheNullDeviceWithoutInput) {
  EXPECT_EQ(run("readlink", {"/proc/self/fd/0"}).out, "/dev/null\n");
  EXPECT_EQ(run("cat", {}).out, "");
}

TEST(Child, ArgumentsReachTheProgramUnchanged) {
  const ChildExit exit = run("printf", {"%s|", "a b", "$HOME", "*", "'q'", ""});
  EXPECT_EQ(exit.out, "a b|$HOME|*|'q'||");
}

TEST(Child, MissingProgramFailsToStart) {
  auto child = Child::start("merl-test-no-such-program", {}, std::nullopt);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(Child, ArgumentWithNulIsRefused) {
  auto child = Child::start("true", {std::string("a\0b", 3)}, std::nullopt);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::errc::invalid_argument);
}

TEST(Child, ChildEndedBySignalHasNoExitCode) {
  const ChildExit exit = run("sh", {"-c", "kill -9 $$"});
  EXPECT_FALSE(exit.exit_code.has_value());
  EXPECT_FALSE(exit.success());
}

// The pipe ends this process holds for one child must not be inherited by the next one.
TEST(Child, PipeEndsDoNotLeakIntoOtherChildren) {
  const auto pipes_above_standard_streams = [] {
    const std::string listing = run("ls", {"-l", "/proc/self/fd"}).out;
    int count = 0;
    std::size_t from = 0;
    while ((from = listing.find("pipe:", from)) != std::string::npos) {
      ++count;
      from += 5;
    }
    return count - 2;  // its own standard output and error
  };
  const int baseline = pipes_above_standard_streams();

  auto busy = Child::start("cat", {}, std::string("held open"));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(pipes_above_standard_streams(), baseline);
  ASSERT_TRUE(busy->wait().has_value());
}

TEST(Child, DestroyingAnUnwaitedChildEndsAndCollectsIt) {
  std::uint32_t pid = 0;
  {
    auto child = Child::start("sleep", {"30"}, std::nullopt);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    ASSERT_TRUE(pid_running(pid));
  }
  EXPECT_FALSE(pid_running(pid));
}

TEST(Child, PidStaysReservedUntilDestruction) {
  auto child = Child::start("true", {}, std::nullopt);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait().has_value());
  // Exited but not yet collected: the id cannot have been handed to another process.
  EXPECT_EQ(::kill(static_cast<pid_t>(child->pid()), 0), 0);
}

// A time limit ends the child and what it started, and stops waiting for pipes: here a
// background process of the child's holds both output pipes open, and the child itself
// sleeps on. What arrived before the limit is kept.
TEST(Child, TimeLimitEndsTheChildWithWhatItStarted) {
  auto child = Child::start("sh", {"-c", "sleep 30 & echo $!; sleep 30"}, std::nullopt);
  ASSERT_TRUE(child.has_value());
  const auto started = std::chrono::steady_clock::now();
  auto exit = child->wait(std::chrono::milliseconds(300));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(exit.has_value()) << exit.error().message();
  EXPECT_TRUE(exit->timed_out);
  EXPECT_FALSE(exit->exit_code.has_value());
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  const std::uint32_t background = static_cast<std::uint32_t>(std::stoul(exit->out));
  for (int i = 0; i < 100 && pid_running(background); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(pid_running(background));
}

// A child that closes its output and runs on meets the limit all the same; one that ends
// in time is not marked.
TEST(Child, TimeLimitAlsoCoversAChildWithoutPipes) {
  auto silent = Child::start("sh", {"-c", "exec >/dev/null 2>&1; sleep 30"}, std::nullopt);
  ASSERT_TRUE(silent.has_value());
  const auto exit = silent->wait(std::chrono::milliseconds(300));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->timed_out);

  auto quick = Child::start("sh", {"-c", "echo done"}, std::nullopt);
  ASSERT_TRUE(quick.has_value());
  const auto done = quick->wait(std::chrono::seconds(30));
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->timed_out);
  EXPECT_EQ(done->out, "done\n");
  EXPECT_EQ(done->exit_code, 0);
}

}  // namespace
}  // namespace merl
