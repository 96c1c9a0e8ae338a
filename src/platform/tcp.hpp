// TCP client sockets: numeric socket addresses, a connect that gives up after a time-out,
// and a connected stream that writes without ever raising SIGPIPE. Implemented per platform
// in tcp_posix.cpp and tcp_win32.cpp. A TcpStream belongs to one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace merl {

// An IPv4 or IPv6 address with a port, in host order.
struct SocketAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  bool operator==(const SocketAddress&) const = default;
};

// "a.b.c.d:port" or "[v6]:port" (a numeric scope "%n" allowed inside the brackets). Host
// names are never resolved: anything else gives none.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A connected TCP stream, closed when it goes out of scope.
class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Writes every byte, repeating partial writes. A peer that has gone away gives an error
  // (never a signal); a write that makes no progress gives std::errc::io_error, and one
  // that can write no byte for `stall_limit` (a peer that does not read) gives
  // std::errc::timed_out. Part of the bytes may be out when it fails.
  std::expected<void, std::error_code> write_all(std::string_view bytes,
                                                 std::chrono::milliseconds stall_limit);
  void close();
  bool is_open() const { return handle_ != kNoHandle; }

 private:
  friend std::expected<TcpStream, std::error_code> connect_tcp(const SocketAddress&,
                                                               std::chrono::milliseconds);
  static constexpr std::intptr_t kNoHandle = -1;
  explicit TcpStream(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNoHandle;
};

// Opens a connection, giving up after `timeout` (std::errc::timed_out).
std::expected<TcpStream, std::error_code> connect_tcp(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout);

}  // namespace merl
