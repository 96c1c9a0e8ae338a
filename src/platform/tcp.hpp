// TCP sockets: numeric socket addresses, a connect that gives up after a time-out, a
// connected stream that writes without ever raising SIGPIPE and reads without waiting, and a
// listening socket with a wait for input on many connections at once. Implemented per
// platform in tcp_posix.cpp and tcp_win32.cpp. A socket object belongs to one thread at a
// time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
// The text that parse_socket_address reads back: "a.b.c.d:port", or "[v6]:port" with the
// IPv6 address in its shortest form (and "%scope" when there is one).
std::string format_socket_address(const SocketAddress& address);

class TcpListener;
struct Readiness;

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
  // Ends this side's sending (the peer reads the end of the stream), then waits until the
  // peer has closed its side too, at most `timeout`: success when it closed in order,
  // std::errc::timed_out when it did not close in time, and the error (a reset, for one)
  // when the connection failed. What the peer sends meanwhile is discarded.
  std::expected<void, std::error_code> finish(std::chrono::milliseconds timeout);
  // Reads what has arrived, at most buffer.size() bytes, without waiting (streams that
  // TcpListener::accept gives never block): the number of bytes read, 0 at the end of the
  // stream, or std::errc::operation_would_block when nothing has arrived yet.
  std::expected<std::size_t, std::error_code> read_some(std::span<char> buffer);
  // This end's address and the other end's; none when the system cannot say.
  std::optional<SocketAddress> local_address() const;
  std::optional<SocketAddress> peer_address() const;
  void close();
  // Closes with a reset instead of an orderly end: the peer's next read or write fails, so
  // it knows that what it sent was not taken.
  void abort();
  bool is_open() const { return handle_ != kNoHandle; }

 private:
  friend class TcpListener;
  friend Readiness wait_readable(const TcpListener*, std::span<const TcpStream* const>,
                                 std::chrono::milliseconds);
  friend std::expected<TcpStream, std::error_code> connect_tcp(const SocketAddress&,
                                                               std::chrono::milliseconds);
  static constexpr std::intptr_t kNoHandle = -1;
  explicit TcpStream(std::intptr_t handle) : handle_(handle) {}
  // write_all's platform steps. begin_writing puts the socket into the mode that send_some
  // needs and end_writing restores it. send_some writes what the system takes now, without
  // waiting: the number of bytes, or exactly std::errc::operation_would_block when the send
  // buffer is full. wait_writable waits until the socket may take bytes again, at most
  // `timeout`; an interrupted wait is no error.
  std::error_code begin_writing();
  void end_writing();
  std::expected<std::size_t, std::error_code> send_some(std::string_view bytes);
  std::error_code wait_writable(std::chrono::milliseconds timeout);
  // wait_readable's platform step: one flag per handle, set when it has something to take
  // (input, the end of the stream, an error), after at most `timeout`; none set when the
  // wait fails or a signal ends it.
  static std::vector<bool> poll_readable(std::span<const std::intptr_t> handles,
                                         std::chrono::milliseconds timeout);
  std::intptr_t handle_ = kNoHandle;
};

// Opens a connection, giving up after `timeout` (std::errc::timed_out).
std::expected<TcpStream, std::error_code> connect_tcp(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout);

// A listening socket, closed when it goes out of scope. It never blocks, and no child
// process inherits it.
class TcpListener {
 public:
  // Binds `address` (port 0: one that the system picks) and listens. On Windows the port is
  // held exclusively, so that no other socket can bind it as well.
  static std::expected<TcpListener, std::error_code> bind(const SocketAddress& address);

  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // The bound address with its real port.
  SocketAddress address() const { return address_; }
  // One waiting connection as a stream that never blocks; none when no connection waits
  // (or the one that waited has gone away meanwhile).
  std::expected<std::optional<TcpStream>, std::error_code> accept();
  void close();
  bool is_open() const { return handle_ != TcpStream::kNoHandle; }

 private:
  friend Readiness wait_readable(const TcpListener*, std::span<const TcpStream* const>,
                                 std::chrono::milliseconds);
  std::intptr_t handle_ = TcpStream::kNoHandle;
  SocketAddress address_;
};

// Which sockets have something to take: a connection waiting on the listener; input, the
// end of the stream or an error on a stream.
struct Readiness {
  bool listener = false;
  std::vector<bool> streams;  // one flag per stream, in the order given
};

// Waits until the listener (when given and open) or one of `streams` has something to take,
// at most `timeout`. A signal that arrives meanwhile ends the wait early with nothing ready;
// so does a failure of the wait itself.
Readiness wait_readable(const TcpListener* listener, std::span<const TcpStream* const> streams,
                        std::chrono::milliseconds timeout);

}  // namespace merl
