// The receiving side through the real front end: `merl listen` against `merl send`
// processes and raw connections, with its record, registry row, `ready` and spool as they lie
// on disk; `merl inbox`; `merl whoami`; and connections from another account.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "platform/process.hpp"
#include "platform/tcp.hpp"
#include "support/listener.hpp"
#include "support/merl_cli.hpp"
#include "support/perch.hpp"
#include "support/temp_home.hpp"
#include "support/windows_skip.hpp"

namespace merl::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

#ifdef _WIN32
constexpr auto kStartLimit = 60s;  // a process under Wine takes a while to start
#else
constexpr auto kStartLimit = 15s;
#endif

// One `merl listen` process. A thread of its own starts it and waits for it, so that the
// test goes on meanwhile; every listener in these tests also ends by itself (--count or
// --idle), so joining never hangs.
class ListenProcess {
 public:
  explicit ListenProcess(std::vector<std::string> args)
      : ListenProcess(merl_program(), with_listen(std::move(args))) {}
  // Any program that becomes the listener itself (a shell that execs it, for one).
  ListenProcess(std::string program, std::vector<std::string> args) {
    thread_ = std::thread([this, program, args] {
      auto child = Child::start(program, args, std::nullopt);
      {
        std::lock_guard lock(mutex_);
        if (child) pid_ = child->pid();
        started_ = true;
      }
      changed_.notify_all();
      if (!child) return;
      auto exit = child->wait();
      std::lock_guard lock(mutex_);
      if (exit) {
        run_.exit_code = exit->exit_code.value_or(-1);
        run_.out = std::move(exit->out);
        run_.err = std::move(exit->err);
      }
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  ~ListenProcess() {
    if (thread_.joinable()) thread_.join();
  }

  std::uint32_t pid() const { return pid_; }

  // Waits for the process to end; what it left.
  MerlRun finish() {
    if (thread_.joinable()) thread_.join();
    return run_;
  }

 private:
  static std::vector<std::string> with_listen(std::vector<std::string> args) {
    args.insert(args.begin(), "listen");
    return args;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::uint32_t pid_ = 0;
  MerlRun run_;
  std::thread thread_;
};

// The registry row of `id` as "address|pid|started"; none when there is none.
std::optional<std::string> registry_row(const TempHome& home, const std::string& id) {
  const auto rows = query_rows(home.merlery() / ".registry",
                               "SELECT address, pid, started FROM agents WHERE id = '" + id + "'");
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

// Waits until `listener` has created `ready` and its registry row; its address then.
std::string await_listening(const TempHome& home, const std::string& id,
                            const ListenProcess& listener) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(home.merlery() / id / "ready")) {
      if (const auto row = registry_row(home, id)) {
        const std::string pid = "|" + std::to_string(listener.pid()) + "|";
        if (row->find(pid) != std::string::npos) return row->substr(0, row->find('|'));
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "merl listen " << id << " did not become ready";
  return {};
}

// Waits as await_listening does, then connects to the listener; none when either fails.
std::optional<TcpStream> connect_when_listening(const TempHome& home, const std::string& id,
                                                const ListenProcess& listener) {
  const std::string text = await_listening(home, id, listener);
  const auto address = parse_socket_address(text);
  if (!address) {
    ADD_FAILURE() << "not an address: " << text;
    return std::nullopt;
  }
  auto stream = connect_tcp(*address, 2s);
  if (!stream) {
    ADD_FAILURE() << "connect to " << text << ": " << stream.error().message();
    return std::nullopt;
  }
  return std::move(*stream);
}

// Standard output as JSON lines.
std::vector<json> lines_of(const std::string& out) {
  std::vector<json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << out.substr(start);
      break;
    }
    lines.push_back(json::parse(out.substr(start, end - start), nullptr, false));
    start = end + 1;
  }
  return lines;
}

json tcp_line(const std::string& from, const std::string& body) {
  return json{{"from", from}, {"body", body}, {"via", "tcp"}};
}

std::int64_t pending_in(const TempHome& home, const std::string& id) {
  return pending_count(id, home.merlery()).value_or(-1);
}

// A perch that exists but is offline: `send` queues for it.
void make_offline_perch(const TempHome& home, const std::string& id) {
  write_text(home.make_perch(id) / "info.json", info_json("listener", "0"));
}

TEST(Listen, SpoolFirstThenTcpThenTidyUp) {
  TempHome home;
  make_offline_perch(home, "alice");
  ASSERT_EQ(run_merl({"send", "alice", "while away", "--from", "bob"}).json()["status"], "queued");
  ASSERT_TRUE(fs::exists(home.merlery() / "alice" / ".has-messages"));

  ListenProcess listener({"alice", "--count", "2", "--idle", "30", "--state", "glim"});
  const std::string address = await_listening(home, "alice", listener);
  ASSERT_TRUE(parse_socket_address(address)) << address;
  const fs::path perch = home.merlery() / "alice";
  const auto record = read_info_json(perch);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->merl_id, "alice");
  EXPECT_EQ(record->mode, "listen");
  EXPECT_EQ(std::get<std::uint32_t>(record->pid), listener.pid());
  EXPECT_EQ(record->state, PerchState::Glim);
  EXPECT_EQ(record->session_id.size(), 32u);
  EXPECT_TRUE(record->parent_pid);
  EXPECT_EQ(run_merl({"list"}).json()["online"][0]["id"], "alice");

  const MerlRun sent = run_merl({"send", "alice", "hello\nthere", "--from", "bob"});
  EXPECT_EQ(sent.json()["status"], "sent");
  const MerlRun run = listener.finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0]["from"], "bob");
  EXPECT_EQ(lines[0]["body"], "while away");
  EXPECT_EQ(lines[0]["via"], "spool");
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_TRUE(lines[0]["created_at"].is_number_integer());
  EXPECT_EQ(lines[1], tcp_line("bob", "hello\nthere"));

