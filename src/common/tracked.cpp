/*
 * Reads the state of the tracked seed repository and its worktrees by running git and parsing its
 * text output. tracked_status first checks that git starts and that the seed is a real directory
 * holding HEAD, then lists the worktrees and sorts each porcelain block into the seed, an orphan,
 * or a named agent or project worktree, whose state it asks git for. Orphan names from a prune dry
 * run are added after those from the listing, without repeats. Every git command it runs is a
 * query or a dry run. The parsers work on plain text, accept CRLF line ends and ignore trailing
 * white space.
 */
#include "common/tracked.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "common/git.hpp"
#include "common/merlery.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace merl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeadsPrefix = "refs/heads/";
constexpr std::string_view kAgentPrefix = "a-";
constexpr std::string_view kProjectPrefix = "p-";
constexpr std::string_view kWorktreesMarker = "worktrees/";

// git's output on success, and the empty text for every failure.
std::string git_output(const std::vector<std::string>& args) {
  // Failures collapse to empty text, so a failing list or prune gives no entries rather than an
  // error.
  return run_git(args, std::nullopt, kGitTimeout).value_or(std::string());
}

// Calls `visit` with each line of `text`; lines end at '\n', and a '\r' ending one is
// dropped.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  // A text without '\n' is visited as one line; a final '\n' yields a last empty line ("a\nb\n"
  // visits "a", "b", ""), so callers skip empty lines.
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::string without_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the '\r' of a "\r\n" pair is dropped; a lone '\r' stays. This lets parse_worktree_list
    // split blocks on "\n\n" for CRLF output too.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

bool starts_with_white_space(std::string_view text) {
  // True when trimming the start removes anything, that is, when the first character is Unicode
  // white space.
  return !text.empty() && trim_unicode_start(text).size() != text.size();
}

// The name of the last component of a worktree path, if it has a usable one.
std::optional<std::string> last_component(std::string_view path) {
  fs::path p = text_path(path);
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  std::string name = file_name_text(p);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::uint64_t count_non_empty_lines(std::string_view text) {
  std::uint64_t count = 0;
  for_each_line(text, [&](std::string_view line) {
    if (!line.empty()) ++count;
  });
  return count;
}

// Dirty when `git status` lists anything; otherwise Local with the commits beyond the
// first, or Clean. Unknown when git status fails: a worktree git could not look at (a hook
// or fsmonitor helper that hangs, say) is not clean.
WorktreeState worktree_state(const std::string& path) {
  const auto listing = run_git({"-C", path, "status", "--porcelain"}, std::nullopt, kGitTimeout);
  if (!listing) return WorktreeState::unknown(text(listing.error()));
  // Each non-empty porcelain line is one changed or untracked entry.
  const std::uint64_t modified = count_non_empty_lines(*listing);
  if (modified > 0) return WorktreeState::dirty(modified);
  const auto count =
      run_git({"-C", path, "rev-list", "--count", "HEAD"}, std::nullopt, kGitTimeout);
  if (!count) return WorktreeState::unknown(text(count.error()));
  const std::uint64_t commits =
      parse_unsigned(trim_unicode(*count), std::numeric_limits<std::uint64_t>::max()).value_or(0);
  // All reachable commits but one count as the worktree's own: 3 commits give Local(2), 1 gives
  // Clean. Output that does not parse counts as 0, hence Clean.
  const std::uint64_t own = commits > 0 ? commits - 1 : 0;
  return own > 0 ? WorktreeState::local(own) : WorktreeState::clean();
}

}  // namespace

