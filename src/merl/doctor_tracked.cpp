// Doctor checks over what agents share beyond their perches: the agent registry and the
// tracked repository.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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
// Probes in flight at once; each is one socket and one mostly idle thread.
constexpr std::size_t kProbeThreads = 16;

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

// reachable() for every row, probed on up to kProbeThreads threads at once (this one
// included), so that unanswered rows cost one time-out per batch, not one each. Fewer
// threads, down to this one alone, when the system refuses to start more.
std::vector<bool> probe_all(const std::vector<RegistryRow>& rows) {
  std::vector<char> answers(rows.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < rows.size(); i = next++) {
      answers[i] = reachable(rows[i].address) ? 1 : 0;
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t wanted = std::min(rows.size(), kProbeThreads) - 1;
    try {
      for (std::size_t i = 0; i < wanted; ++i) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // The threads already started and this one share the rest.
    }
    work();
  }  // joins the helpers
  return std::vector<bool>(answers.begin(), answers.end());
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
    case WorktreeState::Kind::Unknown:
      return fmt::format("unknown ({})", state.reason);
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

  // Taken after the rows were read, so no earlier than the write of any of them.
  const auto written = registry_written(merlery);
  const std::vector<bool> answers = probe_all(rows);
  std::uint32_t healthy = 0;
  std::uint32_t stale = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool running = recorded_pid_running(rows[i].pid, written);
    ++(running && answers[i] ? healthy : stale);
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
         w.state.kind == WorktreeState::Kind::Dirty || w.state.kind == WorktreeState::Kind::Unknown
             ? CheckStatus::Warn
             : CheckStatus::Pass});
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
