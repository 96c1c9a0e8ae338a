/*
 * The Windows side of env.hpp, which converts between the system's UTF-16 and the program's UTF-8.
 * The lossy conversion turns unpaired surrogates into U+FFFD for display. The exact conversion
 * encodes them as three-byte sequences that widen decodes back, so file_name_key and path_key
 * round-trip through text_path. Environment values are read through env_value with a growing
 * buffer. Arguments come from the wide command line, not from argv.
 */
#include <windows.h>
// After windows.h, which it needs:
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/env.hpp"
#include "platform/utf8.hpp"
#include "platform/wide_win32.hpp"

namespace merl {
namespace win32 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(wchar_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(wchar_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Code points from U+10000 up become a surrogate pair. For U+1F600, 0xF600 gives 0xD800+0x3D =
// 0xD83D and 0xDC00+0x200 = 0xDE00.
void append_utf16(std::wstring& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<wchar_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// UTF-16 to UTF-8, with unpaired surrogates either replaced or encoded as they are.
std::string narrow(std::wstring_view text, bool exact) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t unit = text[i];
    // Only a high unit directly followed by a low one forms a pair; a low unit alone, or a high
    // unit at the end, takes the next branch.
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      const char32_t high = static_cast<char32_t>(unit) - 0xD800;
      const char32_t low = static_cast<char32_t>(text[++i]) - 0xDC00;
      append_utf8(out, 0x10000 + (high << 10) + low);
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      // In exact mode the lone surrogate is written as its own three-byte form, which widen
      // accepts and restores to the same unit.
      append_utf8(out, exact ? static_cast<char32_t>(unit) : kReplacement);
    } else {
      append_utf8(out, static_cast<char32_t>(unit));
    }
  }
  return out;
}

}  // namespace

std::wstring widen(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    bool ok = false;
    // decode_utf8 reports how many bytes it consumed even on failure, so each bad sequence becomes
    // one U+FFFD and the loop always advances.
    text.remove_prefix(decode_utf8(text, cp, ok, Surrogates::Accept));
    append_utf16(out, ok ? cp : kReplacement);
  }
  return out;
}

std::string narrow_lossy(std::wstring_view text) {
  return narrow(text, false);
}

std::string narrow_exact(std::wstring_view text) {
  return narrow(text, true);
}

bool is_valid_utf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      ++i;
    } else if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace win32

namespace {

// The variable's value as UTF-16; none when absent.
std::optional<std::wstring> env_value(std::string_view name) {
  const std::wstring key = win32::widen(name);
  // For a value of 64 units the first call returns 65, the buffer grows to 65, and the second call
  // returns 64, which is below the size and ends the loop.
  std::wstring value(64, L'\0');
  for (;;) {
    // The length excludes the terminator on success and includes it when the buffer is
    // too small. Zero means empty or absent, which only the last error tells apart.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // another thread may grow it again meanwhile: try once more
  }
}

}  // namespace

EnvVar read_env(std::string_view name) {
  const auto value = env_value(name);
  if (!value) return {};
  // Once validated, narrow_lossy has no surrogate to replace, so the UTF-8 is exact.
  if (!win32::is_valid_utf16(*value)) return {EnvVar::Kind::NotUnicode, {}};
  return {EnvVar::Kind::Present, win32::narrow_lossy(*value)};
}

std::optional<std::filesystem::path> read_env_path(std::string_view name) {
  auto value = env_value(name);
  if (!value || value->empty()) return std::nullopt;
  // The UTF-16 units go into the path unchanged, so a name that is not valid Unicode still reaches
  // the same file.
  return std::filesystem::path(std::move(*value));
}

std::optional<std::filesystem::path> user_data_directory() {
  return std::nullopt;
}

std::string path_text(const std::filesystem::path& path) {
  return win32::narrow_lossy(path.native());
}

std::string file_name_text(const std::filesystem::path& path) {
  return win32::narrow_lossy(path.filename().native());
}

std::string file_name_key(const std::filesystem::path& path) {
  return win32::narrow_exact(path.filename().native());
}

std::string path_key(const std::filesystem::path& path) {
  return win32::narrow_exact(path.native());
}

std::filesystem::path text_path(std::string_view text) {
  return std::filesystem::path(win32::widen(text));
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  // If parsing fails, argv is used as the fallback, which holds code-page bytes rather than UTF-8.
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow_lossy(wide[i]));
  ::LocalFree(wide);
  return args;
}

void prepare_standard_streams() {
  // Output already buffered is flushed first, so it leaves under the mode it was written for.
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace merl
