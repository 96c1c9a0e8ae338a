// Doctor checks over what agents share beyond their perches: the agent registry and the
// tracked repository.
#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/git.hpp"
#include "common/merlery.hpp"
#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "common/tracked.hpp"
#include "merl/doctor.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/tcp.hpp"

namespace merl {
namespace {

constexpr std::chrono::milliseconds kRegistryProbeTimeout{200};

struct RegistryRow {
  std::string address;
  std::uint32_t pid = 0;
};

// Every row of the agents table; none when any row cannot be read as (text, text, pid).
std::optional<std::vector<RegistryRow>> read_registry_rows(Statement& query) {
  std::vector<RegistryRow> rows;
  while (true) {
    const auto more = query.step();
    if (!more) return std::nullopt;
    if (!*more) return rows;
    const auto id = query.column_text(0);
    auto address = query.column_text(1);
    const auto pid = query.column_int64(2);
    if (!id || !address || !pid || *pid < 0 || *pid > UINT32_MAX) return std::nullopt;
    rows.push_back({std::move(*address), static_cast<std::uint32_t>(*pid)});
  }
}

// Whether a TCP connection to the row's address opens in time; an address that is not a
// numeric socket address is tried as 127.0.0.1 port 0, which never answers.
bool reachable(const std::string& address) {
  SocketAddress target;
  target.ip = {127, 0, 0, 1};
  if (auto parsed = parse_socket_address(address)) target = *parsed;
  return connect_tcp(target, kRegistryProbeTimeout).has_value();
}

const char* kind_text(WorktreeKind kind) {
  switch (kind) {
    case WorktreeKind::Agent:
      return "agent";
    case WorktreeKind::Project:
      return "project";
    case WorktreeKind::Seed:
      return "seed";
  }
  return "seed";
}

std::string state_text(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Clean:
      return "clean";
    case WorktreeState::Kind::Dirty:
      return fmt::format("dirty ({} modified)", state.count);
    case WorktreeState::Kind::Local:
      return fmt::format("{} local", state.count);
  }
  return "clean";
}

}  // namespace

CheckResult check_registry(bool fix) {
  const fs::path merlery = merlery_dir();
  const fs::path file = merlery / kRegistryFileName;
  const auto result = [](std::string detail, CheckStatus status) {
    return CheckResult{"registry", std::move(detail), status};
  };
  if (!path_exists(file)) {
    return result("no registry database (normal if never used TCP)", CheckStatus::Pass);
  }
  // Opened directly: no table is created and no pragma set, only the busy time-out.
  auto db = Connection::open(file);
  if (!db)
    return result(fmt::format("cannot open registry: {}", db.error().text()), CheckStatus::Fail);
  auto query = db->prepare("SELECT id, address, pid FROM agents");
  if (!query) return result("empty registry (no agents table)", CheckStatus::Pass);
  const std::vector<RegistryRow> rows =
      read_registry_rows(*query).value_or(std::vector<RegistryRow>{});
  if (rows.empty()) return result("no entries", CheckStatus::Pass);

  std::uint32_t healthy = 0;
  std::uint32_t stale = 0;
  for (const RegistryRow& row : rows) {
    const bool running = pid_running(row.pid);
    const bool answers = reachable(row.address);
    ++(running && answers ? healthy : stale);
  }
  if (fix && stale > 0) {
    (void)prune_dead_agents(merlery);
    return result(fmt::format("{} alive, {} stale -- cleaned", healthy, stale), CheckStatus::Warn);
  }
  if (stale > 0)
    return result(fmt::format("{} alive, {} stale", healthy, stale), CheckStatus::Warn);
  return result(fmt::format("{} entries, all healthy", healthy), CheckStatus::Pass);
}

std::vector<CheckResult> check_tracked(bool fix) {
  const TrackedStatus status = tracked_status();
  if (status.git_missing) {
    return {{"tracked",
             "git missing -- tracked-dir not versioned (commune/signoff still functional)",
             CheckStatus::Fail}};
  }
  if (!status.initialized) {
    return {{"tracked", "not yet initialized (will auto-init on first commune/signoff)",
             CheckStatus::Pass}};
  }
  std::vector<CheckResult> results;
  for (const WorktreeStatus& w : status.worktrees) {
    if (w.kind == WorktreeKind::Seed) {
      results.push_back({"tracked", fmt::format("seed initialized at {}", path_text(seed_dir())),
                         CheckStatus::Pass});
      continue;
    }
    results.push_back(
        {fmt::format("tracked:{}:{}", kind_text(w.kind), w.name),
         fmt::format("{} \u2192 {} \u2192 {}", w.name, w.branch, state_text(w.state)),
         w.state.kind == WorktreeState::Kind::Dirty ? CheckStatus::Warn : CheckStatus::Pass});
  }
  for (const std::string& orphan : status.orphans) {
    results.push_back(
        {"tracked",
         fmt::format("orphan worktree at seed/worktrees/{} (run --fix to prune)", orphan),
         CheckStatus::Warn});
  }
  if (fix && !status.orphans.empty()) {
    const auto pruned = run_git({"-C", path_text(seed_dir()), "worktree", "prune", "--expire=now"},
                                std::nullopt, kGitTimeout);
    if (pruned) {
      results.push_back({"tracked",
                         fmt::format("pruned {} orphan worktree(s)", status.orphans.size()),
                         CheckStatus::Pass});
    } else {
      results.push_back(
          {"tracked", fmt::format("prune failed: {}", text(pruned.error())), CheckStatus::Warn});
    }
  }
  return results;
}

}  // namespace merl
