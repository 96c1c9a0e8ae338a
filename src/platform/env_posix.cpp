/*
 * The POSIX side of env.hpp, where environment values and file names are plain bytes. Paths and
 * keys pass through unchanged. Only read_env checks for valid UTF-8, and only path_text and
 * file_name_text replace bytes that are not UTF-8. Arguments are copied from argv as they are, and
 * the standard streams need no preparation because POSIX does no line-ending translation.
 */
#include <cstdlib>
#include <string>

#include "platform/env.hpp"
#include "platform/utf8.hpp"

namespace merl {

EnvVar read_env(std::string_view name) {
  const std::string key(name);
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr) return {};
  std::string value(raw);
  // A value whose bytes are not UTF-8 keeps no text, so callers never see half-decoded bytes.
  if (!is_valid_utf8(value)) return {EnvVar::Kind::NotUnicode, {}};
  return {EnvVar::Kind::Present, std::move(value)};
}

std::optional<std::filesystem::path> read_env_path(std::string_view name) {
  const std::string key(name);
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  return std::filesystem::path(raw);
}

std::optional<std::filesystem::path> user_data_directory() {
  const EnvVar xdg = read_env("XDG_DATA_HOME");
  // A relative value is ignored. With XDG_DATA_HOME unset or "data" and HOME "/home/u", the result
  // is "/home/u/.local/share".
  if (xdg.usable() && xdg.value.front() == '/') return text_path(xdg.value);
  const EnvVar home = read_env("HOME");
  if (home.usable()) return text_path(home.value) / ".local" / "share";
  return std::nullopt;
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::string file_name_text(const std::filesystem::path& path) {
  return lossy_utf8(path.filename().native());
}

std::string file_name_key(const std::filesystem::path& path) {
  return path.filename().native();
}

std::string path_key(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path text_path(std::string_view text) {
  return std::filesystem::path(text);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepare_standard_streams() {}

}  // namespace merl
