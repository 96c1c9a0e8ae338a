#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <random>

#include "common/text.hpp"
#endif

#include "platform/env.hpp"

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
  fs::path dir = merlery() / text_path(id);
  fs::create_directories(dir);
  return dir;
}

#ifdef _WIN32
namespace {

// UTF-8 as UTF-16, each byte of an ill-formed sequence as an unpaired surrogate
// (U+DC80 to U+DCFF): bytes that are not UTF-8 become the Windows form of text that is not
// Unicode.
std::wstring env_text(std::string_view value) {
  std::wstring out;
  while (!value.empty()) {
    const auto lead = static_cast<unsigned char>(value[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view sequence = value.substr(0, length);
    if (sequence.size() == length && is_valid_utf8(sequence)) {
      out += text_path(sequence).native();
      value.remove_prefix(length);
    } else {
      out += static_cast<wchar_t>(0xDC00 | lead);
      value.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

// The process environment itself (not the C runtime's copy), which keeps empty values.
void set_env(const char* name, const std::string& value) {
  ::SetEnvironmentVariableW(text_path(name).c_str(), env_text(value).c_str());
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