  // Ended in order: ready and the row are gone; the record and the spool stay.
  EXPECT_FALSE(fs::exists(perch / "ready"));
  EXPECT_FALSE(fs::exists(perch / ".has-messages"));
  EXPECT_FALSE(registry_row(home, "alice"));
  EXPECT_TRUE(read_info_json(perch));
  EXPECT_EQ(pending_in(home, "alice"), 0);
  const json listed = run_merl({"list"}).json();
  EXPECT_EQ(listed["offline"][0]["id"], "alice");
  EXPECT_EQ(listed["offline"][0]["pending"], 0);
}

TEST(Listen, PicksUpWhatLandsInTheSpoolMeanwhile) {
  TempHome home;
  ListenProcess listener({"alice", "--count", "1", "--idle", "30", "--format", "text"});
  await_listening(home, "alice", listener);
  ASSERT_TRUE(enqueue_message("alice", "", "line one\nline two", home.merlery()));
  const MerlRun run = listener.finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Text: the time, the sender and the body with its line feeds shown as \n.
  EXPECT_TRUE(run.out.ends_with("Z (no sender): line one\\nline two\n")) << run.out;
  EXPECT_EQ(pending_in(home, "alice"), 0);
}

TEST(Listen, FramesOnOneConnection) {
  TempHome home;
  ListenProcess listener({"alice", "--count", "4", "--idle", "30"});
  {
    auto stream = connect_when_listening(home, "alice", listener);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(write_message(*stream, "bob", "first", 2s));
    ASSERT_TRUE(write_message(*stream, "", "no sender", 2s));
    // Bytes that are not UTF-8, and a header line with no body after it.
    const std::string raw = "__REPLY_TO__:c\xff\nbad \xc3 byte\n";
    const auto header = frame_header(raw.size());
    ASSERT_TRUE(stream->write_all(std::string(header->data(), 4) + raw, 2s));
    const std::string bare = "__REPLY_TO__:dan";
    ASSERT_TRUE(stream->write_all(std::string(frame_header(bare.size())->data(), 4) + bare, 2s));
    // A frame that stops half-way: nothing of it is shown.
    ASSERT_TRUE(stream->write_all(std::string("\0\0\0\x20half", 8), 2s));
    // As a sender does: the connection stays open until the listener has taken it in.
    EXPECT_TRUE(stream->finish(10s));
  }
  const MerlRun run = listener.finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], tcp_line("bob", "first"));
  EXPECT_EQ(lines[1], tcp_line("", "no sender"));
  EXPECT_EQ(lines[2], tcp_line("c\xEF\xBF\xBD", "bad \xEF\xBF\xBD byte"));
  EXPECT_EQ(lines[3], tcp_line("dan", ""));
}

