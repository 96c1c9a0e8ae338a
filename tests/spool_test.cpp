// The message spool on real SQLite files in a temporary home: layout, counting, the upgrade
// of old tables, the has-messages marker, refused ids, and queuing from several processes.
#include "common/spool.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

#include "common/merlery.hpp"
#include "support/temp_home.hpp"

namespace merl {
namespace {

using testing::TempHome;

// A connection to the spool file for reading rows and planting test data.
Connection raw_spool(const fs::path& merlery, std::string_view id) {
  // Opens spool.db directly, without open_spool's setup, so that rows can be read and planted past
  // the code under test; the perch directory must already exist.
  auto db = Connection::open(merlery / std::string(id) / "spool.db");
  EXPECT_TRUE(db) << db.error().text();
  return std::move(*db);
}

// Writes delivered and ttl_seconds as given and leaves deferred at its default; its ASSERTs end
// only this helper, not the calling test.
void insert_row(const fs::path& merlery, std::string_view id, std::int64_t created_at,
                std::int64_t ttl, std::int64_t delivered, std::string_view body = "b") {
  Connection db = raw_spool(merlery, id);
  auto insert = db.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
      "VALUES ('x', ?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_text(1, body));
  ASSERT_TRUE(insert->bind_int64(2, created_at));
  ASSERT_TRUE(insert->bind_int64(3, ttl));
  ASSERT_TRUE(insert->bind_int64(4, delivered));
  ASSERT_TRUE(insert->run());
}

class SpoolTest : public ::testing::Test {
 protected:
  TempHome home;
  // home is constructed first, so merlery_dir() is called only after the temporary home exists.
  fs::path merlery = merlery_dir();
};

TEST_F(SpoolTest, FreshSpoolIsCreatedEmpty) {
  // Counting on an id that was never opened creates its spool.db but no .has-messages marker.
  EXPECT_EQ(pending_count("a", merlery), 0);
  // The pair holds the row count and the number of body characters summed over all rows.
  EXPECT_EQ(spool_stats("b", merlery), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  for (const char* id : {"a", "b"}) {
    EXPECT_TRUE(fs::is_regular_file(merlery / id / "spool.db")) << id;
    EXPECT_FALSE(fs::exists(merlery / id / ".has-messages")) << id;
  }
  // Opening a current spool again succeeds although both upgrades then fail.
  EXPECT_TRUE(open_spool("a", merlery));
  EXPECT_TRUE(open_spool("a", merlery));
}

TEST_F(SpoolTest, SchemaAndJournalModeAreWhatOtherProcessesExpect) {
  ASSERT_TRUE(open_spool("a", merlery));
  Connection db = raw_spool(merlery, "a");
  auto schema = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'messages'");
  ASSERT_TRUE(schema && schema->step().value_or(false));
  EXPECT_EQ(schema->column_text(0),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        )");
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST_F(SpoolTest, QueuedMessageRow) {
  home.make_perch("a");
  // created_at must land between these two readings of the clock.
  const auto before = static_cast<std::int64_t>(now_secs());
  ASSERT_TRUE(enqueue_message("a", "", "héllo\nworld", merlery));
  ASSERT_TRUE(enqueue_message("a", "agent-7", "second", merlery));
  const auto after = static_cast<std::int64_t>(now_secs());

  Connection db = raw_spool(merlery, "a");
  auto rows = db.prepare(
      "SELECT id, from_id, typeof(from_id), body, created_at, ttl_seconds, delivered, deferred "
      "FROM messages ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->step().value_or(false));
  EXPECT_EQ(rows->column_text(1), "");
  EXPECT_EQ(rows->column_text(2), "text");  // an empty sender is text, not NULL
  EXPECT_EQ(rows->column_text(3), "héllo\nworld");
  const auto created = rows->column_int64(4).value_or(-1);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // ttl_seconds, delivered and deferred all start at 0.
  for (int column : {5, 6, 7}) EXPECT_EQ(rows->column_int64(column), 0) << column;
  const auto first_id = rows->column_int64(0).value_or(0);
  ASSERT_TRUE(rows->step().value_or(false));
  // Ids rise with each insert.
  EXPECT_GT(rows->column_int64(0).value_or(0), first_id);
  EXPECT_EQ(rows->column_text(1), "agent-7");
  // value_or(true) turns an error into a seeming row, so only a clean end passes.
  EXPECT_FALSE(rows->step().value_or(true));

  EXPECT_EQ(pending_count("a", merlery), 2);
  EXPECT_TRUE(fs::exists(merlery / "a" / ".has-messages"));
  // The marker holds no bytes.
  EXPECT_EQ(fs::file_size(merlery / "a" / ".has-messages"), 0u);
}

TEST_F(SpoolTest, LifetimeBoundaryAndDelivered) {
  ASSERT_TRUE(open_spool("a", merlery));
  // The boundary rows are planted relative to the current second; a tick of the clock in
  // between would shift them, so the count is taken again until the second stays the same.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(raw_spool(merlery, "a").execute("DELETE FROM messages"));
    const auto now = static_cast<std::int64_t>(now_secs());
    // A row stays pending while created_at plus ttl is not before now: now - 60 + 60 = now stays,
    // while now - 61 + 60 = now - 1 has gone.
    insert_row(merlery, "a", now - 60, 60, 0);       // expires at now: pending
    insert_row(merlery, "a", now - 61, 60, 0);       // expired a second ago
    insert_row(merlery, "a", now - 1000000, -5, 0);  // negative lifetime never expires
    insert_row(merlery, "a", now - 1000000, 0, 0);   // no lifetime
    insert_row(merlery, "a", now, 0, 1, "abc");      // delivered
    insert_row(merlery, "a", now, 0, 7, "de");       // any non-zero value means delivered
    // Pending are rows 1, 3 and 4; the expired and delivered rows drop out.
    const auto pending = pending_count("a", merlery);
    // A changed second means the rows were judged against a different now, so the round is
    // repeated.
    if (static_cast<std::int64_t>(now_secs()) != now) continue;
    EXPECT_EQ(pending, 3);
    // Stats count every row, expired and delivered ones too: 6 rows and 1+1+1+1+3+2 = 9
    // characters.
    EXPECT_EQ(spool_stats("a", merlery), (std::pair<std::int64_t, std::int64_t>{6, 9}));
    return;
  }
  FAIL() << "the clock ticked during every attempt";
}

TEST_F(SpoolTest, StatsCountCharactersNotBytes) {
  ASSERT_TRUE(enqueue_message("a", "", "äöü", merlery));  // 3 characters, 6 bytes
  ASSERT_TRUE(enqueue_message("a", "", "𝄞x", merlery));   // 2 characters, 5 bytes
  ASSERT_TRUE(enqueue_message("a", "", "", merlery));
  // 3 rows and 3 + 2 + 0 = 5 characters, not the 11 bytes.
  EXPECT_EQ(spool_stats("a", merlery), (std::pair<std::int64_t, std::int64_t>{3, 5}));
}

TEST_F(SpoolTest, OldTableIsUpgradedOnOpen) {
  home.make_perch("old");
  {
    Connection db = raw_spool(merlery, "old");
    // This older table lacks the delivered and deferred columns.
    ASSERT_TRUE(db.execute(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
        "DEFAULT 0)"));
    ASSERT_TRUE(
        db.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('x', "
                   "'old body', 1)"));
  }
  // Opening upgrades the table; the old row counts as pending, so the added columns take their
  // default of 0.
  EXPECT_EQ(pending_count("old", merlery), 1);
  ASSERT_TRUE(enqueue_message("old", "y", "new", merlery));
  Connection db = raw_spool(merlery, "old");
  auto rows = db.prepare("SELECT delivered, deferred FROM messages ORDER BY id");
  ASSERT_TRUE(rows);
  for (int row = 0; row < 2; ++row) {
    ASSERT_TRUE(rows->step().value_or(false));
    EXPECT_EQ(rows->column_int64(0), 0);
    EXPECT_EQ(rows->column_int64(1), 0);
  }
  EXPECT_EQ(pending_count("old", merlery), 2);
}

TEST_F(SpoolTest, MarkerOnlyAfterSuccessfulInsert) {
  ASSERT_TRUE(open_spool("a", merlery));
  // The trigger aborts every insert into messages, so enqueue_message fails with a nonzero code.
  ASSERT_TRUE(raw_spool(merlery, "a")
                  .execute("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT "
                           "RAISE(ABORT, 'no'); END"));
  auto refused = enqueue_message("a", "", "hello", merlery);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().code, 0);
  // No marker exists after the failed insert, so the marker is written only once the row is
  // stored.
  EXPECT_FALSE(fs::exists(merlery / "a" / ".has-messages"));

  // A marker that cannot be written does not turn a stored message into a failure.
  fs::create_directories(merlery / "b" / ".has-messages");
  EXPECT_TRUE(enqueue_message("b", "", "hello", merlery));
  EXPECT_EQ(pending_count("b", merlery), 1);
}

TEST_F(SpoolTest, UnusableIdsAreRefusedBeforeAnyPathIsFormed) {
  const fs::path outside = home.path() / "outside";
  const fs::path nested = merlery / "x" / "y";
  // Empty, dot names, separators of either kind, an embedded NUL, a drive prefix and an absolute
  // path.
  const std::vector<std::string> ids = {
      "", ".", "..", "../outside", "x/y", "x\\y", std::string("x\0y", 3), "C:evil", "/abs"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto opened = open_spool(id, merlery);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().fs_error);
    EXPECT_FALSE(enqueue_message(id, "", "body", merlery));
    // Counting and stats give no value for such ids either.
    EXPECT_FALSE(pending_count(id, merlery));
    EXPECT_FALSE(spool_stats(id, merlery));
  }
  // Nothing was created inside or outside merlery, and no spool.db appeared in merlery or in the
  // home.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(merlery / "x"));
  EXPECT_FALSE(fs::exists(merlery / "spool.db"));
  EXPECT_FALSE(fs::exists(home.path() / "spool.db"));
}

TEST_F(SpoolTest, PerchDirectoryThatCannotBeCreated) {
  // merlery/blocked is a plain file, so merlery/blocked/... cannot be a directory.
  testing::write_text(merlery / "blocked", "");
  auto opened = open_spool("blocked", merlery);
  ASSERT_FALSE(opened);  // the file stands there, so SQLite fails to open blocked/spool.db
  const fs::path missing_parent = home.path() / "plain-file";
  testing::write_text(missing_parent, "");
  // Here merlery itself is a plain file, so the perch directory cannot be made, and the error is
  // marked fs_error.
  auto made = open_spool("a", missing_parent);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().fs_error) << made.error().text();
}

// Several processes queue into one new spool at the same moment; every message arrives.
TEST_F(SpoolTest, ConcurrentProcessesLoseNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: the writers are forked";
#else
  // Six writers of 50 messages each: 300 rows in all, with bodies p0-0 to p5-49, all distinct.
  constexpr int kProcesses = 6;
  constexpr int kEach = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child queues its messages and counts failures, printing each one to stderr.
    if (child == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string body = "p" + std::to_string(p) + "-" + std::to_string(i);
        auto queued = enqueue_message("shared", "p" + std::to_string(p), body, merlery);
        if (!queued) {
          std::fprintf(stderr, "%s: %s\n", body.c_str(), queued.error().text().c_str());
          ++failures;
        }
      }
      ::_exit(failures > 125 ? 125 : failures);
    }
    children.push_back(child);
  }
  int failed = 0;
  for (pid_t child : children) {
    int status = 0;
    // Each child is reaped by its pid; a child killed by a signal fails WIFEXITED.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    failed += WEXITSTATUS(status);
  }
  EXPECT_EQ(failed, 0);
  // Every message is pending and every body is distinct, so none was lost or stored twice.
  EXPECT_EQ(pending_count("shared", merlery), kProcesses * kEach);
  Connection db = raw_spool(merlery, "shared");
  auto distinct = db.prepare("SELECT COUNT(DISTINCT body) FROM messages");
  ASSERT_TRUE(distinct && distinct->step().value_or(false));
  EXPECT_EQ(distinct->column_int64(0), kProcesses * kEach);
#endif
}

TEST(NowSecs, FollowsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // now_secs gives whole seconds since the epoch, so it lies at the earlier reading or up to one
  // second after it.
  const auto now = static_cast<std::int64_t>(now_secs());
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 1);
}

}  // namespace
}  // namespace merl
