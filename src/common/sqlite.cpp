#include "common/sqlite.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace merl {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kJournalModeWal = "PRAGMA journal_mode=WAL";
constexpr std::string_view kBusyTimeoutPragma = "PRAGMA busy_timeout=5000";
constexpr auto kBusyRetryPause = std::chrono::milliseconds(10);
// NOFOLLOW: a database file that is a link is refused, so SQLite never writes or creates a
// file that the link points to.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
// The files SQLite keeps beside a database: its journals and the shared-memory index.
constexpr std::array<std::string_view, 3> kCompanionSuffixes = {"-wal", "-shm", "-journal"};
constexpr std::string_view kNotARegularFile = "not a regular file: {}";
constexpr std::string_view kCannotCreate = "cannot create {}";
constexpr std::string_view kCannotOpen = "cannot open {}";
constexpr int kReadOnlyFlags =
    SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

// The file name handed to SQLite: UTF-8 on every platform. With URI names enabled, a relative
// path that happens to begin with "file:" would be read as a URI naming another file; "./"
// in front keeps it a plain path.
std::string sqlite_file_name(const std::filesystem::path& file) {
  std::string name = path_key(file);
  if (name.starts_with("file:")) name.insert(0, "./");
  return name;
}

DbError not_a_regular_file(const std::filesystem::path& path, std::errc cause) {
  return DbError{0, fmt::format(kNotARegularFile, path_text(path)), std::make_error_code(cause)};
}

// Refuses companion files that are anything but regular files or missing (a link, even a
// dangling one, a directory, a FIFO): SQLite would follow or block on them.
std::expected<void, DbError> check_companion_files(const std::filesystem::path& file) {
  for (const std::string_view suffix : kCompanionSuffixes) {
    std::filesystem::path companion = file;
    companion += std::string(suffix);
    const FileKind kind = entry_kind(companion);
    if (kind != FileKind::Missing && kind != FileKind::Regular) {
      return std::unexpected(not_a_regular_file(companion, std::errc::invalid_argument));
    }
  }
  return {};
}

// The database file itself must be a regular file, seen without following a link.
std::expected<void, DbError> check_database_file(const std::filesystem::path& file) {
  switch (entry_kind(file)) {
    case FileKind::Regular:
      return {};
    case FileKind::Missing:
      return std::unexpected(DbError{0, fmt::format(kCannotOpen, path_text(file)),
                                     std::make_error_code(std::errc::no_such_file_or_directory)});
    case FileKind::Directory:
      return std::unexpected(not_a_regular_file(file, std::errc::is_a_directory));
    case FileKind::Link:
      return std::unexpected(not_a_regular_file(file, std::errc::too_many_symbolic_link_levels));
    default:
      return std::unexpected(not_a_regular_file(file, std::errc::invalid_argument));
  }
}

// Refuses a database whose file or companion files are anything but regular files or
// missing, before SQLite opens or creates any of them. A missing database file is created
// here, private to the user; SQLite gives its companion files the same mode.
std::expected<void, DbError> prepare_database_file(const std::filesystem::path& file) {
  if (auto companions = check_companion_files(file); !companions) return companions;
  if (entry_kind(file) == FileKind::Missing) {
    // Another process may create it first; it is then checked as it stands.
    if (auto made = create_new_file(file); !made && made.error() != std::errc::file_exists) {
      return std::unexpected(DbError{0, fmt::format(kCannotCreate, path_text(file)), made.error()});
    }
  }
  return check_database_file(file);
}

DbError error_of(sqlite3* db, int code) {
  return DbError{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code), {}};
}

}  // namespace

std::string DbError::text() const {
  if (fs_error) return fmt::format("{}: {}", message, fs_error.message());
  return fmt::format("{} (SQLite result code {})", message, code);
}

// ---- Connection ------------------------------------------------------------------------

std::expected<Connection, DbError> Connection::open(const std::filesystem::path& file) {
  if (auto prepared = prepare_database_file(file); !prepared) {
    return std::unexpected(prepared.error());
  }
  return open_with_flags(file, kOpenFlags);
}

std::expected<Connection, DbError> Connection::open_read_only(const std::filesystem::path& file) {
  // A FIFO would block SQLite's open for as long as no one writes to it.
  if (auto companions = check_companion_files(file); !companions) {
    return std::unexpected(companions.error());
  }
  if (auto database = check_database_file(file); !database) {
    return std::unexpected(database.error());
  }
  return open_with_flags(file, kReadOnlyFlags);
}

std::expected<Connection, DbError> Connection::open_with_flags(const std::filesystem::path& file,
                                                               int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(sqlite_file_name(file).c_str(), &db, flags, nullptr);
  // SQLite hands out a handle even when opening fails; the Connection closes it either way.
  Connection connection(db);
  if (db == nullptr) return std::unexpected(error_of(nullptr, rc));
  sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, sqlite3_extended_errcode(db)));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return connection;
}

std::expected<Connection, DbError> Connection::open_wal(const std::filesystem::path& file) {
  auto db = open(file);
  if (!db) return db;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto wal = db->execute(kJournalModeWal);
    if (wal) break;
    const bool busy = (wal.error().code & 0xff) == SQLITE_BUSY;
    if (!busy || std::chrono::steady_clock::now() >= deadline) return std::unexpected(wal.error());
    std::this_thread::sleep_for(kBusyRetryPause);
  }
  if (auto timeout = db->execute(kBusyTimeoutPragma); !timeout) {
    return std::unexpected(timeout.error());
  }
  return db;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::expected<void, DbError> Connection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  return {};
}

std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(DbError{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG), {}});
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  Statement statement(db_, stmt);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return statement;
}

DbError Connection::error(int code) const {
  return error_of(db_, code);
}

// ---- Statement -------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

std::expected<void, DbError> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

std::expected<void, DbError> Statement::bind_text(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, DbError> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<bool, DbError> Statement::step() {
  // An empty statement text prepares to no statement at all: nothing to run.
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

std::expected<void, DbError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::optional<std::int64_t> Statement::column_int64(int column) const {
  if (stmt_ == nullptr || sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return {};
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::string> Statement::column_text(int column) const {
  auto text = column_bytes(column);
  if (!text || !is_valid_utf8(*text)) return {};
  return text;
}

std::optional<std::string> Statement::column_bytes(int column) const {
  if (stmt_ == nullptr || sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return {};
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr) return std::string();
  return std::string(bytes, static_cast<std::size_t>(size));
}

}  // namespace merl
