#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "platform/tcp.hpp"

namespace merl {
namespace {

// Winsock's codes as the portable conditions that callers compare with (the C++ runtime
// maps the other Windows codes itself, but not these).
std::error_code socket_error(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return std::make_error_code(std::errc::connection_refused);
    case WSAETIMEDOUT:
      return std::make_error_code(std::errc::timed_out);
    case WSAECONNRESET:
      return std::make_error_code(std::errc::connection_reset);
    case WSAECONNABORTED:
      return std::make_error_code(std::errc::connection_aborted);
    case WSAESHUTDOWN:
      return std::make_error_code(std::errc::broken_pipe);
    case WSAENOTCONN:
      return std::make_error_code(std::errc::not_connected);
    case WSAENETUNREACH:
      return std::make_error_code(std::errc::network_unreachable);
    case WSAEHOSTUNREACH:
      return std::make_error_code(std::errc::host_unreachable);
    case WSAENETDOWN:
      return std::make_error_code(std::errc::network_down);
    case WSAEADDRNOTAVAIL:
      return std::make_error_code(std::errc::address_not_available);
    case WSAEAFNOSUPPORT:
      return std::make_error_code(std::errc::address_family_not_supported);
    default:
      return {code, std::system_category()};
  }
}

std::error_code last_error() {
  return socket_error(::WSAGetLastError());
}

// Winsock is started once per process and left running until the process ends.
std::error_code start_winsock() {
  static const int result = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return {result, std::system_category()};
  return {};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number no larger than `max`; leading zeros allowed, no sign.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return {};
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return {};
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

// Dotted decimal with exactly four parts of 0 to 255, without leading zeros: the strict
// form, read the same way on every platform (never as octal or with fewer parts).
bool parse_dotted_quad(std::string_view text, std::uint8_t* out) {
  int parts = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && is_digit(text[digits])) {
      if (digits > 0 && value == 0) return false;  // leading zero
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      if (value > 255) return false;
      ++digits;
    }
    if (digits == 0) return false;
    out[parts++] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
    if (parts < 4) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  return text.empty();
}

// The text form of RFC 4291: groups of one to four hex digits, at most one "::", and an
// optional dotted quad in place of the last two groups.
bool parse_v6_text(std::string_view text, std::uint8_t* out) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  std::optional<std::size_t> gap;  // where "::" stands, in bytes
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  } else if (text.starts_with(':')) {
    return false;
  }
  while (!text.empty()) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && digits < 5 && hex_value(text[digits]) >= 0) {
      value = (value << 4) | static_cast<unsigned>(hex_value(text[digits]));
      ++digits;
    }
    if (digits < text.size() && text[digits] == '.') {
      // A dotted quad ends the address and fills four bytes.
      if (filled + 4 > bytes.size() || !parse_dotted_quad(text, bytes.data() + filled)) {
        return false;
      }
      filled += 4;
      text = {};
      break;
    }
    if (digits == 0 || digits > 4 || filled + 2 > bytes.size()) return false;
    bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(value & 0xFF);
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text.front() != ':') return false;
    text.remove_prefix(1);
    if (text.starts_with(':')) {
      if (gap) return false;
      gap = filled;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;  // a single trailing ':'
    }
  }
  if (gap) {
    if (filled == bytes.size()) return false;  // "::" must stand for at least one group
    const std::size_t tail = filled - *gap;
    std::memmove(bytes.data() + bytes.size() - tail, bytes.data() + *gap, tail);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(*gap),
              bytes.end() - static_cast<std::ptrdiff_t>(tail), std::uint8_t{0});
  } else if (filled != bytes.size()) {
    return false;
  }
  std::memcpy(out, bytes.data(), bytes.size());
  return true;
}

std::optional<SocketAddress> parse_v4(std::string_view host, std::string_view port_text) {
  const auto port = parse_port(port_text);
  if (!port) return {};
  SocketAddress result;
  result.family = SocketAddress::Family::V4;
  if (!parse_dotted_quad(host, result.ip.data())) return {};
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
  if (!parse_v6_text(inside, result.ip.data())) return {};
  result.port = *port;
  return result;
}

// The address in the form the socket calls take, and its length.
std::pair<sockaddr_storage, int> to_sockaddr(const SocketAddress& address) {
  sockaddr_storage storage{};
  if (address.family == SocketAddress::Family::V4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    std::memcpy(&v4.sin_addr, address.ip.data(), sizeof v4.sin_addr);
    std::memcpy(&storage, &v4, sizeof v4);
    return {storage, static_cast<int>(sizeof v4)};
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(address.port);
  v6.sin6_scope_id = address.scope_id;
  std::memcpy(&v6.sin6_addr, address.ip.data(), sizeof v6.sin6_addr);
  std::memcpy(&storage, &v6, sizeof v6);
  return {storage, static_cast<int>(sizeof v6)};
}

std::error_code set_blocking(SOCKET socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return last_error();
  return {};
}

// Waits for a non-blocking connect to finish, until `deadline`. Winsock reports a finished
// connect as writable and a failed one in the exception set.
std::error_code await_connect(SOCKET socket, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval wait{};
    wait.tv_sec = static_cast<long>(left.count() / 1000);
    wait.tv_usec = static_cast<long>((left.count() % 1000) * 1000);
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready == SOCKET_ERROR) return last_error();
    if (ready == 0) continue;  // the deadline check above ends the wait
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      return last_error();
    }
    if (error != 0) return socket_error(error);
    if (FD_ISSET(socket, &failed)) return std::make_error_code(std::errc::connection_refused);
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
  ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNoHandle;
}

std::expected<void, std::error_code> TcpStream::write_all(std::string_view bytes) {
  if (handle_ == kNoHandle) return std::unexpected(std::make_error_code(std::errc::not_connected));
  const auto socket = static_cast<SOCKET>(handle_);
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int sent = ::send(socket, bytes.data(), chunk, 0);
    if (sent == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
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
  if (const auto error = start_winsock()) return std::unexpected(error);
  const int family = address.family == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
  // Not inherited by child processes, like a close-on-exec descriptor.
  const SOCKET socket =
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return std::unexpected(last_error());
  TcpStream stream(static_cast<std::intptr_t>(socket));
  if (const auto error = set_blocking(socket, false)) return std::unexpected(error);

  const auto [storage, length] = to_sockaddr(address);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_error());
    if (const auto error = await_connect(socket, deadline)) return std::unexpected(error);
  }

  if (const auto error = set_blocking(socket, true)) return std::unexpected(error);
  return stream;
}

}  // namespace merl
