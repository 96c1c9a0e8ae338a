// Who is at the other end of an accepted loopback connection: whether the process that owns
// the peer's socket runs as the same user as this process. On Linux the system's socket
// tables (/proc/net/tcp and /proc/net/tcp6) give the owner's uid; on Windows the table of
// TCP connections gives the owning process, whose token user is compared with this
// process's. Implemented in peer_posix.cpp and peer_win32.cpp; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tcp.hpp"

namespace merl {

inline constexpr std::string_view kUnknownOwner = "unknown";

struct PeerOwner {
  bool same_user = false;
  // The owner as the system names it (a uid on POSIX, a SID on Windows); kUnknownOwner when
  // no live socket of a process matches the peer, for example because the peer has already
  // closed its end.
  std::string owner;
};

// The owner of the socket at the other end of `accepted`, which must still be connected.
PeerOwner peer_owner(const TcpStream& accepted);

// The owner of the live socket whose local end is `local` and remote end `remote`: the
// platform's step of peer_owner, in peer_posix.cpp and peer_win32.cpp.
PeerOwner socket_owner(const SocketAddress& local, const SocketAddress& remote);

// The uid that a Linux socket table (the text of /proc/net/tcp or /proc/net/tcp6) gives for
// the live socket whose local end is `local` and remote end `remote`; an IPv4-mapped IPv6
// address matches its IPv4 form. Rows of closed sockets or sockets in TIME_WAIT belong to
// no process and never match.
std::optional<std::uint32_t> socket_table_owner(std::string_view table, SocketAddress local,
                                                SocketAddress remote);

}  // namespace merl
