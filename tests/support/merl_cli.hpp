// Helpers for the tests that drive the real `merl` front end as separate processes: run it,
// read a spool as it lies on disk, and take a snapshot of a whole home to show that nothing
// else was lost or changed. Include from a test that defines MERL_BINARY (on Windows the
// front end is found beside the test's own directory instead).
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child.hpp"
#include "platform/env.hpp"
#include "support/temp_home.hpp"

#ifdef _WIN32
#include "windows/test_child.hpp"
#elif !defined(MERL_BINARY)
#error "MERL_BINARY must name the merl executable"
#endif

namespace merl::testing {

// The merl executable: MERL_BINARY, or on Windows merl.exe in the build directory above the
// tests' own.
inline std::string merl_program() {
#ifdef _WIN32
  return path_text(child_program_path().parent_path().parent_path() / "merl.exe");
#else
  return MERL_BINARY;
#endif
}

// What one run of `merl` left: its exit code (-1 when a signal ended it or it could not be
// waited for), its standard output and error, and how long it took.
struct MerlRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};

  // The JSON on standard output: one line; discarded when it does not parse.
  nlohmann::json json() const {
    if (out.empty() || out.back() != '\n')
      return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  }
  double seconds() const { return std::chrono::duration<double>(took).count(); }
};

// Runs `program` (default: the merl binary) with `args`; `input` becomes standard input.
inline MerlRun run_program(const std::string& program, const std::vector<std::string>& args,
                           std::optional<std::string> input = std::nullopt) {
  MerlRun run;
  const auto start = std::chrono::steady_clock::now();
  auto child = Child::start(program, args, std::move(input));
  if (!child) {
    run.err = "cannot start " + program + ": " + child.error().message();
    return run;
  }
  auto exit = child->wait();
  run.took = std::chrono::steady_clock::now() - start;
  if (!exit) {
    run.err = "cannot wait for " + program + ": " + exit.error().message();
    return run;
  }
  run.exit_code = exit->exit_code.value_or(-1);
  run.out = std::move(exit->out);
  run.err = std::move(exit->err);
  return run;
}

// Runs `command` (program first) and kills it once `limit` has passed: a run that hangs
// ends with exit code 137 (the kill signal) instead of holding up the test.
inline MerlRun run_within(std::chrono::seconds limit, const std::vector<std::string>& command,
                          std::optional<std::string> input = std::nullopt) {
  std::vector<std::string> args = {"-s", "KILL", std::to_string(limit.count())};
  args.insert(args.end(), command.begin(), command.end());
  return run_program("/usr/bin/timeout", args, std::move(input));
}

inline MerlRun run_merl(const std::vector<std::string>& args,
                        std::optional<std::string> input = std::nullopt) {
  return run_program(merl_program(), args, std::move(input));
}

// A run that ended as the front end's contract says for an outcome: exit 0, one JSON line,
// nothing on standard error.
inline ::testing::AssertionResult answered(const MerlRun& run) {
  if (run.exit_code != 0 || !run.err.empty() || run.json().is_discarded()) {
    return ::testing::AssertionFailure() << "exit " << run.exit_code << ", stdout [" << run.out
                                         << "], stderr [" << run.err << "]";
  }
  return ::testing::AssertionSuccess();
}

// Every directory a complete home has, so that doctor creates none of them on the way.
inline void make_layout(const fs::path& home) {
  for (const char* dir : {"merlery", "veyras/tracked", "pulses", "status", "logs_latest"}) {
    fs::create_directories(home / dir);
  }
}

// Runs one query over a database file opened read-only; each row's columns joined by '|'.
// None when the file cannot be opened or queried as a database.
inline std::optional<std::vector<std::string>> query_rows(const fs::path& file,
                                                          const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_key(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::vector<std::string>> rows;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    rows.emplace();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row += (i ? "|" : "") + std::string(text ? text : "NULL");
      }
      rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) rows.reset();
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The bodies in a perch's spool, in insertion order; none when it cannot be read.
inline std::optional<std::vector<std::string>> spool_bodies(const fs::path& perch) {
  return query_rows(perch / "spool.db", "SELECT body FROM messages ORDER BY id");
}

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry of the home by relative path: "dir" for a directory, the rows of a spool or
// registry that reads as a database (its bytes may change while its content does not), the
// bytes of every other regular file, the target of a link and the type of anything else
// (never opened, so a FIFO or device cannot block the snapshot). SQLite's companion files
// are left out.
inline std::map<std::string, std::string> snapshot(const fs::path& home) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) continue;
    const std::string key = path.lexically_relative(home).string();
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status)) {
      entries[key] = "link:" + fs::read_symlink(path, ec).string();
      continue;
    }
    if (fs::is_directory(status)) {
      entries[key] = "dir";
      continue;
    }
    if (!fs::is_regular_file(status)) {
      entries[key] = "special:" + std::to_string(static_cast<int>(status.type()));
      continue;
    }
    std::optional<std::vector<std::string>> rows;
    if (name == "spool.db") {
      rows = query_rows(path, "SELECT * FROM messages ORDER BY id");
    } else if (name == ".registry") {
      rows = query_rows(path, "SELECT * FROM agents ORDER BY id");
    }
    if (rows) {
      std::string text = "rows:";
      for (const auto& row : *rows) text += row + "\n";
      entries[key] = text;
    } else {
      entries[key] = "bytes:" + file_bytes(path);
    }
  }
  return entries;
}

#ifndef _WIN32  // accounts, setpriv and lchown are POSIX
inline constexpr std::uint32_t kNobody = 65534;

// Runs merl so that file modes apply: as root, through setpriv as an unprivileged user that
// owns the home, from a copy of the binary that this user may run; otherwise directly.
class Unprivileged {
 public:
  explicit Unprivileged(const fs::path& home) {
    if (::geteuid() != 0) return;
    binary_ = bin_.path() / "merl";
    fs::copy_file(MERL_BINARY, binary_);
    give_away(bin_.path());
    give_away(home);
  }

  // The program and its arguments that run merl with `args` as that user.
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {MERL_BINARY};
    if (!binary_.empty()) {
      full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
              "--regid=" + std::to_string(kNobody), "--clear-groups", binary_.string()};
    }
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }

  MerlRun run(const std::vector<std::string>& args) const {
    const auto full = command(args);
    return run_program(full[0], {full.begin() + 1, full.end()});
  }

 private:
  static void give_away(const fs::path& root) {
    ASSERT_EQ(::lchown(root.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
  }

  TempDir bin_;
  fs::path binary_;
};
#endif  // _WIN32

// The entries of `before` that are missing or different in `after`, one per line, leaving
// out the entries that were meant to change.
inline std::string lost_or_changed(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after,
                                   const std::set<std::string>& meant_to_change = {}) {
  std::string report;
  for (const auto& [key, value] : before) {
    if (meant_to_change.contains(key)) continue;
    const auto found = after.find(key);
    if (found == after.end()) {
      report += "lost: " + key + "\n";
    } else if (found->second != value) {
      report += "changed: " + key + "\n";
    }
  }
  return report;
}

}  // namespace merl::testing
