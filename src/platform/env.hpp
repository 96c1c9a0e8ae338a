// Environment variables and file-name text: the platform's view of both, behind one
// interface. Implemented in env_posix.cpp and env_win32.cpp. Safe from any thread as long
// as nobody changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merl {

// One environment variable as read: absent, present but not valid Unicode, or present.
struct EnvVar {
  enum class Kind { Absent, NotUnicode, Present };
  Kind kind = Kind::Absent;
  std::string value;  // UTF-8; set only when kind is Present

  bool usable() const { return kind == Kind::Present && !value.empty(); }
};

EnvVar read_env(std::string_view name);

// A variable that names a path, taken exactly as the environment holds it: its bytes on
// POSIX (UTF-8 or not), its UTF-16 units on Windows (unpaired surrogates kept). None when
// absent or empty.
std::optional<std::filesystem::path> read_env_path(std::string_view name);

// The user's data directory by the platform's own convention, for when the Windows
// variables do not serve: on POSIX $XDG_DATA_HOME (absolute, non-empty) or
// $HOME/.local/share. None on Windows, where those variables are the whole rule.
std::optional<std::filesystem::path> user_data_directory();

// A path's final component or whole path as UTF-8 text, with what cannot be converted
// replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
std::string file_name_text(const std::filesystem::path& path);

// A directory entry's final component as the text that text_path() maps back to the very
// same name: the raw bytes on POSIX (possibly not UTF-8), UTF-8 on Windows. Use it to reach
// an entry again by name; use file_name_text() to show the name.
std::string file_name_key(const std::filesystem::path& path);
// The same for a whole path, for libraries that take a path as UTF-8 text (SQLite). Never
// fails, unlike path::u8string() on Windows for a name that is not Unicode.
std::string path_key(const std::filesystem::path& path);

// The path that UTF-8 text names, on every platform (never the local code page).
std::filesystem::path text_path(std::string_view text);

// The program's command-line arguments as UTF-8 texts, the program name first.
std::vector<std::string> program_arguments(int argc, char** argv);

// Puts standard output and error in binary mode, so that a line feed stays one byte.
void prepare_standard_streams();

}  // namespace merl
