#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/fd_posix.hpp"
#include "platform/files.hpp"

namespace merl {
namespace {

using posix::Fd;

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDirectory = 0700;
// Below this many nested directories remove_tree stops descending.
constexpr int kMaxTreeDepth = 256;

std::error_code errno_code(int value) {
  return {value, std::generic_category()};
}
std::error_code last_error() {
  return errno_code(errno);
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

// The error that names why an opened entry of this kind is not a regular file.
std::error_code not_regular(FileKind kind) {
  if (kind == FileKind::Directory) return errno_code(EISDIR);
  if (kind == FileKind::Link) return errno_code(ELOOP);
  return errno_code(EINVAL);
}

std::expected<void, std::error_code> check_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(kind_of(st.st_mode)));
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens `path` for writing without following a link at its last component and without
// blocking on a FIFO. A file created here gets exactly kPrivateFile. Only a regular file is
// returned; nothing is truncated here.
std::expected<Fd, std::error_code> open_for_writing(const fs::path& path, bool exclusive) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  Fd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kPrivateFile));
  if (fd.is_open()) {
    // The umask may have taken bits away; a file created here has exactly these.
    ::fchmod(fd.get(), kPrivateFile);
    return fd;
  }
  if (errno != EEXIST || exclusive) return std::unexpected(last_error());
  fd = Fd(::open(path.c_str(), kFlags));
  if (!fd.is_open()) return std::unexpected(last_error());
  if (auto regular = check_regular(fd.get()); !regular) return std::unexpected(regular.error());
  return fd;
}

// A name for a temporary file beside `path` that no other writer uses at the same time.
fs::path temporary_beside(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  std::string name = "." + path.filename().native() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1));
  return path.parent_path() / name;
}

// Removes every entry inside the open directory `dir`, depth first, following no link.
void remove_contents(int dir, int depth) {
  Fd listing(::dup(dir));
  if (!listing.is_open()) return;
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return;
  listing.release();  // owned by the stream from here on
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir, entry->d_name, 0) == 0) continue;
    if (depth >= kMaxTreeDepth) continue;
    Fd sub(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.is_open()) continue;
    remove_contents(sub.get(), depth + 1);
    ::unlinkat(dir, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(stream);
}

}  // namespace

FileKind file_kind(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileKind::Missing;
  return kind_of(st.st_mode);
}

FileKind entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FileKind::Missing;
  return kind_of(st.st_mode);
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait; the type check refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.is_open()) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(kind_of(st.st_mode)));
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::unexpected(errno_code(EFBIG));
  }

  // The size may be 0 (files under /proc) or change while reading: read until the end, but
  // never past the limit.
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return content;
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(errno_code(EFBIG));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view content) {
  auto fd = open_for_writing(path, false);
  if (!fd) return std::unexpected(fd.error());
  if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(last_error());
  if (auto written = write_all(fd->get(), content); !written) return written;
  if (::close(fd->release()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& path,
                                                       std::string_view content) {
  struct stat old {};
  const bool replaces = ::lstat(path.c_str(), &old) == 0;
  if (replaces && !S_ISREG(old.st_mode)) return std::unexpected(not_regular(kind_of(old.st_mode)));

  const fs::path temporary = temporary_beside(path);
  auto fd = open_for_writing(temporary, true);
  if (!fd) return std::unexpected(fd.error());
  const auto fail = [&](std::error_code error) {
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  if (replaces) ::fchmod(fd->get(), old.st_mode & 07777);
  if (auto written = write_all(fd->get(), content); !written) return fail(written.error());
  if (::fsync(fd->get()) != 0) return fail(last_error());
  if (::close(fd->release()) != 0) return fail(last_error());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(last_error());
  return {};
}

std::expected<void, std::error_code> create_new_file(const fs::path& path) {
  auto fd = open_for_writing(path, true);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

std::expected<void, std::error_code> remove_file(const fs::path& path) {
  // unlink removes a link itself and refuses a directory.
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

void remove_tree(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return;
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.is_open()) return;
  remove_contents(dir.get(), 0);
  ::rmdir(path.c_str());
}

std::size_t remove_entries(const fs::path& dir,
                           const std::function<bool(const fs::path& name)>& select) {
  // The directory is held open: every removal happens inside the directory checked here,
  // even when its name is replaced by a link meanwhile.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return 0;
  Fd listing(::dup(fd.get()));
  if (!listing.is_open()) return 0;
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return 0;
  listing.release();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !select(fs::path(name))) continue;
    if (::unlinkat(fd.get(), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(stream);
  return removed;
}

std::expected<bool, std::error_code> make_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), kPrivateDirectory) != 0) {
    const std::error_code error = last_error();
    if (error == std::errc::file_exists) {
      if (file_kind(path) == FileKind::Directory) return false;
      return std::unexpected(errno_code(ENOTDIR));
    }
    return std::unexpected(error);
  }
  // The umask may have taken bits away; a directory created here has exactly these.
  Fd made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.is_open()) ::fchmod(made.get(), kPrivateDirectory);
  return true;
}

}  // namespace merl
