/*
 * Keeps each perch's message spool in a SQLite file under the perch directory. open_spool checks
 * the id, makes the directory and brings the table to the current column set. enqueue_message,
 * pending_count and spool_stats each open their own connection through it, while read_pending and
 * mark_delivered work on a connection the caller got from open_spool or open_existing_spool. A
 * message is pending while its delivered flag is 0 and its time to live, if positive, has not run
 * out at the given second; now_secs supplies that second.
 */
#include "common/spool.hpp"

#include <fmt/core.h>

#include <chrono>
#include <system_error>

#include "common/fatal.hpp"
#include "common/merlery.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace merl {
namespace {

// Other processes read this text back from the database's schema: keep it byte for byte.
constexpr std::string_view kCreateMessages = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        ))";

// Upgrades for spools written before these columns existed; on a current table they fail.
constexpr std::string_view kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

// Every new row starts with deferred 0, and delivered takes its table default of 0.
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
// ?1 is the current second. A ttl of 0 or less never expires; with created_at 100 and ttl 10, a
// message counts through second 110 and no longer at 111.
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kCountAll = "SELECT COUNT(*) FROM messages";
constexpr std::string_view kTotalLength = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

// The cause text that now_secs attaches to its FatalError.
constexpr std::string_view kClockCause = "the wall clock reads a time before 1970-01-01";

// Creates the perch directory unless something already stands there. A directory that
// another process creates meanwhile counts as success.
std::expected<void, DbError> ensure_perch_directory(const fs::path& dir) {
  if (path_exists(dir)) return {};
  if (auto made = make_directories(dir); !made && !path_is_directory(dir)) {
    return std::unexpected(
        DbError{0, fmt::format("cannot create perch directory {}", path_text(dir)), made.error()});
  }
  return {};
}

// Runs a statement whose single row holds one integer in column 0.
std::expected<std::int64_t, DbError> query_int64(Connection& db, std::string_view sql,
                                                 std::optional<std::int64_t> param = {}) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (param) {
    if (auto bound = statement->bind_int64(1, *param); !bound) {
      return std::unexpected(bound.error());
    }
  }
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // No row at all, or a column that does not read as an integer, becomes the error below.
  const auto value = *row ? statement->column_int64(0) : std::nullopt;
  if (!value) return std::unexpected(DbError{0, fmt::format("no integer from: {}", sql), {}});
  return *value;
}

}  // namespace

std::expected<Connection, DbError> open_spool(std::string_view id, const fs::path& merlery) {
  if (!is_usable_perch_id(id)) {
    return std::unexpected(DbError{0, fmt::format("not a usable perch id: \"{}\"", id),
                                   std::make_error_code(std::errc::invalid_argument)});
  }
  const fs::path perch = merlery / text_path(id);
  if (auto made = ensure_perch_directory(perch); !made) return std::unexpected(made.error());

  auto db = Connection::open_wal(perch / kSpoolFileName);
  if (!db) return std::unexpected(db.error());
  // IF NOT EXISTS leaves an older table untouched, so the two ALTERs that follow add any missing
  // column. Their results are dropped because each one fails once its column exists.
  if (auto created = db->execute(kCreateMessages); !created) {
    return std::unexpected(created.error());
  }
  (void)db->execute(kAddDelivered);
  (void)db->execute(kAddDeferred);
  return db;
}

std::expected<std::optional<Connection>, DbError> open_existing_spool(std::string_view id,
                                                                      const fs::path& merlery,
                                                                      bool read_only) {
  if (!is_usable_perch_id(id)) return std::optional<Connection>();
  const fs::path file = merlery / text_path(id) / kSpoolFileName;
  // A directory called spool.db counts as no spool, as does an unusable id, so neither is an
  // error.
  if (!path_exists(file) || path_is_directory(file)) return std::optional<Connection>();
  // The writable road goes through open_spool, which may run the table upgrades; the read-only
  // road changes nothing.
  auto db = read_only ? Connection::open_read_only(file) : open_spool(id, merlery);
  if (!db) return std::unexpected(db.error());
  return std::optional<Connection>(std::move(*db));
}

std::expected<std::vector<SpoolMessage>, DbError> read_pending(Connection& spool, std::int64_t now,
                                                               std::size_t limit) {
  auto select = spool.prepare(kSelectPending);
  if (!select) return std::unexpected(select.error());
  for (auto bound :
       {select->bind_int64(1, now), select->bind_int64(2, static_cast<std::int64_t>(limit))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  std::vector<SpoolMessage> messages;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    SpoolMessage message;
    // A NULL id or created_at reads as 0, and a NULL text reads as empty.
    message.id = select->column_int64(0).value_or(0);
    message.from_id = lossy_utf8(select->column_bytes(1).value_or(""));
    message.body = lossy_utf8(select->column_bytes(2).value_or(""));
    message.created_at = select->column_int64(3).value_or(0);
    messages.push_back(std::move(message));
  }
  return messages;
}

// An UPDATE that matches no row still runs successfully, which is why a row gone meanwhile is no
// error.
std::expected<void, DbError> mark_delivered(Connection& spool, std::int64_t row_id) {
  auto update = spool.prepare(kMarkDelivered);
  if (!update) return std::unexpected(update.error());
  if (auto bound = update->bind_int64(1, row_id); !bound) return std::unexpected(bound.error());
  return update->run();
}

std::expected<void, DbError> enqueue_message(std::string_view id, std::string_view from_id,
                                             std::string_view body, const fs::path& merlery) {
  auto db = open_spool(id, merlery);
  if (!db) return std::unexpected(db.error());
  // Taken before the insert, so a clock reading before 1970 throws before any message is inserted.
  const auto now = static_cast<std::int64_t>(now_secs());

  auto insert = db->prepare(kInsertMessage);
  if (!insert) return std::unexpected(insert.error());
  // A ttl_seconds of 0 keeps the message pending until it is marked delivered.
  for (auto bound : {insert->bind_text(1, from_id), insert->bind_text(2, body),
                     insert->bind_int64(3, now), insert->bind_int64(4, 0)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto inserted = insert->run(); !inserted) return std::unexpected(inserted.error());

  mark_has_messages(id);
  return {};
}

std::expected<std::int64_t, DbError> pending_count(std::string_view id, const fs::path& merlery) {
  auto db = open_spool(id, merlery);
  if (!db) return std::unexpected(db.error());
  // The current second binds ?1, so expired messages are left out of the count.
  return query_int64(*db, kCountPending, static_cast<std::int64_t>(now_secs()));
}

std::expected<std::pair<std::int64_t, std::int64_t>, DbError> spool_stats(std::string_view id,
                                                                          const fs::path& merlery) {
  auto db = open_spool(id, merlery);
  if (!db) return std::unexpected(db.error());
  // Both queries run on the one connection; an error from either is returned and no pair is
  // formed.
  auto count = query_int64(*db, kCountAll);
  if (!count) return std::unexpected(count.error());
  auto total = query_int64(*db, kTotalLength);
  if (!total) return std::unexpected(total.error());
  return std::pair{*count, *total};
}

std::uint64_t now_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // The sign is tested on the raw count because duration_cast truncates toward zero: half a second
  // before 1970 would otherwise yield 0 seconds.
  if (since_epoch.count() < 0) throw FatalError(kClockBeforeEpoch, kClockCause);
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace merl
