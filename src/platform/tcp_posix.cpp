/*
 * Carries out the TcpStream and TcpListener steps with POSIX descriptors kept in the intptr_t
 * handle. Sockets are created close-on-exec and non-blocking. connect_tcp waits for the connect
 * with poll against one deadline and then makes the stream blocking, while accepted streams stay
 * non-blocking. write_all's steps need no mode change, because each send passes MSG_DONTWAIT and
 * MSG_NOSIGNAL. send and recv retry on EINTR; wait_writable and poll_readable end early on it,
 * while finish and the connect wait loop until their deadline.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/sockaddr.hpp"
#include "platform/tcp.hpp"

namespace merl {
namespace {

// errno must be read straight after the failing call, because any call in between may overwrite
// it.
std::error_code last_error() {
  return {errno, std::system_category()};
}

// getsockname or getpeername of `fd`.
template <typename Query>
std::optional<SocketAddress> socket_name(std::intptr_t handle, Query query) {
  sockaddr_storage storage{};
  // An in-out value: the room given going in, and the length the system wrote coming out.
  socklen_t length = sizeof storage;
  if (query(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return {};
  }
  // A family other than IPv4 or IPv6 gives none.
  return from_sockaddr(storage);
}

// Waits for a non-blocking connect to finish, until `deadline`.
std::error_code await_connect(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on each pass, so a retry after EINTR or an early wake
    // never runs past the deadline. ceil rounds up, so a remainder of 0.2 ms still waits 1 ms
    // instead of polling with 0 and spinning.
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
    // Writable only means that the connect has ended; SO_ERROR tells success (0) from a failure
    // such as a refused connection.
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

void TcpStream::abort() {
  if (handle_ == kNoHandle) return;
  // SO_LINGER on with a time of zero makes close send a reset and drop any unsent data.
  const linger reset{1, 0};
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close();
}

std::error_code TcpStream::begin_writing() {
  return {};  // every send is non-blocking on its own
}

void TcpStream::end_writing() {}

std::expected<std::size_t, std::error_code> TcpStream::send_some(std::string_view bytes) {
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking even on the blocking stream that connect_tcp
    // returns, and MSG_NOSIGNAL turns a gone peer into EPIPE instead of SIGPIPE.
    const ssize_t sent =
        ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    // EAGAIN and EWOULDBLOCK may be different values, so both map to operation_would_block, the
    // exact code that write_all compares with.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    }
    return std::unexpected(last_error());
  }
}

std::error_code TcpStream::wait_writable(std::chrono::milliseconds timeout) {
  pollfd entry{static_cast<int>(handle_), POLLOUT, 0};
  // An interrupted poll counts as success; write_all then tries send again and checks its own
  // deadline.
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) < 0 && errno != EINTR) {
    return last_error();
  }
  return {};
}

std::expected<void, std::error_code> TcpStream::finish(std::chrono::milliseconds timeout) {
  if (handle_ == kNoHandle) return std::unexpected(std::make_error_code(std::errc::not_connected));
  const int fd = static_cast<int>(handle_);
  // SHUT_WR sends the end of the stream, while the read side stays open to see the peer's close.
  if (::shutdown(fd, SHUT_WR) != 0) return std::unexpected(last_error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char discard[512];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
    // A poll that timed out or was interrupted loops back to the deadline check.
    if (ready <= 0) continue;
    // Each pass drains up to 512 bytes; a return of 0 means the peer closed its side, which is the
    // only success.
    const ssize_t got = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (got == 0) return {};
    // A reset shows up here as an error, while EAGAIN after a wake just loops.
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(last_error());
    }
  }
}

std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<char> buffer) {
  if (handle_ == kNoHandle) return std::unexpected(std::make_error_code(std::errc::not_connected));
  for (;;) {
    // No flags are passed, so whether this waits depends on the socket's own mode: an accepted
    // stream returns at once, while a stream from connect_tcp is blocking.
    const ssize_t got = ::recv(static_cast<int>(handle_), buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    }
    return std::unexpected(last_error());
  }
}

std::optional<SocketAddress> TcpStream::local_address() const {
  return socket_name(handle_, ::getsockname);
}

std::optional<SocketAddress> TcpStream::peer_address() const {
  return socket_name(handle_, ::getpeername);
}

std::expected<TcpStream, std::error_code> connect_tcp(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout) {
  // The deadline is fixed before anything else, so the whole call stays within the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int family = address.family == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
  // Non-blocking, so connect returns at once and the wait for it can have a limit.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  // The stream owns the descriptor from here on, so each early return closes it through the
  // destructor.
  TcpStream stream(fd);

  const auto [storage, length] = to_sockaddr<socklen_t>(address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // An interrupted non-blocking connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
    if (const auto error = await_connect(fd, deadline)) return std::unexpected(error);
  }

  // Once connected the stream is made blocking again; write_all still avoids waiting because of
  // MSG_DONTWAIT.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return stream;
}

std::expected<TcpListener, std::error_code> TcpListener::bind(const SocketAddress& address) {
  const int family = address.family == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  TcpListener listener;
  // Stored at once, so the destructor closes fd if any step below fails.
  listener.handle_ = fd;
  // A fixed port can be bound again while connections of an earlier listener linger in
  // TIME_WAIT; a port that another socket listens on stays refused.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto [storage, length] = to_sockaddr<socklen_t>(address);
  // Port 0 in the address lets the system pick one, which is why the bound address is read back
  // afterwards.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return std::unexpected(last_error());
  }
  const auto bound = socket_name(fd, ::getsockname);
  if (!bound) return std::unexpected(last_error());
  listener.address_ = *bound;
  return listener;
}

std::expected<std::optional<TcpStream>, std::error_code> TcpListener::accept() {
  if (handle_ == TcpStream::kNoHandle) {
    return std::unexpected(std::make_error_code(std::errc::not_connected));
  }
  for (;;) {
    // accept4 sets close-on-exec and non-blocking on the new descriptor in the same call, so no
    // child started in between inherits it and read_some does not wait.
    const int fd =
        ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::optional<TcpStream>(TcpStream(fd));
    if (errno == EINTR) continue;
    // A connection that was reset while it waited is gone: nothing to accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::nullopt;
    return std::unexpected(last_error());
  }
}

void TcpListener::close() {
  if (handle_ == TcpStream::kNoHandle) return;
  ::close(static_cast<int>(handle_));
  handle_ = TcpStream::kNoHandle;
}

std::vector<bool> TcpStream::poll_readable(std::span<const std::intptr_t> handles,
                                           std::chrono::milliseconds timeout) {
  // All flags stay false when poll fails, times out or is interrupted.
  std::vector<bool> ready(handles.size(), false);
  std::vector<pollfd> entries;
  entries.reserve(handles.size());
  for (const std::intptr_t handle : handles)
    entries.push_back({static_cast<int>(handle), POLLIN, 0});
  if (::poll(entries.data(), entries.size(), static_cast<int>(timeout.count())) <= 0) return ready;
  // Any revents bit counts, so POLLHUP or POLLERR also mark a socket ready; the caller's read then
  // finds the end of the stream or the error.
  for (std::size_t i = 0; i < entries.size(); ++i) ready[i] = entries[i].revents != 0;
  return ready;
}

}  // namespace merl
