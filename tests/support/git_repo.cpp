/*
 * Builds git fixtures by running the real git with a long timeout and turning any failure into an
 * exception that fails the test. SeedRepo creates a bare repository in the tracked directory,
 * keeps the commit identity and signing setting in that repository's own config, and gives main
 * one commit with an empty tree. Worktrees are then added from the seed at main and given empty
 * commits or untracked files. StandInGit and NoGitOnPath each save PATH, replace it in their
 * constructor and put the saved value back in their destructor.
 */
#include "support/git_repo.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "common/git.hpp"
#include "common/merlery.hpp"

namespace merl::testing {
namespace {

// Generous: fixtures run on a loaded machine, and nothing here is under test.
constexpr std::chrono::seconds kFixtureGitTimeout{60};

// An unset PATH is saved as an empty string, so restoring it sets PATH to empty rather than
// unsetting it.
std::string current_path_variable() {
  const char* value = std::getenv("PATH");
  return value != nullptr ? value : "";
}

}  // namespace

std::string git(const std::vector<std::string>& args) {
  auto result = run_git(args, std::nullopt, kFixtureGitTimeout);
  if (!result) {
    std::string command = "git";
    for (const std::string& arg : args) command += " " + arg;
    // The message joins the arguments with spaces, so {"-C", "/s", "log"} gives "git -C /s log: "
    // followed by git's error text.
    throw std::runtime_error(command + ": " + text(result.error()));
  }
  return *result;
}

// seed_ is built from tracked_, which works because the header declares tracked_ first.
SeedRepo::SeedRepo() : tracked_(veyra_tracked_dir()), seed_(tracked_ / "seed") {
  const std::string seed = seed_.string();
  // Naming the initial branch keeps "main" independent of the user's default branch setting.
  git({"init", "--quiet", "--bare", "--initial-branch=main", seed});
  git({"-C", seed, "config", "user.name", "Merl Test"});
  git({"-C", seed, "config", "user.email", "merl-test@example.invalid"});
  git({"-C", seed, "config", "commit.gpgsign", "false"});
  // With empty input, this writes the empty tree and prints its id; commit-tree needs a tree, and
  // a bare repository has no index to commit from.
  auto empty_tree = run_git({"-C", seed, "hash-object", "-t", "tree", "-w", "--stdin"},
                            std::string(), kFixtureGitTimeout);
  if (!empty_tree) throw std::runtime_error("git hash-object: " + text(empty_tree.error()));
  const std::string first = git({"-C", seed, "commit-tree", *empty_tree, "-m", "seed"});
  // commit-tree creates a commit without moving any branch, so main is pointed at it here.
  git({"-C", seed, "update-ref", "refs/heads/main", first});
}

fs::path SeedRepo::add_worktree(const fs::path& where, std::string_view branch) const {
  const fs::path path = tracked_ / where;
  git({"-C", seed_.string(), "worktree", "add", "--quiet", "-b", std::string(branch), path.string(),
       "main"});
  return path;
}

fs::path SeedRepo::add_detached_worktree(const fs::path& where) const {
  const fs::path path = tracked_ / where;
  git({"-C", seed_.string(), "worktree", "add", "--quiet", "--detach", path.string(), "main"});
  return path;
}

void SeedRepo::commit(const fs::path& worktree, int count) const {
  for (int i = 0; i < count; ++i) {
    // --allow-empty is needed because nothing changes; messages run "own 1", "own 2", and so on,
    // and a count of zero or less commits nothing.
    git({"-C", worktree.string(), "commit", "--quiet", "--allow-empty", "-m",
         "own " + std::to_string(i + 1)});
  }
}

void SeedRepo::add_untracked_files(const fs::path& worktree, int count) const {
  for (int i = 0; i < count; ++i) {
    // The files are never added to the index, so each stays untracked.
    write_text(worktree / ("new-" + std::to_string(i + 1) + ".txt"), "content\n");
  }
}

void SeedRepo::delete_worktree_directory(const fs::path& worktree) const {
  fs::remove_all(worktree);
}

StandInGit::StandInGit(std::string_view script) : old_path_(current_path_variable()) {
  const fs::path program = dir_.path() / "git";
  write_text(program, "#!/bin/sh\n" + std::string(script) + "\n");
  // Replacing the permissions with owner_all makes the script executable by its owner only.
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
  set_env("PATH", dir_.path().string() + ":" + old_path_);
}

StandInGit::~StandInGit() {
  set_env("PATH", old_path_);
}

NoGitOnPath::NoGitOnPath() : old_path_(current_path_variable()) {
  set_env("PATH", dir_.path().string());
}

NoGitOnPath::~NoGitOnPath() {
  set_env("PATH", old_path_);
}

}  // namespace merl::testing
