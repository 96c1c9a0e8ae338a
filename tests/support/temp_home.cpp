#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <random>

#include "platform/env.hpp"
#endif

namespace merl::testing {

#ifdef _WIN32
// No mkdtemp on Windows: try fresh names until a directory is created anew.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = "merl-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(counter++) + "-" + std::to_string(random() % 100000);
    std::error_code ec;
    if (fs::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
    if (ec && ec != std::errc::file_exists) throw std::system_error(ec);
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists));
}
#else
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "merl-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable before removal.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

TempHome::TempHome() {
  if (const char* old = std::getenv("ZUND_HOME")) {
    had_old_ = true;
    old_ = old;
  }
  set_env("ZUND_HOME", path().string());
}

TempHome::~TempHome() {
  if (had_old_) {
    set_env("ZUND_HOME", old_);
  } else {
    unset_env("ZUND_HOME");
  }
}

fs::path TempHome::make_perch(std::string_view id) const {
  fs::path dir = merlery() / std::string(id);
  fs::create_directories(dir);
  return dir;
}

#ifdef _WIN32
// The process environment itself (not the C runtime's copy), which keeps empty values.
void set_env(const char* name, const std::string& value) {
  ::SetEnvironmentVariableW(text_path(name).c_str(), text_path(value).c_str());
}

void unset_env(const char* name) { ::SetEnvironmentVariableW(text_path(name).c_str(), nullptr); }
#else
void set_env(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

void unset_env(const char* name) {
  ::unsetenv(name);
}
#endif

void write_text(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot write " << path;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace merl::testing
