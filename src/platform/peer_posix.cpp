/*
 * Reads /proc/net/tcp, then /proc/net/tcp6, whole and hands each to socket_table_owner; the first
 * table with a matching row gives the peer's uid, which is compared with this process's effective
 * uid.
 */
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/peer.hpp"

namespace merl {
namespace {

// The socket tables grow with the number of sockets; past this size the owner is unknown.
constexpr std::size_t kTableLimit = std::size_t{64} << 20;

// Reads in 64 KiB chunks, retrying reads a signal interrupted; none on an open or read failure or
// past kTableLimit.
std::optional<std::string> read_table(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string content;
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return {};
    }
    if (got == 0) break;
    content.append(chunk.data(), static_cast<std::size_t>(got));
    if (content.size() > kTableLimit) {
      ::close(fd);
      return {};
    }
  }
  ::close(fd);
  return content;
}

}  // namespace

PeerOwner socket_owner(const SocketAddress& local, const SocketAddress& remote) {
  PeerOwner result{false, std::string(kUnknownOwner)};
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto table = read_table(path);
    if (!table) continue;
    // A missing or unmatched table falls through to the next; with neither matching, the owner
    // stays unknown.
    if (const auto uid = socket_table_owner(*table, local, remote)) {
      result.owner = std::to_string(*uid);
      result.same_user = *uid == ::geteuid();
      return result;
    }
  }
  return result;
}

}  // namespace merl
