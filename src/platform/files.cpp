// The parts of the file layer that both platforms share.
#include <system_error>

#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace merl {

bool path_exists(const fs::path& path) {
  return file_kind(path) != FileKind::Missing;
}

bool path_is_directory(const fs::path& path) {
  return file_kind(path) == FileKind::Directory;
}

std::optional<fs::file_time_type> modification_time(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  auto content = read_file(path);
  // A read error and content that is not UTF-8 both give none, so callers cannot tell them apart.
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

std::expected<bool, std::error_code> make_directories(const fs::path& path) {
  // An existing directory ends the work before any parent is checked, and returns false.
  if (path_is_directory(path)) return false;
  const fs::path parent = path.parent_path();
  // A path without a parent of its own (a root, or one relative name) ends the recursion.
  if (!parent.empty() && parent != path) {
    // A parent's error is returned at once. Whether the parent was new or already there does not
    // matter.
    if (auto made = make_directories(parent); !made) return made;
  }
  // For a/b/c with only a present, b is made first and then c, and the result is c's.
  return make_directory(path);
}

std::optional<std::vector<fs::path>> list_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error partway through keeps the entries read so far rather than giving none.
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

std::optional<std::vector<fs::path>> list_subdirectories(const fs::path& dir) {
  auto entries = list_directory(dir);
  if (!entries) return std::nullopt;
  // path_is_directory follows links, so a link to a directory stays and a dangling link is
  // dropped.
  std::erase_if(*entries, [](const fs::path& p) { return !path_is_directory(p); });
  return entries;
}

}  // namespace merl
