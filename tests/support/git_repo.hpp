// Real git repositories for tests: the bare `seed` of the tracked directory with agent and
// project worktrees, built with the git on the search path inside the current zund home
// (a TempHome), and stand-ins that change which `git` the search path finds. The commit
// identity lives in the seed's own config, never in the user's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.hpp"

namespace merl::testing {

namespace fs = std::filesystem;

// Runs the real git with `args` and returns its trimmed standard output; throws
// std::runtime_error with git's error text when it fails, which fails the running test.
std::string git(const std::vector<std::string>& args);

// veyras/tracked/seed under the current ZUND_HOME: a bare repository whose branch main
// holds one empty commit. Worktrees go below the tracked directory.
class SeedRepo {
 public:
  SeedRepo();

  const fs::path& seed() const { return seed_; }
  const fs::path& tracked_dir() const { return tracked_; }

  // A worktree at tracked_dir()/`where` on the new branch `branch` (e.g. "a-x"), at main.
  fs::path add_worktree(const fs::path& where, std::string_view branch) const;
  // A worktree at tracked_dir()/`where` with a detached HEAD at main.
  fs::path add_detached_worktree(const fs::path& where) const;
  // `count` empty commits on the worktree's branch.
  void commit(const fs::path& worktree, int count) const;
  // `count` new files in the worktree, each one line of `git status --porcelain`.
  void add_untracked_files(const fs::path& worktree, int count) const;
  // Deletes the worktree's directory; its administration entry in the seed stays behind.
  void delete_worktree_directory(const fs::path& worktree) const;

 private:
  fs::path tracked_;
  fs::path seed_;
};

// While it lives, PATH starts with a directory holding an executable `git` that runs
// `script` with /bin/sh (the arguments are "$@"); the old PATH follows, so the script can
// use the usual tools.
class StandInGit {
 public:
  explicit StandInGit(std::string_view script);
  ~StandInGit();
  StandInGit(const StandInGit&) = delete;
  StandInGit& operator=(const StandInGit&) = delete;

  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_path_;
};

// While it lives, PATH names only an empty directory: no `git` can be found.
class NoGitOnPath {
 public:
  NoGitOnPath();
  ~NoGitOnPath();
  NoGitOnPath(const NoGitOnPath&) = delete;
  NoGitOnPath& operator=(const NoGitOnPath&) = delete;

 private:
  TempDir dir_;
  std::string old_path_;
};

}  // namespace merl::testing