TEST(Listen, FourSendersAHundredMessagesEachArriveOnce) {
#ifdef _WIN32
  constexpr int kPerSender = 10;  // each process start under Wine takes a long while
#else
  constexpr int kPerSender = 100;
#endif
  constexpr int kSenders = 4;
  TempHome home;
  ListenProcess listener(
      {"alice", "--count", std::to_string(kSenders * kPerSender), "--idle", "60"});
  await_listening(home, "alice", listener);
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, &failures] {
      for (int i = 0; i < kPerSender; ++i) {
        const MerlRun run =
            run_merl({"send", "alice", std::to_string(i), "--from", "s" + std::to_string(s)});
        if (run.exit_code != 0) ++failures;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(failures, 0);
  const MerlRun run = listener.finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, int> seen;
  for (const json& line : lines_of(run.out)) {
    seen[line["from"].get<std::string>() + "/" + line["body"].get<std::string>()]++;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kPerSender));
  for (const auto& [message, times] : seen) EXPECT_EQ(times, 1) << message;
  EXPECT_EQ(pending_in(home, "alice"), 0);
}

TEST(Listen, StalledConnectionDelaysNobodyAndIsDropped) {
  TempHome home;
  ListenProcess listener({"alice", "--count", "1", "--idle", "60"});
  auto stalled = connect_when_listening(home, "alice", listener);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->write_all(std::string("\0\0", 2), 2s));  // half a length field, then nothing
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_merl({"send", "alice", "quick", "--from", "bob"}).json()["status"], "sent");
  const MerlRun run = listener.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(lines_of(run.out), std::vector<json>{tcp_line("bob", "quick")});
}

// Peers that never finish their frame, or announce one past the limit, hold up no one: both
// senders' messages arrive at once, and the oversized frame's connection is reset, so that
// its sender does not take it as delivered.
TEST(Listen, StalledAndOversizedPeersHoldUpNoOtherSender) {
  TempHome home;
  ListenProcess listener({"alice", "--count", "2", "--idle", "60"});
  const auto address = parse_socket_address(await_listening(home, "alice", listener));
  ASSERT_TRUE(address);
  auto partial = connect_tcp(*address, 2s);
  ASSERT_TRUE(partial);
  ASSERT_TRUE(partial->write_all(std::string("\0\0\0\x40only part", 13), 2s));
  auto oversized = connect_tcp(*address, 2s);
  ASSERT_TRUE(oversized);
  ASSERT_TRUE(oversized->write_all(std::string("\xff\xff\xff\xff", 4) + "x", 2s));

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  std::vector<MerlRun> sent(2);
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([i, &sent] {
      sent[i] = run_merl({"send", "alice", "m" + std::to_string(i), "--from", "bob"});
    });
  }
  for (auto& sender : senders) sender.join();
  for (const MerlRun& run : sent) EXPECT_EQ(run.json()["status"], "sent") << run.out << run.err;
  const MerlRun run = listener.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto lines = lines_of(run.out);
  std::ranges::sort(lines, {}, [](const json& line) { return line.dump(); });
  EXPECT_EQ(lines, (std::vector<json>{tcp_line("bob", "m0"), tcp_line("bob", "m1")}));

  // The listener has ended: the oversized connection was reset, not closed in order.
  const TcpStream* streams[] = {&*oversized};
  ASSERT_TRUE(wait_readable(nullptr, streams, 10s).streams[0]);
  char byte;
  const auto got = oversized->read_some({&byte, 1});
#ifdef _WIN32
  // Wine ends a socket closed with a zero linger time in order; only the end is seen there.
  EXPECT_TRUE(!got || *got == 0);
#else
  ASSERT_FALSE(got) << "closed in order";
  EXPECT_EQ(got.error(), std::errc::connection_reset);
#endif
}

TEST(Listen, IdleConnectionIsDroppedAfterTenSeconds) {
  TempHome home;
  ListenProcess listener({"alice", "--idle", "20"});
  auto stalled = connect_when_listening(home, "alice", listener);
  ASSERT_TRUE(stalled);
  const auto start = std::chrono::steady_clock::now();
  // Nothing is sent; the listener closes its end, and a read then sees the end.
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 30s) {
    const TcpStream* streams[] = {&*stalled};
    if (!wait_readable(nullptr, streams, 100ms).streams[0]) continue;
    char byte;
    const auto got = stalled->read_some({&byte, 1});
    closed = !got || *got == 0;
  }
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(listener.finish().exit_code, 0);
}

