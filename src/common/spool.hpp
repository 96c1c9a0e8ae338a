// The message spool of a perch: merlery/<id>/spool.db, a SQLite database in WAL mode with one
// table `messages`. Queues messages that could not go over TCP, counts the pending ones,
// reads them back for their agent and marks them delivered, and measures the spool. Every operation
// opens its own connection and closes it before it returns; any thread may call, and other
// processes may use the same file at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"

namespace merl {

inline constexpr std::string_view kSpoolFileName = "spool.db";
inline constexpr std::string_view kClockBeforeEpoch = "System clock before UNIX epoch";

// merlery/<id>/spool.db opened and brought to the current table layout. The perch
// directory is created when missing. An id that is_usable_perch_id refuses is an error
// before any path is formed, so nothing is ever created outside merlery.
std::expected<Connection, DbError> open_spool(std::string_view id,
                                              const std::filesystem::path& merlery);

// Inserts one message without expiry, then writes the perch's .has-messages marker (as
// resolved from the home); the marker is written only after the insert succeeded, and a
// failure to write it is ignored.
std::expected<void, DbError> enqueue_message(std::string_view id, std::string_view from_id,
                                             std::string_view body,
                                             const std::filesystem::path& merlery);

// Messages neither delivered nor expired at the current second.
std::expected<std::int64_t, DbError> pending_count(std::string_view id,
                                                   const std::filesystem::path& merlery);

// (number of rows, total characters of all bodies), delivered and expired rows included.
std::expected<std::pair<std::int64_t, std::int64_t>, DbError> spool_stats(
    std::string_view id, const std::filesystem::path& merlery);

// One message as it lies in a spool. The texts are valid UTF-8: bytes that another program
// stored and that are not become U+FFFD.
struct SpoolMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

// merlery/<id>/spool.db when a file of that name already stands there, opened as open_spool
// does, or, when `read_only`, for reading only and without any change to the database.
// None when there is no spool. Never creates the perch directory or the file.
std::expected<std::optional<Connection>, DbError> open_existing_spool(
    std::string_view id, const std::filesystem::path& merlery, bool read_only);

// The messages neither delivered nor expired at `now`, in row-id order, at most `limit`.
std::expected<std::vector<SpoolMessage>, DbError> read_pending(Connection& spool, std::int64_t now,
                                                               std::size_t limit);

// Marks one row delivered; a row that is gone meanwhile is no error.
std::expected<void, DbError> mark_delivered(Connection& spool, std::int64_t row_id);

// Whole seconds since 1970-01-01T00:00:00Z; throws FatalError when the clock reads earlier.
std::uint64_t now_secs();

}  // namespace merl