TrackedStatus tracked_status() {
  TrackedStatus status;
  const auto version = run_git({"--version"}, std::nullopt, kGitTimeout);
  // Only a git that cannot be started marks git missing; any other failure of --version goes on
  // with the scan.
  if (!version && version.error().kind == GitError::Kind::SpawnFailed) {
    status.git_missing = true;
    return status;
  }

  const fs::path seed = seed_dir();
  // The seed is a directory of the home itself: a link there would send git, and the fix's
  // prune, to a repository elsewhere.
  if (entry_kind(seed) != FileKind::Directory || !path_exists(seed / "HEAD")) return status;
  const std::string seed_text = path_text(seed);

  const std::string listing = git_output({"-C", seed_text, "worktree", "list", "--porcelain"});
  for (const WorktreeEntry& entry : parse_worktree_list(listing)) {
    if (entry.bare) {
      // The bare entry is the seed itself, reported clean with no name or branch.
      status.worktrees.push_back({WorktreeState::clean(), {}, {}, WorktreeKind::Seed});
    } else if (entry.prunable) {
      if (auto name = last_component(entry.path)) status.orphans.push_back(std::move(*name));
    } else if (entry.branch) {
      auto parsed = parse_worktree_branch(*entry.branch);
      // Entries on other branches are skipped, as are those without a branch line (a detached
      // HEAD).
      if (!parsed) continue;
      // The branch keeps its prefix: refs/heads/a-7 gives branch "a-7" and name "7".
      std::string branch = entry.branch->substr(kHeadsPrefix.size());
      status.worktrees.push_back({worktree_state(entry.path), std::move(parsed->second),
                                  std::move(branch), parsed->first});
    }
  }

  // git writes its "Removing worktrees/..." lines to standard error; read both streams.
  const GitOutput dry_run =
      run_git_capture({"-C", seed_text, "worktree", "prune", "--dry-run", "--verbose"},
                      std::nullopt, kGitTimeout)
          .value_or(GitOutput{});
  // The "\n" keeps the last line of standard output from running into the first line of standard
  // error. A failed dry run reads as empty and adds nothing.
  for (std::string& name : parse_prune_dry_run(dry_run.out + "\n" + dry_run.err)) {
    // Names already taken from prunable entries are not repeated.
    if (std::ranges::find(status.orphans, name) == status.orphans.end()) {
      status.orphans.push_back(std::move(name));
    }
  }

  status.initialized = true;
  return status;
}

std::vector<WorktreeEntry> parse_worktree_list(std::string_view text) {
  const std::string unified = without_crlf(text);
  std::string_view rest = unified;
  std::vector<WorktreeEntry> entries;
  while (true) {
    // Porcelain blocks are separated by one blank line.
    const std::size_t end = rest.find("\n\n");
    const std::string_view block = rest.substr(0, end);

    std::optional<std::string> path;
    WorktreeEntry entry;
    for_each_line(block, [&](std::string_view raw) {
      const std::string_view line = trim_unicode_end(raw);
      if (line.empty()) return;
      if (line.starts_with("worktree ")) {
        path = std::string(line.substr(9));
      } else if (line.starts_with("branch ")) {
        entry.branch = std::string(line.substr(7));
      } else if (line == "bare") {
        entry.bare = true;
      } else if (line == "prunable" || line.starts_with("prunable ")) {
        entry.prunable = true;
      }
    });
    // A block with no "worktree" line, such as the empty one after a final "\n\n", is dropped.
    if (path) {
      entry.path = std::move(*path);
      entries.push_back(std::move(entry));
    }

    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return entries;
}

std::optional<std::pair<WorktreeKind, std::string>> parse_worktree_branch(std::string_view branch) {
  if (!branch.starts_with(kHeadsPrefix)) return std::nullopt;
  const std::string_view rest = branch.substr(kHeadsPrefix.size());
  WorktreeKind kind;
  if (rest.starts_with(kAgentPrefix)) {
    kind = WorktreeKind::Agent;
  } else if (rest.starts_with(kProjectPrefix)) {
    kind = WorktreeKind::Project;
  } else {
    return std::nullopt;
  }
  // Both prefixes are two bytes long, so this skips whichever matched.
  const std::string_view name = rest.substr(2);
  if (name.empty()) return std::nullopt;
  return std::pair{kind, std::string(name)};
}

std::vector<std::string> parse_prune_dry_run(std::string_view text) {
  std::vector<std::string> names;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = trim_unicode(raw);
    const std::size_t marker = line.find(kWorktreesMarker);
    // The line must begin with "Removing" and contain "worktrees/" somewhere after it.
    if (marker == std::string_view::npos || !line.starts_with("Removing")) return;
    const std::string_view after = line.substr(marker + kWorktreesMarker.size());
    std::size_t length = 0;
    // The name ends at ':' or white space: "Removing worktrees/a-7: gitdir file points to
    // non-existent location" gives "a-7".
    while (length < after.size() && after[length] != ':' &&
           !starts_with_white_space(after.substr(length))) {
      ++length;
    }
    if (length > 0) names.emplace_back(after.substr(0, length));
  });
  return names;
}

}  // namespace merl
