#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/tcp.hpp"

namespace merl {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// The address in the form the socket calls take, and its length.
std::pair<sockaddr_storage, socklen_t> to_sockaddr(const SocketAddress& address) {
  sockaddr_storage storage{};
  if (address.family == SocketAddress::Family::V4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    std::memcpy(&v4.sin_addr, address.ip.data(), sizeof v4.sin_addr);
    std::memcpy(&storage, &v4, sizeof v4);
    return {storage, static_cast<socklen_t>(sizeof v4)};
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(address.port);
  v6.sin6_scope_id = address.scope_id;
  std::memcpy(&v6.sin6_addr, address.ip.data(), sizeof v6.sin6_addr);
  std::memcpy(&storage, &v6, sizeof v6);
  return {storage, static_cast<socklen_t>(sizeof v6)};
}

// Waits for a non-blocking connect to finish, until `deadline`.
std::error_code await_connect(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return last_error();
    if (error != 0) return {error, std::system_category()};
    return {};
  }
}

}  // namespace

void TcpStream::close() {
  if (handle_ == kNoHandle) return;
  ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

std::expected<void, std::error_code> TcpStream::write_all(std::string_view bytes,
                                                          std::chrono::milliseconds stall_limit) {
  if (handle_ == kNoHandle) return std::unexpected(std::make_error_code(std::errc::not_connected));
  const int fd = static_cast<int>(handle_);
  auto deadline = std::chrono::steady_clock::now() + stall_limit;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      deadline = std::chrono::steady_clock::now() + stall_limit;
      continue;
    }
    if (sent == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    // The send buffer is full: wait until the peer takes some of it, or give up.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  return {};
}

std::expected<TcpStream, std::error_code> connect_tcp(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int family = address.family == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  TcpStream stream(fd);

  const auto [storage, length] = to_sockaddr(address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // An interrupted non-blocking connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
    if (const auto error = await_connect(fd, deadline)) return std::unexpected(error);
  }

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return stream;
}

}  // namespace merl
