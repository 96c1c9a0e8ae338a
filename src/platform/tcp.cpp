// The platform-neutral part of TCP: numeric socket addresses, read the same way on every
// platform (strict dotted-decimal IPv4 and the RFC 4291 text form of IPv6, each with a port;
// never a name), the ownership of a stream's handle, the write loop with its stall limit,
// and the wait for input on many sockets. Closing, the single writes and waits, and
// connecting are in tcp_posix.cpp and tcp_win32.cpp.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/tcp.hpp"

namespace merl {
namespace {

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

std::string format_socket_address(const SocketAddress& address) {
  const auto& ip = address.ip;
  if (address.family == SocketAddress::Family::V4) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]) + ":" + std::to_string(address.port);
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = (ip[2 * i] << 8u) | ip[2 * i + 1];
  // The longest run of two or more zero groups becomes "::" (the first, when runs tie).
  std::size_t best_start = groups.size(), best_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  // An IPv4-mapped address keeps its dotted form, which the parser reads back.
  const bool mapped = best_start == 0 && best_length == 5 && groups[5] == 0xFFFF;
  std::string text;
  for (std::size_t i = 0; i < (mapped ? 6 : groups.size()); ++i) {
    if (i == best_start) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    text += hex;
  }
  if (mapped) {
    text += ":" + std::to_string(ip[12]) + "." + std::to_string(ip[13]) + "." +
            std::to_string(ip[14]) + "." + std::to_string(ip[15]);
  }
  if (address.scope_id != 0) text += "%" + std::to_string(address.scope_id);
  return "[" + text + "]:" + std::to_string(address.port);
}

std::expected<void, std::error_code> TcpStream::write_all(std::string_view bytes,
                                                          std::chrono::milliseconds stall_limit) {
  if (handle_ == kNoHandle) return std::unexpected(std::make_error_code(std::errc::not_connected));
  if (const auto error = begin_writing()) return std::unexpected(error);
  const auto would_block = std::make_error_code(std::errc::operation_would_block);
  auto deadline = std::chrono::steady_clock::now() + stall_limit;
  std::expected<void, std::error_code> result;
  while (!bytes.empty()) {
    const auto sent = send_some(bytes);
    if (sent && *sent > 0) {
      bytes.remove_prefix(*sent);
      deadline = std::chrono::steady_clock::now() + stall_limit;
      continue;
    }
    if (sent) {
      result = std::unexpected(std::make_error_code(std::errc::io_error));
      break;
    }
    if (sent.error() != would_block) {
      result = std::unexpected(sent.error());
      break;
    }
    // The send buffer is full: wait until the peer takes some of it, or give up.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result = std::unexpected(std::make_error_code(std::errc::timed_out));
      break;
    }
    if (const auto error = wait_writable(left)) {
      result = std::unexpected(error);
      break;
    }
  }
  end_writing();
  return result;
}

Readiness wait_readable(const TcpListener* listener, std::span<const TcpStream* const> streams,
                        std::chrono::milliseconds timeout) {
  std::vector<std::intptr_t> handles;
  handles.reserve(streams.size() + 1);
  const bool with_listener = listener != nullptr && listener->is_open();
  if (with_listener) handles.push_back(listener->handle_);
  for (const TcpStream* stream : streams) handles.push_back(stream->handle_);
  const std::vector<bool> ready = TcpStream::poll_readable(handles, timeout);
  Readiness readiness;
  readiness.listener = with_listener && ready.front();
  readiness.streams.assign(ready.begin() + (with_listener ? 1 : 0), ready.end());
  return readiness;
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

TcpListener::TcpListener(TcpListener&& other) noexcept
    : handle_(std::exchange(other.handle_, TcpStream::kNoHandle)), address_(other.address_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, TcpStream::kNoHandle);
    address_ = other.address_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  close();
}

}  // namespace merl
