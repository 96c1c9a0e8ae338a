// send in a temporary home with real perch files, child processes, spools and loopback
// listeners: the order of its tests, trimming, and that the outcome follows the online test
// alone whichever road the message took.
#include "merl/send.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/merlery.hpp"
#include "common/spool.hpp"
#include "support/listener.hpp"
#include "support/perch.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace merl {
namespace {

using testing::add_registry_row;
using testing::ChildProcess;
using testing::Listener;
using testing::write_text;

std::string info_json(std::string_view pid_json) {
  return testing::info_json("listener", pid_json);
}

SendOutcome outcome(std::string_view target, SendStatus status, bool queued) {
  return SendOutcome{std::string(target), status, queued};
}

void expect_outcome(const std::expected<SendOutcome, std::string>& got, const SendOutcome& want) {
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->target, want.target);
  EXPECT_EQ(got->status, want.status) << json_name(got->status);
  EXPECT_EQ(got->queued, want.queued);
}

class SendTest : public ::testing::Test {
 protected:
  // A perch directory; with `ready` and an info.json holding `pid_json` when given.
  fs::path perch(std::string_view id, bool ready, std::string_view pid_json = {}) {
    const fs::path dir = home.make_perch(id);
    if (ready) write_text(dir / "ready", "");
    if (!pid_json.empty()) write_text(dir / "info.json", info_json(pid_json));
    return dir;
  }
  // The bodies in the perch's spool, oldest first; empty when there is no spool.
  std::vector<std::string> spooled(std::string_view id) {
    std::vector<std::string> bodies;
    if (!fs::exists(home.merlery() / std::string(id) / "spool.db")) return bodies;
    auto db = open_spool(id, home.merlery());
    EXPECT_TRUE(db);
    auto rows = db->prepare("SELECT body FROM messages ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows->step().value_or(false)) bodies.push_back(rows->column_text(0).value_or("?"));
    return bodies;
  }

  testing::TempHome home;
};

TEST_F(SendTest, MissingPerchGetsNoPerchAndNothingIsWritten) {
  for (std::string_view body : {"hello", "   ", ""}) {
    expect_outcome(send("ghost", "me", body), outcome("ghost", SendStatus::NoPerch, false));
  }
  EXPECT_FALSE(fs::exists(home.merlery() / "ghost"));
}

TEST_F(SendTest, UnusableTargetGetsNoPerchWithoutTouchingAnyFile) {
  const std::vector<std::string> targets = {"",    ".",    "..",  "../x",
                                            "a/b", "a\\b", "C:x", std::string("a\0b", 3)};
  for (const std::string& target : targets) {
    expect_outcome(send(target, "me", "hello"), outcome(target, SendStatus::NoPerch, false));
  }
  // Not even merlery was formed.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST_F(SendTest, BlankBodyGetsEmptyMessage) {
  perch("bob", false);
  // Spaces, a tab, line breaks, no-break space, ideographic space, paragraph separator.
  for (std::string_view body : {"   ", "", "\t\r\n", "\u00a0\u3000\u2029"}) {
    expect_outcome(send("bob", "me", body), outcome("bob", SendStatus::EmptyMessage, false));
  }
  EXPECT_TRUE(spooled("bob").empty());
}

TEST_F(SendTest, BodyIsTrimmedAtBothEndsOnly) {
  perch("bob", false);
  expect_outcome(send("bob", "me", "  two words \n"), outcome("bob", SendStatus::Queued, true));
  expect_outcome(send("bob", "me", "\u3000\u00a0line one\n\tline two\u2028\u205f"),
                 outcome("bob", SendStatus::Queued, true));
  EXPECT_EQ(spooled("bob"), (std::vector<std::string>{"two words", "line one\n\tline two"}));
}

TEST_F(SendTest, OnlineFollowsReadyAndTheRecordedPid) {
  ChildProcess alive = ChildProcess::sleep(30);
  perch("text-pid", true, "\"1234\"");                        // no numeric pid: online
  perch("no-record", true);                                   // no info.json: online
  perch("running", true, std::to_string(alive.pid()));        // online
  perch("ended", true, std::to_string(testing::dead_pid()));  // offline
  perch("not-ready", false, std::to_string(alive.pid()));     // offline
  expect_outcome(send("text-pid", "", "hi"), outcome("text-pid", SendStatus::Sent, false));
  expect_outcome(send("no-record", "", "hi"), outcome("no-record", SendStatus::Sent, false));
  expect_outcome(send("running", "", "hi"), outcome("running", SendStatus::Sent, false));
  expect_outcome(send("ended", "", "hi"), outcome("ended", SendStatus::Queued, true));
  expect_outcome(send("not-ready", "", "hi"), outcome("not-ready", SendStatus::Queued, true));
  // Without listeners every message ends in the spool, whatever the outcome says.
  for (const char* id : {"text-pid", "no-record", "running", "ended", "not-ready"}) {
    EXPECT_EQ(spooled(id), std::vector<std::string>{"hi"}) << id;
  }
}

TEST_F(SendTest, OnlineRecipientWhoseListenerRefusesIsSentAndSpooled) {
  ChildProcess alive = ChildProcess::sleep(30);
  perch("bob", true, std::to_string(alive.pid()));
  add_registry_row(home.merlery(), "bob", "127.0.0.1:" + std::to_string(testing::closed_port()),
                   alive.pid());
  expect_outcome(send("bob", "me", " hello "), outcome("bob", SendStatus::Sent, false));
  EXPECT_EQ(spooled("bob"), std::vector<std::string>{"hello"});
}

TEST_F(SendTest, OfflineRecipientWithListenerGetsTheFrameAndIsReportedQueued) {
  Listener listener(Listener::Mode::ReadAll);
  ChildProcess listener_process = ChildProcess::sleep(30);
  perch("bob", false);
  add_registry_row(home.merlery(), "bob", listener.address(), listener_process.pid());
  expect_outcome(send("bob", "me", "\thello\n"), outcome("bob", SendStatus::Queued, true));
  const auto received = listener.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::string("\0\0\0\x16__REPLY_TO__:me\nhello\n", 26));
  EXPECT_TRUE(spooled("bob").empty());
}

TEST_F(SendTest, OnlineTestComesBeforeTheBodyTest) {
  // An online perch never gets no_perch; a blank body to it gets empty_message.
  perch("bob", true);
  expect_outcome(send("bob", "", " "), outcome("bob", SendStatus::EmptyMessage, false));
}

}  // namespace
}  // namespace merl
