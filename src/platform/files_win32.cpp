/*
 * The Windows side of files.hpp, working on handles and attributes with wide paths. Opens that
 * must not follow a link use FILE_FLAG_OPEN_REPARSE_POINT, and kind_of then classifies the open
 * handle. last_error maps the few codes that callers compare into generic conditions.
 * write_file_atomic writes a temporary beside the target, flushes it, and moves it over the
 * target. Directories created here get a null security descriptor and so take the access list
 * inherited from their parent.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/files.hpp"
#include "platform/handle_win32.hpp"

namespace merl {
namespace {

using win32::Handle;

// Handles opened with this sharing let other processes read, write, rename or delete the file
// while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Below this many nested directories remove_tree stops descending.
constexpr int kMaxTreeDepth = 256;

std::error_code generic(int value) {
  return {value, std::generic_category()};
}

// The last Windows error, as a portable condition where callers branch on it.
std::error_code last_error() {
  // Mapped to generic codes, these compare equal to std::errc values such as file_exists, which
  // open_for_writing and make_directory test. Any other code keeps the system category.
  const DWORD code = ::GetLastError();
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return generic(EEXIST);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return generic(ENOENT);
    case ERROR_ACCESS_DENIED:
      return generic(EACCES);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

// The kind of an open handle: a disk file or directory, a reparse point opened as itself,
// or anything else (a pipe, a console, a device).
FileKind kind_of(HANDLE handle) {
  // A junction to a directory carries both attribute bits, so the reparse test must come first for
  // it to count as Link.
  if (::GetFileType(handle) != FILE_TYPE_DISK) return FileKind::Other;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return FileKind::Other;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::Link;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  return FileKind::Regular;
}

std::error_code not_regular(FileKind kind) {
  if (kind == FileKind::Directory) return generic(EISDIR);
  if (kind == FileKind::Link) return generic(ELOOP);
  return generic(EINVAL);
}

std::expected<void, std::error_code> write_all(HANDLE handle, std::string_view content) {
  while (!content.empty()) {
    // WriteFile takes a DWORD count, so a 3 GiB string goes out in three 1 GiB calls. A short
    // write only advances by what was written.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, content.data(), chunk, &written, nullptr)) {
      return std::unexpected(last_error());
    }
    content.remove_prefix(written);
  }
  return {};
}

// Opens `path` for writing without following a reparse point at its last component; only a
// regular disk file is returned. Nothing is truncated here.
std::expected<Handle, std::error_code> open_for_writing(const fs::path& path, bool exclusive) {
  // CREATE_NEW tests for existence and creates in one step. With OPEN_REPARSE_POINT, a link at the
  // name is opened as itself and not followed.
  Handle handle(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle.is_open()) return handle;
  const std::error_code error = last_error();
  // Exclusive callers, such as create_new_file and the temporary file, stop here with file_exists.
  if (error != std::errc::file_exists || exclusive) return std::unexpected(error);
  handle =
      Handle(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.is_open()) return std::unexpected(last_error());
  const FileKind kind = kind_of(handle.get());
  if (kind != FileKind::Regular) return std::unexpected(not_regular(kind));
  return handle;
}

fs::path temporary_beside(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"." + path.filename().native() + L".tmp-" +
                      std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1));
  return path.parent_path() / name;
}

void remove_tree_at(const fs::path& path, int depth) {
  // These are the attributes of the entry itself, so a link is seen as a link.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT || !directory) {
    // A link to a directory is removed as a directory, never entered.
    if (directory) {
      ::RemoveDirectoryW(path.c_str());
    } else {
      ::DeleteFileW(path.c_str());
    }
    return;
  }
  // Past the depth limit the contents stay, and the removal of the non-empty directory below fails
  // silently.
  if (depth < kMaxTreeDepth) {
    if (const auto entries = list_directory(path)) {
      for (const fs::path& entry : *entries) remove_tree_at(entry, depth + 1);
    }
  }
  ::RemoveDirectoryW(path.c_str());
}

}  // namespace

FileKind file_kind(const fs::path& path) {
  // Access 0 only queries the file. Without OPEN_REPARSE_POINT, links are followed, so a dangling
  // link fails to open and counts as Missing.
  Handle handle(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.is_open()) return FileKind::Missing;
  return kind_of(handle.get());
}

FileKind entry_kind(const fs::path& path) {
  // Any entry that is neither a reparse point nor a directory counts as Regular here, never Other.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::Missing;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  return FileKind::Regular;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t limit) {
  Handle handle(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.is_open()) return std::unexpected(last_error());
  const FileKind kind = kind_of(handle.get());
  if (kind != FileKind::Regular) return std::unexpected(not_regular(kind));
  LARGE_INTEGER size{};
  // When the size cannot be read, the check is skipped, and the loop below still stops at the
  // limit.
  if (::GetFileSizeEx(handle.get(), &size) && static_cast<std::uint64_t>(size.QuadPart) > limit) {
    return std::unexpected(generic(EFBIG));
  }

  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle.get(), buffer, sizeof buffer, &n, nullptr)) {
      return std::unexpected(last_error());
    }
    if (n == 0) return content;
    if (content.size() + n > limit) return std::unexpected(generic(EFBIG));
    content.append(buffer, n);
  }
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view content) {
  auto handle = open_for_writing(path, false);
  if (!handle) return std::unexpected(handle.error());
  // A freshly opened handle is at offset 0, so setting the end of the file there empties it before
  // writing.
  if (!::SetEndOfFile(handle->get())) return std::unexpected(last_error());
  return write_all(handle->get(), content);
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& path,
                                                       std::string_view content) {
  // entry_kind does not follow a link, so a link at `path` is refused before anything is written.
  const FileKind existing = entry_kind(path);
  if (existing != FileKind::Missing && existing != FileKind::Regular) {
    return std::unexpected(not_regular(existing));
  }
  const fs::path temporary = temporary_beside(path);
  {
    auto handle = open_for_writing(temporary, true);
    if (!handle) return std::unexpected(handle.error());
    auto written = write_all(handle->get(), content);
    // The content is flushed to disk before the name can point at it.
    if (written && !::FlushFileBuffers(handle->get())) written = std::unexpected(last_error());
    if (!written) {
      // The temporary is closed before it is deleted, so no handle of ours keeps it alive.
      handle->reset();
      ::DeleteFileW(temporary.c_str());
      return written;
    }
  }
  // WRITE_THROUGH makes the call return only after the move has been flushed to disk.
  if (!::MoveFileExW(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::error_code error = last_error();
    ::DeleteFileW(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, std::error_code> create_new_file(const fs::path& path) {
  auto handle = open_for_writing(path, true);
  if (!handle) return std::unexpected(handle.error());
  return {};
}

std::expected<void, std::error_code> remove_file(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // A link to a directory is removed itself; a real directory stays.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::unexpected(generic(EISDIR));
    if (!::RemoveDirectoryW(path.c_str())) return std::unexpected(last_error());
    return {};
  }
  if (!::DeleteFileW(path.c_str())) return std::unexpected(last_error());
  return {};
}

void remove_tree(const fs::path& path) {
  remove_tree_at(path, 0);
}

std::size_t remove_entries(const fs::path& dir,
                           const std::function<bool(const fs::path& name)>& select) {
  // Held open without delete sharing, the directory checked here cannot be renamed or
  // replaced by a link while its entries are removed.
  Handle handle(::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // Because of OPEN_REPARSE_POINT, a link at `dir` reports Link, not Directory, and nothing is
  // removed.
  if (!handle.is_open() || kind_of(handle.get()) != FileKind::Directory) return 0;
  const auto entries = list_directory(dir);
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const fs::path& entry : *entries) {
    // select receives only the final component, as files.hpp promises.
    if (!select(entry.filename())) continue;
    const DWORD attributes = ::GetFileAttributesW(entry.c_str());
    // Directories and links to directories are skipped. A link to a file is deleted itself.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (::DeleteFileW(entry.c_str())) ++removed;
  }
  return removed;
}

std::expected<bool, std::error_code> make_directory(const fs::path& path) {
  // The null security descriptor gives the new directory the access list inherited from its
  // parent.
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  const std::error_code error = last_error();
  if (error != std::errc::file_exists) return std::unexpected(error);
  // file_kind follows links, so a link to a directory counts as a directory that is already there.
  if (file_kind(path) == FileKind::Directory) return false;
  return std::unexpected(generic(ENOTDIR));
}

}  // namespace merl
