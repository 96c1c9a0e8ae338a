#include "common/registry.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace merl {
namespace {

// Other processes read this text back from the database's schema: keep it byte for byte.
constexpr std::string_view kCreateAgents = R"(CREATE TABLE IF NOT EXISTS agents (
            id TEXT PRIMARY KEY,
            address TEXT NOT NULL,
            pid INTEGER NOT NULL,
            started TEXT NOT NULL
        ))";

constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kDeleteAgent = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAll = "SELECT id, pid FROM agents";
constexpr std::string_view kInsertAgent =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDeleteAgentWithPid = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

// A stored pid as a process id: only integers from 0 to 4294967295 map.
std::optional<std::uint32_t> as_pid(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return {};
  return static_cast<std::uint32_t>(*value);
}

// The statement `sql` with ?1 bound to `id`, stepped to its first row; none on any failure
// or when there is no row.
std::optional<Statement> first_row_for_id(Connection& db, std::string_view sql,
                                          std::string_view id) {
  auto statement = db.prepare(sql);
  if (!statement || !statement->bind_text(1, id)) return {};
  auto row = statement->step();
  if (!row || !*row) return {};
  return std::move(*statement);
}

// The row's address text, unchanged; none for no row and for every failure.
std::optional<std::string> address_in(Connection& db, std::string_view id) {
  auto row = first_row_for_id(db, kSelectAddress, id);
  if (!row) return {};
  return row->column_text(0);
}

// The row's pid; none for no row, every failure, and a value that is no process id.
std::optional<std::uint32_t> pid_in(Connection& db, std::string_view id) {
  auto row = first_row_for_id(db, kSelectPid, id);
  if (!row) return {};
  return as_pid(row->column_int64(0));
}

std::expected<void, DbError> delete_agent(Connection& db, std::string_view id) {
  auto statement = db.prepare(kDeleteAgent);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(bound.error());
  return statement->run();
}

}  // namespace

std::expected<Connection, DbError> open_registry(const std::filesystem::path& merlery) {
  auto db = Connection::open_wal(merlery / kRegistryFileName);
  if (!db) return std::unexpected(db.error());
  if (auto created = db->execute(kCreateAgents); !created) return std::unexpected(created.error());
  return db;
}

std::optional<std::string> lookup_address(std::string_view id,
                                          const std::filesystem::path& merlery) {
  auto db = open_registry(merlery);
  if (!db) return {};
  return address_in(*db, id);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& merlery) {
  auto db = open_registry(merlery);
  if (!db) return {};
  return pid_in(*db, id);
}

std::optional<AgentRow> lookup_agent(std::string_view id, const std::filesystem::path& merlery) {
  auto db = open_registry(merlery);
  if (!db) return {};
  auto address = address_in(*db, id);
  if (!address) return {};
  return AgentRow{std::move(*address), pid_in(*db, id)};
}

std::optional<WallTime> registry_written(const std::filesystem::path& merlery) {
  const auto file = last_written(merlery / kRegistryFileName);
  const auto log = last_written(merlery / (std::string(kRegistryFileName) + "-wal"));
  if (file && log) return std::max(*file, *log);
  return file ? file : log;
}

std::expected<void, DbError> register_agent(std::string_view id, std::string_view address,
                                            std::uint32_t pid, std::string_view started,
                                            const std::filesystem::path& merlery) {
  auto db = open_registry(merlery);
  if (!db) return std::unexpected(db.error());
  auto insert = db->prepare(kInsertAgent);
  if (!insert) return std::unexpected(insert.error());
  for (auto bound : {insert->bind_text(1, id), insert->bind_text(2, address),
                     insert->bind_int64(3, pid), insert->bind_text(4, started)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return insert->run();
}

std::expected<void, DbError> unregister_agent(std::string_view id, std::uint32_t pid,
                                              const std::filesystem::path& merlery) {
  auto db = open_registry(merlery);
  if (!db) return std::unexpected(db.error());
  auto statement = db->prepare(kDeleteAgentWithPid);
  if (!statement) return std::unexpected(statement.error());
  for (auto bound : {statement->bind_text(1, id), statement->bind_int64(2, pid)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return statement->run();
}

std::expected<void, DbError> remove_agent(std::string_view id,
                                          const std::filesystem::path& merlery) {
  auto db = open_registry(merlery);
  if (!db) return std::unexpected(db.error());
  return delete_agent(*db, id);
}

std::expected<void, DbError> prune_dead_agents(const std::filesystem::path& merlery) {
  auto db = open_registry(merlery);
  if (!db) return std::unexpected(db.error());

  std::vector<std::pair<std::string, std::uint32_t>> mapped;
  {
    auto rows = db->prepare(kSelectAll);
    if (!rows) return std::unexpected(rows.error());
    auto row = rows->step();
    if (!row) return std::unexpected(row.error());
    // A row that cannot be read or mapped is skipped and kept; so is a failure to read the
    // rows after the first, which leaves those rows alone.
    while (row && *row) {
      auto id = rows->column_text(0);
      const auto pid = as_pid(rows->column_int64(1));
      if (id && pid) mapped.emplace_back(std::move(*id), *pid);
      row = rows->step();
    }
  }
  // Taken after the rows were read, so no earlier than the write of any of them.
  const auto written = registry_written(merlery);
  std::vector<std::string> dead;
  for (auto& [id, pid] : mapped) {
    if (!recorded_pid_running(pid, written)) dead.push_back(std::move(id));
  }

  for (const std::string& id : dead) {
    if (auto deleted = delete_agent(*db, id); !deleted) return std::unexpected(deleted.error());
  }
  return {};
}

}  // namespace merl