TEST(Listen, SecondListenerOnALiveIdIsRefused) {
  TempHome home;
  ListenProcess listener({"alice", "--count", "1", "--idle", "30"});
  await_listening(home, "alice", listener);
  const auto before = snapshot(home.path());
  const MerlRun second = run_merl({"listen", "alice", "--idle", "1"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("alice is already listening (pid " + std::to_string(listener.pid())),
            std::string::npos)
      << second.err;
  EXPECT_EQ(lost_or_changed(before, snapshot(home.path())), "");
  EXPECT_EQ(run_merl({"send", "alice", "bye"}).json()["status"], "sent");
  EXPECT_EQ(listener.finish().exit_code, 0);
}

TEST(Listen, LeftoversOfADeadListenerDoNotBlock) {
  TempHome home;
  const fs::path perch = home.make_perch("alice");
  write_text(perch / "info.json", info_json("listener", "0"));
  write_text(perch / "ready", "");
  add_registry_row(home.merlery(), "alice", "127.0.0.1:1", 0);
  ListenProcess listener({"alice", "--count", "1", "--idle", "30"});
  await_listening(home, "alice", listener);
  EXPECT_EQ(run_merl({"send", "alice", "hi"}).json()["status"], "sent");
  EXPECT_EQ(lines_of(listener.finish().out), std::vector<json>{tcp_line("", "hi")});
}

TEST(Listen, RefusalsBeforeAnythingIsWritten) {
  TempHome home;
  fs::create_directories(home.merlery());
  const auto before = snapshot(home.path());
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"listen", ".."}, 1, "not a usable perch id"},
      {{"listen", "a/b"}, 1, "not a usable perch id"},
      {{"listen", "alice", "--address", "localhost:0"}, 2, "--address"},
      {{"listen", "alice", "--address", "127.0.0.1"}, 2, "--address"},
      {{"listen", "alice", "--state", "working"}, 2, "--state"},
      {{"listen", "alice", "--count", "0"}, 2, "--count"},
      {{"inbox", ".."}, 1, "not a usable perch id"},
  };
  for (const Case& c : cases) {
    const MerlRun run = run_merl(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[1] << " " << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(lost_or_changed(before, snapshot(home.path())), "");
  EXPECT_EQ(snapshot(home.path()).size(), before.size());
}

TEST(Listen, AddressInUseIsAFailure) {
  TempHome home;
  ListenProcess listener({"alice", "--count", "1", "--idle", "30"});
  const std::string address = await_listening(home, "alice", listener);
  const MerlRun run = run_merl({"listen", "bob", "--address", address});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("cannot listen on " + address), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(home.merlery() / "bob"));
  EXPECT_EQ(run_merl({"send", "alice", "bye"}).exit_code, 0);
  EXPECT_EQ(listener.finish().exit_code, 0);
}

TEST(Listen, StopEndsItAndTheNextSendPrunesTheRow) {
  TempHome home;
  ListenProcess listener({"alice", "--idle", "60"});
  await_listening(home, "alice", listener);
  EXPECT_EQ(run_merl({"stop", "alice"}).json()["stopped"], json::array({"alice"}));
  listener.finish();
  ASSERT_TRUE(registry_row(home, "alice"));  // ended hard: the row is left behind
  make_offline_perch(home, "alice");
  EXPECT_EQ(run_merl({"send", "alice", "later"}).json()["status"], "queued");
  EXPECT_FALSE(registry_row(home, "alice"));
  EXPECT_EQ(pending_in(home, "alice"), 1);
}

#ifndef _WIN32
TEST(Listen, SigtermEndsItInOrder) {
  TempHome home;
  ListenProcess listener({"alice", "--idle", "60"});
  await_listening(home, "alice", listener);
  EXPECT_EQ(run_merl({"send", "alice", "before", "--from", "bob"}).json()["status"], "sent");
  // The process is alive until signalled (its --idle is far away), so this pid is its own.
  ASSERT_EQ(::kill(static_cast<pid_t>(listener.pid()), SIGTERM), 0);
  const MerlRun run = listener.finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(lines_of(run.out), std::vector<json>{tcp_line("bob", "before")});
  EXPECT_FALSE(fs::exists(home.merlery() / "alice" / "ready"));
  EXPECT_FALSE(registry_row(home, "alice"));
  EXPECT_TRUE(read_info_json(home.merlery() / "alice"));
}

