// A fresh zund home for one test: a temporary directory that ZUND_HOME names for the
// test's lifetime, removed with everything in it afterwards. CTest runs each case as its
// own process, so setting the environment here affects that case alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace merl::testing {

namespace fs = std::filesystem;

// A new empty directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A TempDir that ZUND_HOME points at while it lives; the old value is restored after.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& path() const { return dir_.path(); }
  fs::path merlery() const { return path() / "merlery"; }
  // Creates merlery/<id> and returns it.
  fs::path make_perch(std::string_view id) const;

 private:
  TempDir dir_;
  bool had_old_ = false;
  std::string old_;
};

// Sets or unsets one environment variable of this process.
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

// Writes `content` to `path`, creating parent directories; fails the test on error.
void write_text(const fs::path& path, std::string_view content);

}  // namespace merl::testing
