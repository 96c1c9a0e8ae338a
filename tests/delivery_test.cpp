// Delivery against real loopback listeners, registry rows and spools in a temporary home:
// one exact frame over TCP, or the spool, or a failure that says why neither took the
// message. A row whose listener process has ended is never connected to.
#include "common/delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

class DeliverTest : public ::testing::Test {
 protected:
  std::int64_t pending(std::string_view id) { return pending_count(id, merlery).value_or(-1); }
  bool has_row(std::string_view id) { return lookup_address(id, merlery).has_value(); }

  testing::TempHome home;
  fs::path merlery = merlery_dir();
  // The registered listeners' process: it runs, so their rows are live.
  ChildProcess listener_process = ChildProcess::sleep(60);
  std::int64_t live = listener_process.pid();
};

TEST_F(DeliverTest, WithoutRegistryRowTheMessageIsSpooled) {
  EXPECT_EQ(deliver_message("bob", "alice", "hi there"), Delivery::Spool);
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
  add_registry_row(merlery, "bob", listener.address(), live);
  EXPECT_EQ(deliver_message("bob", "alice", "hello"), Delivery::Listener);
  EXPECT_EQ(deliver_message("bob", "", "hello"), Delivery::Listener);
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
  add_registry_row(merlery, "bob", "localhost:" + std::to_string(listener.port()), live);
  EXPECT_EQ(deliver_message("bob", "", "hello"), Delivery::Spool);
  EXPECT_EQ(pending("bob"), 1);
  EXPECT_TRUE(has_row("bob"));
  EXPECT_EQ(listener.accepted(), 0u);
}

// A row whose recorded process has ended is removed without a connection, even when
// another program now listens at its address; the message goes to the spool. A refused
// connection to a live (or unknown) process leaves the row.
TEST_F(DeliverTest, RowOfAnEndedProcessIsRemovedWithoutConnecting) {
  Listener newcomer(Listener::Mode::ReadAll);
  const std::string refused = "127.0.0.1:" + std::to_string(testing::closed_port());
  ChildProcess alive = ChildProcess::sleep(30);
  add_registry_row(merlery, "dead", newcomer.address(), testing::dead_pid());
  add_registry_row(merlery, "alive", refused, alive.pid());
  add_registry_row(merlery, "unmapped", refused, -1);

  for (const char* id : {"dead", "alive", "unmapped"}) {
    EXPECT_EQ(deliver_message(id, "x", "m1"), Delivery::Spool) << id;
  }
  EXPECT_FALSE(has_row("dead"));
  EXPECT_TRUE(has_row("alive"));
  EXPECT_TRUE(has_row("unmapped"));
  EXPECT_EQ(newcomer.accepted(), 0u);

  EXPECT_EQ(deliver_message("dead", "x", "m2"), Delivery::Spool);
  EXPECT_EQ(pending("dead"), 2);
  EXPECT_EQ(pending("alive"), 1);
  EXPECT_EQ(pending("unmapped"), 1);
}

// The registry was last written well before the row's process started: that process took
// the id over from the ended listener, so the row counts as ended, and the program now on
// the port gets nothing.
TEST_F(DeliverTest, RowOlderThanItsProcessCountsAsEnded) {
  Listener newcomer(Listener::Mode::ReadAll);
  ChildProcess later = ChildProcess::sleep(30);
  add_registry_row(merlery, "bob", newcomer.address(), later.pid());
  const auto old = fs::file_time_type::clock::now() - 2min;
  fs::last_write_time(merlery / ".registry", old);
  if (fs::exists(merlery / ".registry-wal")) fs::last_write_time(merlery / ".registry-wal", old);
  EXPECT_EQ(deliver_message("bob", "", "hello"), Delivery::Spool);
  EXPECT_EQ(newcomer.accepted(), 0u);
  EXPECT_FALSE(has_row("bob"));
  EXPECT_EQ(pending("bob"), 1);
}

// A listener that accepts and never reads: the write stalls, gives up after the stall
// limit, and the message goes to the spool.
TEST_F(DeliverTest, ListenerThatNeverReadsGetsTheMessageSpooled) {
  Listener listener(Listener::Mode::NeverAccept);
  add_registry_row(merlery, "bob", listener.address(), live);
  const std::string body(64 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(deliver_message("bob", "", body), Delivery::Spool);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(pending("bob"), 1);
  EXPECT_TRUE(has_row("bob"));
}

// Neither road: the failure names both causes, so the caller can report it and retry.
TEST_F(DeliverTest, MessageThatNoRoadTakesIsAFailureWithItsCause) {
  const std::string refused = "127.0.0.1:" + std::to_string(testing::closed_port());
  add_registry_row(merlery, "bob", refused, live);
  // A directory where the spool database belongs.
  fs::create_directories(merlery / "bob" / "spool.db");
  const auto delivered = deliver_message("bob", "", "hello");
  ASSERT_FALSE(delivered);
  EXPECT_FALSE(delivered.error().listener.empty());
  const std::string text = delivered.error().text();
  EXPECT_TRUE(text.starts_with("spool: ")) << text;
  EXPECT_NE(text.find("; listener: connecting to \"" + refused + "\""), std::string::npos) << text;
  // Without a row only the spool's cause is named.
  const auto unregistered = deliver_message("carol", "", "hello");
  ASSERT_TRUE(unregistered);
  fs::create_directories(merlery / "dave" / "spool.db");
  const auto no_row = deliver_message("dave", "", "hello");
  ASSERT_FALSE(no_row);
  EXPECT_TRUE(no_row.error().listener.empty());
}

// The listener accepts and resets at once. The caller survives; a small message may already
// be with the system when the reset comes (delivered), a large one meets the reset during
// its write and is spooled.
TEST_F(DeliverTest, ListenerThatClosesAtOnce) {
  Listener listener(Listener::Mode::CloseAtOnce);
  add_registry_row(merlery, "small", listener.address(), live);
  add_registry_row(merlery, "large", listener.address(), live);
  (void)deliver_message("small", "", "hello");
  const auto small = pending("small");
  EXPECT_TRUE(small == 0 || small == 1) << small;
  EXPECT_EQ(deliver_message("large", "", std::string(64 << 20, 'x')), Delivery::Spool);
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
  EXPECT_EQ(deliver_message("bob", "", "hello"), Delivery::Spool);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(pending("bob"), 1);
  EXPECT_TRUE(has_row("bob"));
}

}  // namespace
}  // namespace merl
