/*
 * Wraps std::filesystem and file streams so that each failure comes back as an empty optional,
 * false or nothing at all rather than an exception. The error_code overloads are used throughout,
 * and stream state is checked after reads and writes. read_text_file builds on read_file, and
 * list_subdirectories filters what list_directory returns through path_is_directory.
 */
#include "common/files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/text.hpp"

namespace merl {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // A path whose status cannot be read, for example because of a denied parent directory, counts
  // as missing instead of throwing.
  return fs::exists(path, ec) && !ec;
}

bool path_is_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Binary mode reads the bytes without newline translation; an empty file gives an empty string,
  // not none.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  auto content = read_file(path);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return content;
}

bool write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing before the check means a failed flush of buffered bytes also counts as failure.
  out.close();
  return !out.fail();
}

std::optional<std::vector<fs::path>> list_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> entries;
  // increment(ec) is used instead of ++ so that a failing step ends the loop with the entries
  // gathered so far instead of throwing.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

std::optional<std::vector<fs::path>> list_subdirectories(const fs::path& dir) {
  auto entries = list_directory(dir);
  if (!entries) return std::nullopt;
  std::erase_if(*entries, [](const fs::path& p) { return !path_is_directory(p); });
  return entries;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory is removed while a real
  // directory is left in place.
  if (fs::is_directory(fs::symlink_status(path, ec))) return;
  fs::remove(path, ec);
}

}  // namespace merl
