// Files and directories that other processes share and may change at any moment. Every
// failure is a value; nothing here throws, and every answer is a snapshot.
//
// Reads take regular files only (links followed): a directory, FIFO, device or socket is
// refused without blocking, and a read stops at a size limit. Writes, truncations and
// removals never follow a symbolic link at the last component of the path they are given
// (earlier components are followed), and they write regular files only. What this layer
// creates is private to the user who runs it: on POSIX directories get mode 0700 and files
// 0600 whatever the umask says; on Windows the access list inherited from the parent
// applies. Nothing that already exists is given another mode. Safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace merl {

namespace fs = std::filesystem;

// What a path names. Other: FIFO, device, socket, or anything else that is no regular file,
// directory or link.
enum class FileKind { Missing, Regular, Directory, Link, Other };

// The kind of what `path` names, links followed (never Link; a dangling link is Missing).
// Missing also when the attributes cannot be read.
FileKind file_kind(const fs::path& path);
// The kind of the entry itself, not following a link at the last component.
FileKind entry_kind(const fs::path& path);
// file_kind(path) is not Missing / is Directory.
bool path_exists(const fs::path& path);
bool path_is_directory(const fs::path& path);
// When the file that `path` names (links followed) was last modified; none when unknown.
std::optional<fs::file_time_type> modification_time(const fs::path& path);

// The largest file that read_file takes by default.
inline constexpr std::size_t kReadLimit = std::size_t{16} << 20;

// The whole content of the regular file at `path` (links followed). Errors: is_a_directory
// for a directory, invalid_argument for any other kind that is no regular file,
// file_too_large past `limit` bytes, and the system's error when it cannot be opened or read.
std::expected<std::string, std::error_code> read_file(const fs::path& path,
                                                      std::size_t limit = kReadLimit);
// read_file, when the content is valid UTF-8; none otherwise.
std::optional<std::string> read_text_file(const fs::path& path);

// Replaces the content of the regular file at `path`, creating it when nothing stands there.
// A link at the last component fails with too_many_symbolic_link_levels, any other kind
// with is_a_directory or invalid_argument; either way the entry and what it points to are
// left as they were.
std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view content);
// Writes `content` to a new file beside `path`, then renames it over `path`: a reader sees
// the old content or the new one, never a part. A file that is replaced keeps its mode. Fails
// as write_file does when `path` is a link or no regular file, and then writes nothing.
std::expected<void, std::error_code> write_file_atomic(const fs::path& path,
                                                       std::string_view content);
// Creates an empty regular file at `path`; file_exists when any entry stands there, even a
// dangling link.
std::expected<void, std::error_code> create_new_file(const fs::path& path);

// Removes the entry at `path`; a link is removed itself, never what it points to. A
// directory is left alone (is_a_directory).
std::expected<void, std::error_code> remove_file(const fs::path& path);
// Removes `path` and everything below it without following any link: a link, at `path` or
// inside, is removed itself. Failures are ignored; what cannot be removed stays.
void remove_tree(const fs::path& path);
// Removes the entries of the directory `dir` whose names `select` picks, except
// directories. A `dir` that is itself a link is left alone, and so is its target. Returns how
// many entries were removed.
std::size_t remove_entries(const fs::path& dir,
                           const std::function<bool(const fs::path& name)>& select);

// Creates the directory `path`; its parent must exist. True when this call created it,
// false when a directory was already there (links followed, perhaps made meanwhile by
// another process); anything else there is not_a_directory.
std::expected<bool, std::error_code> make_directory(const fs::path& path);
// make_directory for each missing parent, then for `path`.
std::expected<bool, std::error_code> make_directories(const fs::path& path);

// The entries of a directory in listing order, leaving out entries that cannot be read;
// none when the listing cannot be started.
std::optional<std::vector<fs::path>> list_directory(const fs::path& dir);
// The entries of `dir` that are directories (links followed), in listing order.
std::optional<std::vector<fs::path>> list_subdirectories(const fs::path& dir);

}  // namespace merl
