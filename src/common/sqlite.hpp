// A small RAII layer over SQLite's C interface: one connection, one prepared statement, and
// DbError, the single failure type of the spool and the registry. A Connection and its
// Statements belong to one thread at a time; they are closed when they go out of scope.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

struct sqlite3;
struct sqlite3_stmt;

namespace merl {

// SQLite's (extended) result code and message, or the file-system error met while
// preparing a database (then `code` is 0 and `fs_error` is set).
struct DbError {
  int code = 0;
  std::string message;
  std::error_code fs_error;

  // One line for a person: the message, then the result code or the file-system error.
  std::string text() const;
};

class Statement;

class Connection {
 public:
  // Opens `file` read-write, creating it when missing (READWRITE, CREATE, URI, NOMUTEX,
  // NOFOLLOW, default VFS), with a 5000 ms busy time-out and extended result codes. A file,
  // journal or shared-memory file that is a link or no regular file is refused before SQLite
  // touches it; a new database file is private to the user.
  static std::expected<Connection, DbError> open(const std::filesystem::path& file);
  // open(), then the pragmas journal_mode = WAL and busy_timeout = 5000. While other
  // processes open the same new file, the switch to WAL can fail as busy at once, without
  // SQLite waiting; it is then tried again until the busy time-out has passed.
  static std::expected<Connection, DbError> open_wal(const std::filesystem::path& file);
  // Opens an existing `file` for reading only, with the same busy time-out; nothing in the
  // database is changed through this connection. A file or companion file that is a link or
  // no regular file is refused as open() refuses it, so that opening never blocks.
  static std::expected<Connection, DbError> open_read_only(const std::filesystem::path& file);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares one statement, steps it once and finalizes it; a returned row is ignored.
  std::expected<void, DbError> execute(std::string_view sql);
  std::expected<Statement, DbError> prepare(std::string_view sql);

  // The connection's current error as a DbError with the given result code.
  DbError error(int code) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static std::expected<Connection, DbError> open_with_flags(const std::filesystem::path& file,
                                                            int flags);
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...); text is bound as UTF-8.
  std::expected<void, DbError> bind_text(int index, std::string_view value);
  std::expected<void, DbError> bind_int64(int index, std::int64_t value);

  // Advances to the next row: true when a row is there, false when the statement is done.
  std::expected<bool, DbError> step();
  // Steps until done, ignoring rows; for INSERT and DELETE.
  std::expected<void, DbError> run();

  // Column readers of the current row; none when the value has another type (and, for text,
  // when it is not valid UTF-8). Columns are numbered from 0.
  std::optional<std::int64_t> column_int64(int column) const;
  std::optional<std::string> column_text(int column) const;
  // A text column's bytes as stored, whether valid UTF-8 or not; none for another type.
  std::optional<std::string> column_bytes(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::expected<void, DbError> check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace merl
