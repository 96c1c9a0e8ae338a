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

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number no larger than `max`; leading zeros allowed, no sign.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!all_digits(text)) return {};
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return {};
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto port = parse_decimal(text, 65535);
  if (!port) return {};
  return static_cast<std::uint16_t>(*port);
}

// IPv4 in dotted-decimal form only: four parts, no leading zeros.
std::optional<SocketAddress> parse_v4(std::string_view host, std::string_view port_text) {
  const auto port = parse_port(port_text);
  if (!port) return {};
  in_addr addr{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) return {};
  SocketAddress result;
  result.family = SocketAddress::Family::V4;
  std::memcpy(result.ip.data(), &addr, sizeof addr);
  result.port = *port;
  return result;
}

// "v6" or "v6%scope" as found between the brackets.
std::optional<SocketAddress> parse_v6(std::string_view inside, std::string_view port_text) {
  const auto port = parse_port(port_text);
  if (!port) return {};
  SocketAddress result;
  result.family = SocketAddress::Family::V6;
  const std::size_t percent = inside.find('%');
  if (percent != std::string_view::npos) {
    const auto scope = parse_decimal(inside.substr(percent + 1), 0xFFFFFFFFu);
    if (!scope) return {};
    result.scope_id = *scope;
    inside = inside.substr(0, percent);
  }
  in6_addr addr{};
  if (inet_pton(AF_INET6, std::string(inside).c_str(), &addr) != 1) return {};
  std::memcpy(result.ip.data(), &addr, sizeof addr);
  result.port = *port;
  return result;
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

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return {};
    return parse_v6(text.substr(1, close - 1), text.substr(close + 2));
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  return parse_v4(text.substr(0, colon), text.substr(colon + 1));
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

TcpStream::~TcpStream() {
  close();
}

void TcpStream::close() {
  if (handle_ == kNoHandle) return;
  ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

std::expected<void, std::error_code> TcpStream::write_all(std::string_view bytes) {
  if (handle_ == kNoHandle) return std::unexpected(std::make_error_code(std::errc::not_connected));
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (sent == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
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