TEST(Listen, FailedOutputEndsItAndLosesNothing) {
  TempHome home;
  make_offline_perch(home, "alice");
  ASSERT_TRUE(answered(run_merl({"send", "alice", "kept"})));
  // Standard output is a device on which every write fails.
  const MerlRun run =
      run_program("/bin/sh", {"-c", "\"$0\" listen alice --idle 30 >/dev/full", merl_program()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("cannot write to standard output"), std::string::npos) << run.err;
  EXPECT_EQ(pending_in(home, "alice"), 1);
  EXPECT_FALSE(fs::exists(home.merlery() / "alice" / "ready"));
  EXPECT_FALSE(registry_row(home, "alice"));
}

// A message that arrives over TCP while standard output fails is kept in the spool, and its
// sender is told it was sent; when the spool cannot take it either, the listener resets the
// connection, so the sender's own fallback decides (and fails: the spool is a directory).
TEST(Listen, FailedOutputKeepsTcpMessagesOrLeavesThemToTheSender) {
  for (const bool spool_usable : {true, false}) {
    SCOPED_TRACE(spool_usable ? "spool usable" : "spool a directory");
    TempHome home;
    make_offline_perch(home, "alice");
    if (!spool_usable) fs::create_directory(home.merlery() / "alice" / "spool.db");
    ListenProcess listener("/bin/sh",
                           {"-c", "exec \"$0\" listen alice --idle 30 >/dev/full", merl_program()});
    await_listening(home, "alice", listener);
    const MerlRun sent = run_merl({"send", "alice", "hello", "--from", "bob"});
    const MerlRun run = listener.finish();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("cannot write to standard output"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(home.merlery() / "alice" / "ready"));
    if (spool_usable) {
      EXPECT_EQ(sent.json()["status"], "sent") << sent.err;
      EXPECT_EQ(spool_bodies(home.merlery() / "alice"), std::vector<std::string>{"hello"});
      EXPECT_EQ(pending_in(home, "alice"), 1);
    } else {
      EXPECT_EQ(sent.exit_code, 1) << sent.out;
      EXPECT_NE(sent.err.find("neither delivered nor queued"), std::string::npos) << sent.err;
      EXPECT_TRUE(fs::is_directory(home.merlery() / "alice" / "spool.db"));
    }
  }
}

// A perch that is a link to a directory elsewhere is refused before anything is written:
// neither its record nor ready lands outside the home.
TEST(Listen, PerchThatIsALinkIsRefused) {
  TempHome home;
  TempDir outside;
  fs::create_directories(home.merlery());
  fs::create_directory_symlink(outside.path(), home.merlery() / "alice");
  const auto before = snapshot(home.path());
  const MerlRun run = run_within(20s, {merl_program(), "listen", "alice", "--idle", "1"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("it is a symbolic link"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(lost_or_changed(before, snapshot(home.path())), "");
}

// Only the listener's own user may hand it messages. As root, another account (nobody,
// through setpriv) connects and writes a frame: the connection is closed unread, the refusal
// is noted on standard error, and the owner's next message is served at once.
TEST(Listen, RefusesConnectionsOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another account";
  TempHome home;
  ListenProcess listener({"alice", "--count", "1", "--idle", "30"});
  const auto address = parse_socket_address(await_listening(home, "alice", listener));
  ASSERT_TRUE(address);
  // bash's own /dev/tcp: one frame from "eve", then read until the listener closes.
  // The reset may come before the frame is out: the write then fails instead of ending bash.
  const std::string script = "trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/" +
                             std::to_string(address->port) +
                             " && printf '\\000\\000\\000\\024__REPLY_TO__:eve\\nhi\\n' >&3"
                             " && cat <&3 >/dev/null 2>&1; echo closed";
  const MerlRun intruder =
      run_program("/usr/bin/setpriv",
                  {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c", script});
  EXPECT_EQ(intruder.out, "closed\n") << "[" << intruder.err << "] exit " << intruder.exit_code;

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_merl({"send", "alice", "mine", "--from", "bob"}).json()["status"], "sent");
  const MerlRun run = listener.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(lines_of(run.out), std::vector<json>{tcp_line("bob", "mine")});
  EXPECT_EQ(run.err, "refused a connection from uid 65534\n");
}

// What listen and send create in a home that merl makes itself is the owner's alone: as
// root, another account (nobody) can neither list the home nor read a spool or the registry,
// and every directory is 0700, every file 0600, whatever the umask.
TEST(Listen, WhatItCreatesIsPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to look at the home as another account";
  TempDir dir;
  fs::permissions(dir.path(), static_cast<fs::perms>(0711));  // others may pass, not look
  const fs::path home = dir.path() / "home";
  set_env("ZUND_HOME", home.string());
  const mode_t old_umask = ::umask(0);
  {
    ListenProcess listener({"alice", "--count", "1", "--idle", "30"});
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!fs::exists(home / "merlery" / "alice" / "ready") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const auto mode = [](const fs::path& path) {
      return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
    };
    for (const fs::path& d : {home, home / "merlery", home / "merlery" / "alice"}) {
      EXPECT_EQ(mode(d), 0700u) << d;
    }
    for (const char* f : {"merlery/.registry", "merlery/alice/info.json", "merlery/alice/ready"}) {
      EXPECT_EQ(mode(home / f), 0600u) << f;
    }
    EXPECT_EQ(run_merl({"send", "alice", "hi"}).exit_code, 0);
    listener.finish();
  }
  ::umask(old_umask);
  // Queued for bob: a spool and its marker.
  write_text(home / "merlery" / "bob" / "info.json", info_json("listener", "0"));
  EXPECT_EQ(run_merl({"send", "bob", "secret"}).json()["status"], "queued");
  for (const std::string& target :
       {std::string("ls ") + home.string(), "cat " + (home / "merlery" / ".registry").string(),
        "cat " + (home / "merlery" / "bob" / "spool.db").string(),
        "ls " + (home / "merlery").string()}) {
    const MerlRun run =
        run_program("/usr/bin/setpriv",
                    {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", target});
    EXPECT_NE(run.exit_code, 0) << target << ": " << run.out;
  }
  unset_env("ZUND_HOME");
}
#endif

// Spool rows as other programs may have left them: pending, delivered, expired, and one
// whose lifetime has not run out yet.
void plant_spool(const TempHome& home) {
  ASSERT_TRUE(enqueue_message("alice", "bob", "one", home.merlery()));
  ASSERT_TRUE(enqueue_message("alice", "", "two", home.merlery()));
  auto db = open_spool("alice", home.merlery());
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
                  "('x', 'delivered', 1, 0, 1), ('x', 'expired', 1, 60, 0), "
                  "('carol', 'fresh', strftime('%s','now'), 3600, 0)"));
}

TEST(Inbox, PeekChangesNothingThenTakeMarksDelivered) {
  TempHome home;
  make_offline_perch(home, "alice");
  plant_spool(home);
  const auto before = snapshot(home.path());

  const MerlRun peek = run_merl({"inbox", "alice", "--peek"});
  ASSERT_TRUE(answered(peek));
  const json messages = peek.json();
  ASSERT_EQ(messages.size(), 3u) << peek.out;
  EXPECT_EQ(messages[0]["body"], "one");
  EXPECT_EQ(messages[0]["from"], "bob");
  EXPECT_EQ(messages[0]["via"], "spool");
  EXPECT_EQ(messages[1]["body"], "two");
  EXPECT_EQ(messages[2]["body"], "fresh");
  EXPECT_EQ(lost_or_changed(before, snapshot(home.path())), "");

  const MerlRun take = run_merl({"inbox", "alice"});
  ASSERT_TRUE(answered(take));
  EXPECT_EQ(take.json(), messages);
  EXPECT_EQ(pending_in(home, "alice"), 0);
  EXPECT_FALSE(fs::exists(home.merlery() / "alice" / ".has-messages"));
  EXPECT_EQ(run_merl({"inbox", "alice"}).out, "[]\n");
  EXPECT_EQ(run_merl({"inbox", "alice", "--format", "text"}).out, "");
}

TEST(Inbox, NoPerchOrNoSpoolPrintsAnEmptyListAndCreatesNothing) {
  TempHome home;
  fs::create_directories(home.merlery() / "empty");
  const auto before = snapshot(home.path());
  for (const char* id : {"missing", "empty"}) {
    for (const char* peek : {"--peek", "--format=json"}) {
      const MerlRun run = run_merl({"inbox", id, peek});
      EXPECT_TRUE(answered(run));
      EXPECT_EQ(run.out, "[]\n");
    }
  }
  EXPECT_EQ(snapshot(home.path()), before);
}

#ifndef _WIN32
// Output that fails marks nothing: both formats exit 1 and leave every message pending.
TEST(Inbox, FailedOutputMarksNothing) {
  TempHome home;
  make_offline_perch(home, "alice");
  plant_spool(home);
  const auto before = snapshot(home.path());
  for (const char* format : {"json", "text"}) {
    const MerlRun run = run_program(
        "/bin/sh", {"-c", "\"$0\" inbox alice --format \"$1\" >/dev/full", merl_program(), format});
    EXPECT_EQ(run.exit_code, 1) << format;
    EXPECT_EQ(run.err, "cannot write to standard output\n") << format;
  }
  EXPECT_EQ(pending_in(home, "alice"), 3);
  EXPECT_EQ(lost_or_changed(before, snapshot(home.path())), "");
}

// Whatever stands where alice's spool belongs, inbox answers at once without touching it, and
// listen still serves its senders: a directory holds no messages; anything else is a spool
// that cannot be read, said once on standard error.
TEST(SpoolInTheWay, InboxAndListenAnswerAndLeaveItAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& spool, const fs::path& outside)> put;
    const char* inbox_error;  // empty: an empty list
  };
  const std::vector<Case> cases = {
      {"link to a spool outside",
       [](const fs::path& spool, const fs::path& outside) {
         ASSERT_TRUE(enqueue_message("elsewhere", "", "outside", outside));
         fs::create_symlink(outside / "elsewhere" / "spool.db", spool);
       },
       "cannot read the spool of alice: not a regular file"},
      {"fifo",
       [](const fs::path& spool, const fs::path&) { ASSERT_EQ(::mkfifo(spool.c_str(), 0600), 0); },
       "cannot read the spool of alice: not a regular file"},
      {"directory", [](const fs::path& spool, const fs::path&) { fs::create_directory(spool); },
       ""},
      {"garbage",
       [](const fs::path& spool, const fs::path&) { write_text(spool, std::string(4096, 'g')); },
       "cannot read the spool of alice: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    TempDir outside;
    make_offline_perch(home, "alice");
    const fs::path spool = home.merlery() / "alice" / "spool.db";
    c.put(spool, outside.path());
    const auto before = snapshot(home.path());
    const auto outside_before = snapshot(outside.path());

    for (const char* peek : {"--peek", "--format=json"}) {
      const MerlRun run = run_within(20s, {merl_program(), "inbox", "alice", peek});
      if (*c.inbox_error == '\0') {
        EXPECT_TRUE(answered(run));
        EXPECT_EQ(run.out, "[]\n");
      } else {
        EXPECT_EQ(run.exit_code, 1) << peek;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.inbox_error), std::string::npos) << peek << ": " << run.err;
      }
    }

    ListenProcess listener({"alice", "--count", "1", "--idle", "30"});
    await_listening(home, "alice", listener);
    EXPECT_EQ(run_merl({"send", "alice", "hi", "--from", "bob"}).json()["status"], "sent");
    const MerlRun run = listener.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.out), std::vector<json>{tcp_line("bob", "hi")});
    if (*c.inbox_error == '\0') {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.err.find(c.inbox_error), 0u) << run.err;
      EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
    }
    EXPECT_EQ(lost_or_changed(before, snapshot(home.path()),
                              {"merlery/alice/info.json", "merlery/.registry"}),
              "");
    EXPECT_EQ(snapshot(outside.path()), outside_before);
  }
}
#endif

TEST(Whoami, IdFromTheEnvironmentAndTheGlimFlag) {
  TempHome home;
  unset_env("MERL");
  EXPECT_EQ(run_merl({"whoami"}).exit_code, 1);
  set_env("MERL", "");
  EXPECT_EQ(run_merl({"whoami"}).exit_code, 1);
  set_env("MERL", "alice");
  EXPECT_EQ(run_merl({"whoami"}).out, "{\"merl_id\":\"alice\",\"is_glim\":false}\n");
  write_text(home.make_perch("alice") / "info.json", info_json("glim", "1"));
  EXPECT_EQ(run_merl({"whoami"}).out, "{\"merl_id\":\"alice\",\"is_glim\":true}\n");
  EXPECT_EQ(run_merl({"whoami", "--format", "text"}).out, "alice (glim)\n");
  unset_env("MERL");
}

}  // namespace
}  // namespace merl::testing
