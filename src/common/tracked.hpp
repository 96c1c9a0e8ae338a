// The tracked repository: the bare `seed` repository under veyras/tracked and its agent and
// project worktrees. Reads their state through git (run_git, 500 ms per command) and
// changes nothing; the parsers read git's porcelain and verbose output. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merl {

// One block of `git worktree list --porcelain`.
struct WorktreeEntry {
  std::string path;
  std::optional<std::string> branch;  // full reference name, e.g. refs/heads/a-<id>
  bool bare = false;
  bool prunable = false;

  bool operator==(const WorktreeEntry&) const = default;
};

enum class WorktreeKind { Agent, Project, Seed };

struct WorktreeState {
  // Unknown: git could not tell (it failed or ran past its time-out); never taken for clean.
  enum class Kind { Clean, Dirty, Local, Unknown };

  Kind kind = Kind::Clean;
  std::uint64_t count = 0;  // Dirty: modified entries; Local: commits of its own; else 0
  std::string reason;       // Unknown: the git error's text

  static WorktreeState clean() { return {}; }
  static WorktreeState dirty(std::uint64_t modified) { return {Kind::Dirty, modified, {}}; }
  static WorktreeState local(std::uint64_t commits) { return {Kind::Local, commits, {}}; }
  static WorktreeState unknown(std::string why) { return {Kind::Unknown, 0, std::move(why)}; }

  bool operator==(const WorktreeState&) const = default;
};

struct WorktreeStatus {
  WorktreeState state;
  std::string name;    // agent id or project name; empty for the seed
  std::string branch;  // "a-<id>" or "p-<name>"; empty for the seed
  WorktreeKind kind = WorktreeKind::Seed;

  bool operator==(const WorktreeStatus&) const = default;
};

// One scan. git_missing implies not initialized; not initialized implies both lists empty.
struct TrackedStatus {
  std::vector<WorktreeStatus> worktrees;  // in the order git lists them
  std::vector<std::string> orphans;       // administration entry names, in the order found
  bool initialized = false;
  bool git_missing = false;

  bool operator==(const TrackedStatus&) const = default;
};

// Scans the seed. git_missing only when git cannot be started; every other git failure
// reads as empty output. Creates veyras/tracked when git starts and it is missing (and may
// throw FatalError when it cannot); never changes the repository. A seed that is not a
// directory of its own (a link included) is not initialized.
TrackedStatus tracked_status();

// The entries of `git worktree list --porcelain` output, blocks without a path left out.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view text);

// (Agent, id) for refs/heads/a-<id>, (Project, name) for refs/heads/p-<name>, none for any
// other reference or an empty id or name.
std::optional<std::pair<WorktreeKind, std::string>> parse_worktree_branch(std::string_view branch);

// The administration entry names on the "Removing worktrees/<name>: <reason>" lines of
// `git worktree prune --dry-run --verbose`, in order, repeats kept.
std::vector<std::string> parse_prune_dry_run(std::string_view text);

}  // namespace merl
