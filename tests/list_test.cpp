/*
 * Checks merl's list against perch directories laid out in a temporary home. The ListPerches
 * fixture builds one perch for each case that list tells apart, using a sleeping child process for
 * a live pid and a dead pid otherwise. Each test then calls list with the online-only, glim-only
 * and include-veyras flags and compares the ids on the online and offline sides. Standalone tests
 * cover an empty merlery, byte-order sorting, the pending count taken from each spool.db, a spool
 * that cannot be opened, and a directory name that is not UTF-8.
 */
#include "merl/list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "platform/files.hpp"
#include "support/perch.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "support/windows_skip.hpp"

namespace merl {
namespace {

using testing::ChildProcess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempHome;
using testing::write_text;

using testing::info_json;

// Keeps list's order, so comparing the result also checks the sort.
std::vector<std::string> ids(const std::vector<PerchInfo>& perches) {
  std::vector<std::string> out;
  for (const PerchInfo& p : perches) out.push_back(p.id);
  return out;
}

// symlink_status looks at a link itself, not its target. The error_code overload turns a failed
// lookup into false instead of an exception.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A merlery with one perch of every kind that list tells apart. Online perches have `ready`
// and a running process (a child of the test) unless stated otherwise.
class ListPerches : public ::testing::Test {
 protected:
  void SetUp() override {
    MERL_SKIP_ON_WINDOWS("perches \"A\" and \"a\" would be one entry on Windows");
    // child_ is already running here, because members are built before SetUp, so this pid is alive
    // for the whole test.
    const std::string live = std::to_string(child_.pid());
    const std::string dead = std::to_string(testing::dead_pid());
    perch("b", info_json("listener", live), true);
    perch("A", std::nullopt, true);              // online, no record
    perch("a", info_json("glim", dead), false);  // offline glim
    perch("glim-on", info_json("glim", live), true);
    perch("no-record", std::nullopt, false);          // never listed
    // Having `ready` is not enough: a dead pid puts it on the offline side.
    perch("stale", info_json("corvel", dead), true);  // offline: nothing runs
    // The record's own pid is dead but its parent is the live child, and the cases below expect it
    // online.
    perch("parent", info_json("listener", dead, live), true);
    // The dead pid is given as a JSON string, and the cases still expect this perch online.
    perch("text-pid", info_json("listener", "\"" + dead + "\""), true);
    // tarsen, fennic and working never appear in any expected list, whatever the flags.
    perch("tarsen", info_json("tarsen", live), true);
    perch("fennic", info_json("fennic", live), true);
    perch("working", info_json("working", live), true);
    perch("veyra", info_json("veyra", live), true);
    perch("veyra-off", info_json("veyra", dead), false);
    // Plain files at the top of the merlery, not directories: none of them appears in any expected
    // list.
    write_text(home_.merlery() / ".registry", "");
    write_text(home_.merlery() / ".session-cache", "s\tb\n");
    write_text(home_.merlery() / "plain", "");
  }

  void perch(const std::string& id, const std::optional<std::string>& info, bool ready) {
    const fs::path dir = home_.make_perch(id);
    if (info) write_text(dir / "info.json", *info);
    if (ready) write_text(dir / "ready", "");
  }

