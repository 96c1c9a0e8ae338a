// The agent registry: merlery/.registry, a SQLite database in WAL mode whose table `agents`
// maps an agent id to the socket address it listens on and the pid of the listener. Listening
// agents (other processes, and `merl listen`) insert their own rows. Every operation opens
// its own connection and closes it before it returns; any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "common/types.hpp"

namespace merl {

inline constexpr std::string_view kRegistryFileName = ".registry";

// merlery/.registry opened (created when missing, with an empty `agents` table). The
// merlery directory itself is never created here.
std::expected<Connection, DbError> open_registry(const std::filesystem::path& merlery);

// The stored address text, unchanged; none for no row and for every failure.
std::optional<std::string> lookup_address(std::string_view id,
                                          const std::filesystem::path& merlery);
// The stored pid; none for no row, every failure, and a value outside 0..4294967295.
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& merlery);

// What delivery needs of an agent's row: the address text as lookup_address gives it and
// the pid as lookup_pid gives it, read with the same two statements over one connection.
// None when the address is none.
struct AgentRow {
  std::string address;
  std::optional<std::uint32_t> pid;
};
std::optional<AgentRow> lookup_agent(std::string_view id, const std::filesystem::path& merlery);

// When a row was last written at the latest: the newest change of .registry or its
// write-ahead log. A row's pid is judged against it (recorded_pid_running); none when
// neither file can be examined.
std::optional<WallTime> registry_written(const std::filesystem::path& merlery);

// Inserts the agent's row, or replaces the row that the id already has.
std::expected<void, DbError> register_agent(std::string_view id, std::string_view address,
                                            std::uint32_t pid, std::string_view started,
                                            const std::filesystem::path& merlery);

// Deletes the agent's row only while it still names `pid`: a listener that started since
// under the same id keeps its row.
std::expected<void, DbError> unregister_agent(std::string_view id, std::uint32_t pid,
                                              const std::filesystem::path& merlery);

// Deletes the agent's row; an id without a row succeeds.
std::expected<void, DbError> remove_agent(std::string_view id,
                                          const std::filesystem::path& merlery);

// Deletes every row whose pid is not running (recorded_pid_running against
// registry_written). All rows are read before the first delete;
// rows whose pid cannot be read as a process id are kept. The first failing delete ends it.
std::expected<void, DbError> prune_dead_agents(const std::filesystem::path& merlery);

}  // namespace merl
