// Message framing, and delivery against real loopback listeners, registry rows and spools in
// a temporary home: one exact frame over TCP, or the spool, with the registry row removed
// only when the connection failed and the listener's process is dead.
#include "common/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "common/merlery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/listener.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace merl {
namespace {

using namespace std::chrono_literals;
using testing::add_registry_row;
using testing::ChildProcess;
using testing::Listener;

std::string frame(std::string_view header4, std::string_view text) {
  return std::string(header4) + std::string(text);
}

TEST(FormatMessage, HeaderOnlyForANonEmptySender) {
  struct Case {
    std::string_view from, body, text;
  };
  for (const Case& c : {
           Case{"", "hello", "hello\n"},
           Case{"agent-7", "hello", "__REPLY_TO__:agent-7\nhello\n"},
           Case{" ", "hello", "__REPLY_TO__: \nhello\n"},
           Case{"a", "", "__REPLY_TO__:a\n\n"},
           Case{"", "", "\n"},
           Case{"", "l1\nl2\r\n", "l1\nl2\r\n\n"},
       }) {
    EXPECT_EQ(format_message(c.from, c.body), c.text) << c.from << "/" << c.body;
  }
}

TEST(FrameHeader, BigEndianLengthUpToTheLimit) {
  using Header = std::array<char, 4>;
  EXPECT_EQ(frame_header(6), (Header{0, 0, 0, 6}));
  EXPECT_EQ(frame_header(27), (Header{0, 0, 0, 0x1B}));
  EXPECT_EQ(frame_header(0x01020304), (Header{1, 2, 3, 4}));
  EXPECT_EQ(frame_header(4294967295u), (Header{'\xff', '\xff', '\xff', '\xff'}));
  if constexpr (std::numeric_limits<std::size_t>::max() > 4294967295u) {
    EXPECT_EQ(frame_header(std::size_t{4294967296u}), std::nullopt);
  }
}

TEST(WriteMessage, OneFrameWithExactBytes) {
  Listener listener(Listener::Mode::ReadAll);
  const auto address = parse_socket_address(listener.address());
  ASSERT_TRUE(address);
  {
    auto stream = connect_tcp(*address, 2s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(write_message(*stream, "", "hello"));
  }
  {
    auto stream = connect_tcp(*address, 2s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(write_message(*stream, "agent-7", "hello"));
  }
  {
    auto stream = connect_tcp(*address, 2s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(write_message(*stream, "", "ü\nz"));
  }
  const auto received = listener.received(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], frame(std::string_view("\0\0\0\x06", 4), "hello\n"));
  EXPECT_EQ(received[1], frame(std::string_view("\0\0\0\x1b", 4), "__REPLY_TO__:agent-7\nhello\n"));
  EXPECT_EQ(received[2], frame(std::string_view("\0\0\0\x05", 4), "ü\nz\n"));
}

class DeliverTest : public ::testing::Test {
 protected:
  std::int64_t pending(std::string_view id) { return pending_count(id, merlery).value_or(-1); }
  bool has_row(std::string_view id) { return lookup_address(id, merlery).has_value(); }

  testing::TempHome home;
  fs::path merlery = merlery_dir();
};

TEST_F(DeliverTest, WithoutRegistryRowTheMessageIsSpooled) {
  deliver_message("bob", "alice", "hi there");
  EXPECT_EQ(pending("bob"), 1);
  EXPECT_TRUE(fs::exists(merlery / "bob" / ".has-messages"));
  auto db = open_spool("bob", merlery);
  ASSERT_TRUE(db);
  auto row = db->prepare("SELECT from_id, body FROM messages");
  ASSERT_TRUE(row && row->step().value_or(false));
  EXPECT_EQ(row->column_text(0), "alice");
  EXPECT_EQ(row->column_text(1), "hi there");
}

TEST_F(DeliverTest, RegisteredListenerGetsExactlyOneFrameAndNothingIsSpooled) {
  Listener listener(Listener::Mode::ReadAll);
  add_registry_row(merlery, "bob", listener.address(), 1);
  deliver_message("bob", "alice", "hello");
  deliver_message("bob", "", "hello");
  const auto received = listener.received(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], frame(std::string_view("\0\0\0\x19", 4), "__REPLY_TO__:alice\nhello\n"));
  EXPECT_EQ(received[1], frame(std::string_view("\0\0\0\x06", 4), "hello\n"));
  EXPECT_EQ(listener.accepted(), 2u);
  EXPECT_FALSE(fs::exists(merlery / "bob" / "spool.db"));
  EXPECT_TRUE(has_row("bob"));
}

TEST_F(DeliverTest, HostNameAddressIsNotResolved) {
  Listener listener(Listener::Mode::ReadAll);
  add_registry_row(merlery, "bob", "localhost:" + std::to_string(listener.port()), 1);
  deliver_message("bob", "", "hello");
  EXPECT_EQ(pending("bob"), 1);
  EXPECT_TRUE(has_row("bob"));
  EXPECT_EQ(listener.accepted(), 0u);
}

TEST_F(DeliverTest, RefusedConnectionRemovesTheRowOnlyWhenTheProcessIsDead) {
  const std::string refused = "127.0.0.1:" + std::to_string(testing::closed_port());
  ChildProcess alive = ChildProcess::sleep(30);
  add_registry_row(merlery, "dead", refused, testing::dead_pid());
  add_registry_row(merlery, "alive", refused, alive.pid());
  add_registry_row(merlery, "unmapped", refused, -1);

  for (const char* id : {"dead", "alive", "unmapped"}) deliver_message(id, "x", "m1");
  EXPECT_FALSE(has_row("dead"));
  EXPECT_TRUE(has_row("alive"));
  EXPECT_TRUE(has_row("unmapped"));

  deliver_message("dead", "x", "m2");  // no row any more: straight to the spool
  EXPECT_EQ(pending("dead"), 2);
  EXPECT_EQ(pending("alive"), 1);
  EXPECT_EQ(pending("unmapped"), 1);
}

// The listener accepts and resets at once. The caller survives; a small message may already
// be with the system when the reset comes (delivered), a large one meets the reset during
// its write and is spooled.
TEST_F(DeliverTest, ListenerThatClosesAtOnce) {
  Listener listener(Listener::Mode::CloseAtOnce);
  add_registry_row(merlery, "small", listener.address(), 1);
  add_registry_row(merlery, "large", listener.address(), 1);
  deliver_message("small", "", "hello");
  const auto small = pending("small");
  EXPECT_TRUE(small == 0 || small == 1) << small;
  deliver_message("large", "", std::string(64 << 20, 'x'));
  EXPECT_EQ(pending("large"), 1);
  EXPECT_TRUE(has_row("large"));  // a failed write leaves the row alone
  EXPECT_EQ(spool_stats("large", merlery).value_or(std::pair{0, 0}).second, std::int64_t{64} << 20);
}

TEST_F(DeliverTest, UnansweredConnectionGivesUpAfterTwoSeconds) {
  Listener listener(Listener::Mode::NeverAccept, 0);
  ASSERT_TRUE(listener.fill_accept_queue());
  ChildProcess alive = ChildProcess::sleep(30);
  add_registry_row(merlery, "bob", listener.address(), alive.pid());
  const auto start = std::chrono::steady_clock::now();
  deliver_message("bob", "", "hello");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(pending("bob"), 1);
  EXPECT_TRUE(has_row("bob"));
}

}  // namespace
}  // namespace merl
