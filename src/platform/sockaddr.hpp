// Conversion between SocketAddress and the system's socket address structures, the one copy
// for tcp_posix.cpp and tcp_win32.cpp. Each includes its own socket headers before this one,
// which declare sockaddr_storage, sockaddr_in and sockaddr_in6 with the same fields.
#pragma once

#include <cstring>
#include <optional>
#include <utility>

#include "platform/tcp.hpp"

namespace merl {

// The address in the form the socket calls take, and its length (of the platform's `Length`
// type).
template <typename Length>
std::pair<sockaddr_storage, Length> to_sockaddr(const SocketAddress& address) {
  sockaddr_storage storage{};
  if (address.family == SocketAddress::Family::V4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    std::memcpy(&v4.sin_addr, address.ip.data(), sizeof v4.sin_addr);
    std::memcpy(&storage, &v4, sizeof v4);
    return {storage, static_cast<Length>(sizeof v4)};
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(address.port);
  v6.sin6_scope_id = address.scope_id;
  std::memcpy(&v6.sin6_addr, address.ip.data(), sizeof v6.sin6_addr);
  std::memcpy(&storage, &v6, sizeof v6);
  return {storage, static_cast<Length>(sizeof v6)};
}

// The address that the system filled in, in host order; none for another family.
inline std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress address;
  if (storage.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &storage, sizeof v4);
    address.family = SocketAddress::Family::V4;
    std::memcpy(address.ip.data(), &v4.sin_addr, sizeof v4.sin_addr);
    address.port = ntohs(v4.sin_port);
    return address;
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &storage, sizeof v6);
    address.family = SocketAddress::Family::V6;
    std::memcpy(address.ip.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    address.port = ntohs(v6.sin6_port);
    address.scope_id = v6.sin6_scope_id;
    return address;
  }
  return {};
}

}  // namespace merl