  TempHome home_;
  ChildProcess child_ = ChildProcess::sleep(60);
};

TEST_F(ListPerches, FiltersSortAndSplitByTheOnlineRule) {
  struct Case {
    bool online_only, glim_only, include_veyras;
    std::vector<std::string> online, offline;
  };
  // Each row reads online_only, glim_only, include_veyras, then the expected online and offline
  // ids. For example, {false, true, false} keeps only glim perches, leaving glim-on online and a
  // offline.
  const std::vector<Case> cases = {
      {false, false, false, {"A", "b", "glim-on", "parent", "text-pid"}, {"a", "stale"}},
      {true, false, false, {"A", "b", "glim-on", "parent", "text-pid"}, {}},
      {false, true, false, {"glim-on"}, {"a"}},
      {true, true, true, {"glim-on"}, {}},
      {false,
       false,
       true,
       {"A", "b", "glim-on", "parent", "text-pid", "veyra"},
       {"a", "stale", "veyra-off"}},
  };
  for (const Case& c : cases) {
    // Prints the three flags, so a failure shows which case it came from.
    SCOPED_TRACE(::testing::Message() << c.online_only << c.glim_only << c.include_veyras);
    const ListOutcome outcome = list(c.online_only, c.glim_only, c.include_veyras);
    EXPECT_EQ(ids(outcome.online), c.online);
    EXPECT_EQ(ids(outcome.offline), c.offline);
    for (const PerchInfo& p : outcome.online) EXPECT_TRUE(p.online) << p.id;
    for (const PerchInfo& p : outcome.offline) EXPECT_FALSE(p.online) << p.id;
  }
}

TEST_F(ListPerches, FillsStateGlimAndPendingPerPerch) {
  const ListOutcome outcome = list(false, false, false);
  std::map<std::string, PerchInfo> by_id;
  // Merges both sides into one map, so each lookup works whichever side the perch landed on.
  for (const auto* side : {&outcome.online, &outcome.offline}) {
    for (const PerchInfo& p : *side) by_id[p.id] = p;
  }
  // A perch with no info.json still lists, with state "unknown".
  EXPECT_EQ(by_id["A"].state, "unknown");
  EXPECT_FALSE(by_id["A"].is_glim);
  EXPECT_EQ(by_id["b"].state, "listener");
  EXPECT_FALSE(by_id["b"].is_glim);
  EXPECT_EQ(by_id["a"].state, "glim");
  EXPECT_TRUE(by_id["a"].is_glim);
  EXPECT_EQ(by_id["stale"].state, "corvel");
  // No spool holds any message, so every pending count is zero.
  for (const auto& [id, p] : by_id) EXPECT_EQ(p.pending, 0u) << id;
}

TEST_F(ListPerches, CountsSpoolsOfListedPerchesOnly) {
  list(false, false, false);
  for (const char* listed : {"A", "a", "b", "stale"}) {
    // Counting pending leaves a spool.db behind in each listed perch.
    EXPECT_TRUE(present(home_.merlery() / listed / "spool.db")) << listed;
  }
  // Perches filtered out never have their spool touched, so no spool.db appears for them.
  for (const char* unlisted : {"no-record", "working", "tarsen", "fennic", "veyra"}) {
    EXPECT_FALSE(present(home_.merlery() / unlisted / "spool.db")) << unlisted;
  }
}

TEST(List, EmptyOrMissingMerleryListsNothing) {
  TempHome home;
  const ListOutcome fresh = list(false, false, false);
  EXPECT_THAT(fresh.online, IsEmpty());
  EXPECT_THAT(fresh.offline, IsEmpty());
  // Listing creates the merlery when it is missing.
  EXPECT_TRUE(path_is_directory(home.merlery()));

  write_text(home.merlery() / ".registry", "");
  write_text(home.merlery() / ".session-cache", "s\tx\n");
  const ListOutcome plain = list(false, false, false);
  EXPECT_THAT(plain.online, IsEmpty());
  EXPECT_THAT(plain.offline, IsEmpty());
}

TEST(List, SortsNamesByTheirBytes) {
  MERL_SKIP_ON_WINDOWS("POSIX only: names that differ only in case are one entry on Windows");
  TempHome home;
  for (const char* id :
       {"b", "agent2", "a", "agent10", "Zed", "A", "agent1", "\xC3\xA9t\xC3\xA9"}) {
    write_text(home.make_perch(id) / "ready", "");
  }
  // Plain byte order: "A" (0x41) < "Zed" (0x5A) < "a" (0x61). "agent10" comes before "agent2"
  // because '1' < '2'. The last name starts with byte 0xC3, above every ASCII byte.
  EXPECT_THAT(
      ids(list(false, false, false).online),
      ElementsAre("A", "Zed", "a", "agent1", "agent10", "agent2", "b", "\xC3\xA9t\xC3\xA9"));
}

TEST(List, PendingHonoursDeliveredAndLifetime) {
  TempHome home;
  const fs::path dir = home.make_perch("mail");
  write_text(dir / "ready", "");
  ASSERT_TRUE(enqueue_message("mail", "x", "queued one", home.merlery()).has_value());
  ASSERT_TRUE(enqueue_message("mail", "", "queued two", home.merlery()).has_value());

  auto db = Connection::open(dir / "spool.db");
  ASSERT_TRUE(db.has_value());
  // Taken once, so each row's age is fixed. now - 10 with a ttl of 3600 has 3590 s left, while now
  // - 7200 with a ttl of 3600 ran out an hour ago.
  const auto now = static_cast<std::int64_t>(now_secs());
  struct Row {
    std::int64_t created_at, ttl, delivered;
  };
  // Pending: live within its lifetime, no lifetime (negative). Not pending: delivered,
  // delivered with any other value, expired.
  for (const Row& r : {Row{now - 10, 3600, 0}, Row{0, -5, 0}, Row{now, 0, 1}, Row{now, 0, 7},
                       Row{now - 7200, 3600, 0}}) {
    auto insert = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
        "VALUES ('x', 'b', ?1, ?2, ?3)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_int64(1, r.created_at).has_value());
    ASSERT_TRUE(insert->bind_int64(2, r.ttl).has_value());
    ASSERT_TRUE(insert->bind_int64(3, r.delivered).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }

  const ListOutcome outcome = list(false, false, false);
  ASSERT_EQ(outcome.online.size(), 1u);
  // Two queued messages, plus the live row and the row with a negative ttl, make 4. The delivered
  // rows, flagged 1 and 7, and the expired row are left out.
  EXPECT_EQ(outcome.online[0].pending, 4u);
}

TEST(List, ASpoolThatCannotBeOpenedCountsZero) {
  TempHome home;
  const fs::path dir = home.make_perch("broken");
  write_text(dir / "ready", "");
  // A directory where spool.db belongs cannot be opened as a database. The perch is still listed,
  // counting zero.
  fs::create_directory(dir / "spool.db");
  const ListOutcome outcome = list(false, false, false);
  ASSERT_EQ(outcome.online.size(), 1u);
  EXPECT_EQ(outcome.online[0].id, "broken");
  EXPECT_EQ(outcome.online[0].pending, 0u);
}

// The id shown for a name that is not UTF-8 holds U+FFFD, but the pending count comes from
// the spool of the directory itself, and no second perch appears under the shown name.
TEST(List, ANameThatIsNotUtf8ShowsReplacementButCountsItsOwnSpool) {
  MERL_SKIP_ON_WINDOWS("POSIX only: Windows names are UTF-16 (see env_win32_test)");
  TempHome home;
  // 0xff can never occur in UTF-8. shown is raw with that byte replaced by the UTF-8 encoding of
  // U+FFFD.
  const std::string raw = "odd\xff";
  const std::string shown = "odd\xEF\xBF\xBD";
  write_text(home.make_perch(raw) / "ready", "");
  ASSERT_TRUE(enqueue_message(raw, "x", "hello", home.merlery()).has_value());

  const ListOutcome outcome = list(false, false, false);
  ASSERT_EQ(outcome.online.size(), 1u);
  EXPECT_EQ(outcome.online[0].id, shown);
  EXPECT_EQ(outcome.online[0].pending, 1u);
  // No directory is made under the shown name, so the count of 1 came from the raw directory's
  // spool.
  EXPECT_FALSE(present(home.merlery() / shown));
}

}  // namespace
}  // namespace merl
