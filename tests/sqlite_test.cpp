// The SQLite layer on real database files: errors carry extended result codes, typed column
// reads refuse other types, and a relative name beginning with "file:" stays a plain path.
#include "common/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "support/temp_home.hpp"
#include "support/windows_skip.hpp"

namespace merl {
namespace {

using testing::TempDir;

TEST(Sqlite, OpenCreatesTheFileAndRunsStatements) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "a.db");
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->execute("CREATE TABLE t (i INTEGER, s TEXT)"));
  auto insert = db->prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_int64(1, -7));
  ASSERT_TRUE(insert->bind_text(2, std::string_view("a\0b", 3)));
  ASSERT_TRUE(insert->run());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a.db"));

  // The extra NULL, real and blob columns cover the storage classes that are neither integer nor
  // text, each checked against both readers below.
  auto select = db->prepare("SELECT i, s, NULL, 1.5, x'ff' FROM t");
  ASSERT_TRUE(select);
  auto row = select->step();
  // The outer check is for no error and the inner one for a row being available.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(select->column_int64(0), -7);
  EXPECT_EQ(select->column_text(1), std::string("a\0b", 3));
  // Every other type gives none from both readers.
  EXPECT_EQ(select->column_text(0), std::nullopt);
  EXPECT_EQ(select->column_int64(1), std::nullopt);
  for (int column : {2, 3, 4}) {
    EXPECT_EQ(select->column_int64(column), std::nullopt) << column;
    EXPECT_EQ(select->column_text(column), std::nullopt) << column;
  }
  // The table has one row, so a second step succeeds with false, marking the end of rows rather
  // than an error.
  row = select->step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST(Sqlite, TextThatIsNotUtf8ReadsAsNone) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "a.db");
  ASSERT_TRUE(db);
  // The cast keeps the bytes as they are, and a leading 0xff byte is never valid UTF-8, so a
  // column whose type is text still reads as none.
  auto select = db->prepare("SELECT CAST(x'ff41' AS TEXT)");
  ASSERT_TRUE(select);
  // value_or(false) turns both an error and "no row" into a failed assertion.
  ASSERT_TRUE(select->step().value_or(false));
  EXPECT_EQ(select->column_text(0), std::nullopt);
}

TEST(Sqlite, ErrorsCarryExtendedResultCodes) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "a.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES ('x')"));
  auto again = db->execute("INSERT INTO t VALUES ('x')");
  ASSERT_FALSE(again);
  // The code is the extended one, not plain SQLITE_CONSTRAINT, while SQLite's message for a
  // primary key violation still says UNIQUE.
  EXPECT_EQ(again.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_NE(again.error().text().find("UNIQUE constraint failed"), std::string::npos)
      << again.error().text();

  auto bad = db->prepare("SELECT FROM nowhere");
  ASSERT_FALSE(bad);
  // A syntax error found while preparing carries only the primary code.
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
}

TEST(Sqlite, OpeningADirectoryFails) {
  TempDir dir;
  auto db = Connection::open(dir.path());
  ASSERT_FALSE(db);
  // This failure is checked through fs_error against std::errc rather than through an SQLite code.
  EXPECT_EQ(db.error().fs_error, std::errc::is_a_directory) << db.error().text();
}

TEST(Sqlite, BusyTimeoutIsSet) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "a.db");
  ASSERT_TRUE(db);
  auto pragma = db->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(pragma && pragma->step().value_or(false));
  EXPECT_EQ(pragma->column_int64(0), 5000);
}

TEST(Sqlite, RelativeNameStartingWithFileIsAPlainPath) {
  MERL_SKIP_ON_WINDOWS("':' and '?' cannot stand in a Windows file name");
  TempDir dir;
  const auto old = std::filesystem::current_path();
  // The name is relative, so the working directory moves into the temporary directory; the old one
  // is put back before the file is looked for.
  std::filesystem::current_path(dir.path());
  {
    // Taken as a URI, this would open x.db read-only and the CREATE TABLE would fail; here it
    // succeeds and a file with this whole literal name appears.
    auto db = Connection::open("file:x.db?mode=ro");
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_TRUE(db->execute("CREATE TABLE t (i)"));
  }
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:x.db?mode=ro"));
}

}  // namespace
}  // namespace merl
