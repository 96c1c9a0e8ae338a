// The agent registry on real SQLite files, with real child processes for live and dead
// pids: lookups, removal, and pruning of the rows whose listener has died.
#include "common/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/merlery.hpp"
#include "support/listener.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace merl {
namespace {

using testing::add_registry_row;
using testing::ChildProcess;
using testing::TempHome;

// home is declared before merlery, so the temporary home is constructed before merlery_dir() is
// called; swapping the two members would reverse that order.
class RegistryTest : public ::testing::Test {
 protected:
  // The ids left in the table, in id order.
  std::vector<std::string> ids() {
    std::vector<std::string> found;
    auto db = open_registry(merlery);
    EXPECT_TRUE(db);
    auto rows = db->prepare("SELECT id FROM agents ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows->step().value_or(false)) found.push_back(rows->column_text(0).value_or("?"));
    return found;
  }

  TempHome home;
  fs::path merlery = merlery_dir();
};

TEST_F(RegistryTest, LookupOnMissingFileCreatesEmptyTable) {
  EXPECT_EQ(lookup_address("a", merlery), std::nullopt);
  EXPECT_EQ(lookup_pid("a", merlery), std::nullopt);
  // A lookup on a missing registry leaves behind the .registry file with an empty agents table.
  ASSERT_TRUE(fs::is_regular_file(merlery / ".registry"));
  EXPECT_TRUE(ids().empty());

  auto db = open_registry(merlery);
  ASSERT_TRUE(db);
  auto schema = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_TRUE(schema && schema->step().value_or(false));
  // sqlite_master keeps the CREATE statement as written, so this must match its line breaks and
  // spaces exactly.
  EXPECT_EQ(schema->column_text(0),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  // WAL mode persists in the database file, so any later connection reads it back as "wal".
  EXPECT_EQ(mode->column_text(0), "wal");
}

// lookup_agent reads over one connection what the two lookups read over one each.
void expect_agent_as_lookups(std::string_view id, const fs::path& merlery) {
  const auto agent = lookup_agent(id, merlery);
  const auto address = lookup_address(id, merlery);
  // An agent must be found exactly when an address is, and its pid must equal what lookup_pid
  // answers, none included.
  EXPECT_EQ(agent.has_value(), address.has_value()) << id;
  if (agent && address) {
    EXPECT_EQ(agent->address, *address) << id;
    EXPECT_EQ(agent->pid, lookup_pid(id, merlery)) << id;
  }
}

TEST_F(RegistryTest, LookupsReturnStoredValuesUnchanged) {
  // The address comes back with its spaces kept, and 4294967295, the largest 32-bit value, is
  // still taken as a pid.
  add_registry_row(merlery, "a", " localhost:5000 ", 4294967295);
  add_registry_row(merlery, "b", "127.0.0.1:1", 0);
  EXPECT_EQ(lookup_address("a", merlery), " localhost:5000 ");
  EXPECT_EQ(lookup_pid("a", merlery), 4294967295u);
  EXPECT_EQ(lookup_pid("b", merlery), 0u);
  // Ids match case-sensitively: "A" does not find "a".
  EXPECT_EQ(lookup_address("A", merlery), std::nullopt);
  for (const char* id : {"a", "b", "A"}) expect_agent_as_lookups(id, merlery);
}

TEST_F(RegistryTest, ValuesOfTheWrongKindGiveNone) {
  add_registry_row(merlery, "neg", "x", -1);
  add_registry_row(merlery, "big", "x", 4294967296);
  {
    auto db = open_registry(merlery);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->execute("INSERT INTO agents VALUES ('blob', x'00', 'not a number', '2024'), "
                    "('real', 'x', 1.5, '2024')"));
  }
  // A pid below zero, above 4294967295, stored as text or stored as a real gives none.
  for (const char* id : {"neg", "big", "blob", "real"}) {
    EXPECT_EQ(lookup_pid(id, merlery), std::nullopt) << id;
  }
  // A blob address gives none, but a bad pid does not hide a text address.
  EXPECT_EQ(lookup_address("blob", merlery), std::nullopt);
  EXPECT_EQ(lookup_address("neg", merlery), "x");
  for (const char* id : {"neg", "big", "blob", "real"}) expect_agent_as_lookups(id, merlery);
}

TEST_F(RegistryTest, LookupsInAnUnusableMerleryGiveNone) {
  // No lookup, removal or prune creates a missing merlery directory; each one reports none or
  // false.
  const fs::path missing = home.path() / "no-such-dir";
  EXPECT_EQ(lookup_address("a", missing), std::nullopt);
  EXPECT_EQ(lookup_pid("a", missing), std::nullopt);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(remove_agent("a", missing));
  EXPECT_FALSE(prune_dead_agents(missing));
}

TEST_F(RegistryTest, RemoveAgentDeletesOnlyThatRow) {
  add_registry_row(merlery, "a", "x", 1);
  add_registry_row(merlery, "b", "x", 1);
  EXPECT_TRUE(remove_agent("a", merlery));
  // Removing an id that has no row still succeeds.
  EXPECT_TRUE(remove_agent("nobody", merlery));
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
}

TEST_F(RegistryTest, PruneDeletesOnlyRowsOfDeadProcesses) {
  EXPECT_TRUE(prune_dead_agents(merlery));  // new, empty table

  ChildProcess alive = ChildProcess::sleep(30);
  ChildProcess ended = ChildProcess::sleep(30);
  const std::uint32_t ended_pid = ended.pid();
  // Killed and reaped, so its pid no longer belongs to a running child.
  ended.kill_and_reap();
  add_registry_row(merlery, "alive", "127.0.0.1:1", alive.pid());
  add_registry_row(merlery, "dead", "127.0.0.1:1", testing::dead_pid());
  add_registry_row(merlery, "ended", "127.0.0.1:1", ended_pid);
  add_registry_row(merlery, "zero", "127.0.0.1:1", 0);  // pid 0 is never running
  add_registry_row(merlery, "neg", "127.0.0.1:1", -1);
  add_registry_row(merlery, "big", "127.0.0.1:1", 4294967296);

  ASSERT_TRUE(prune_dead_agents(merlery));
  // zero, dead and ended are removed; neg and big, whose pids fit no 32-bit value, stay; the ids
  // come back sorted.
  EXPECT_EQ(ids(), (std::vector<std::string>{"alive", "big", "neg"}));

  ASSERT_TRUE(prune_dead_agents(merlery));  // every mappable row runs: nothing changes
  EXPECT_EQ(ids(), (std::vector<std::string>{"alive", "big", "neg"}));
}

}  // namespace
}  // namespace merl
