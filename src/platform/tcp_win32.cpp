/*
 * Carries out the same TcpStream and TcpListener steps on Winsock, with the SOCKET kept in the
 * intptr_t handle. Winsock is started by connect_tcp and TcpListener::bind before they create a
 * socket, and every socket is kept from being inherited. Connected streams are blocking, so
 * write_all switches them to non-blocking between begin_writing and end_writing and waits with
 * select. Accepted streams are set non-blocking for read_some. Winsock error numbers pass through
 * socket_error, so callers can compare them with std::errc conditions as on POSIX.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "platform/sockaddr.hpp"
#include "platform/tcp.hpp"

namespace merl {
namespace {

// Winsock's codes as the portable conditions that callers compare with (the C++ runtime
// maps the other Windows codes itself, but not these).
std::error_code socket_error(int code) {
  // Codes that are not listed keep their Winsock value in the system category.
  switch (code) {
    case WSAECONNREFUSED:
      return std::make_error_code(std::errc::connection_refused);
    case WSAETIMEDOUT:
      return std::make_error_code(std::errc::timed_out);
    case WSAECONNRESET:
      return std::make_error_code(std::errc::connection_reset);
    case WSAECONNABORTED:
      return std::make_error_code(std::errc::connection_aborted);
    // A send after this side has shut down is reported as broken_pipe, the same condition a POSIX
    // write after SHUT_WR gives.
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

// WSAGetLastError holds the calling thread's last Winsock error, so it must be read straight after
// the failing call.
std::error_code last_error() {
  return socket_error(::WSAGetLastError());
}

// Winsock is started once per process and left running until the process ends.
std::error_code start_winsock() {
  // A function-local static runs WSAStartup once, even when several threads call it first, and
  // keeps the result; a failure is therefore returned again on every later call without a new
  // attempt.
  static const int result = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // WSAStartup returns its error directly rather than through WSAGetLastError.
  if (result != 0) return {result, std::system_category()};
  return {};
}

// getsockname or getpeername of the socket.
template <typename Query>
std::optional<SocketAddress> socket_name(std::intptr_t handle, Query query) {
  sockaddr_storage storage{};
  // Winsock takes an int length here, where POSIX takes a socklen_t.
  int length = sizeof storage;
  if (query(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return {};
  }
  return from_sockaddr(storage);
}

std::error_code set_blocking(SOCKET socket, bool blocking) {
  // FIONBIO takes a nonzero value to make the socket non-blocking, the opposite of the parameter's
  // meaning.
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
    // select overwrites the sets with its result, so they are built again on every pass.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval wait{};
    // The milliseconds are split into seconds and microseconds; for example, 2500 ms becomes 2 s
    // and 500000 us.
    wait.tv_sec = static_cast<long>(left.count() / 1000);
    wait.tv_usec = static_cast<long>((left.count() % 1000) * 1000);
    // Winsock ignores the first argument; the writable set reports success and the failed set
    // reports failure.
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready == SOCKET_ERROR) return last_error();
    if (ready == 0) continue;  // the deadline check above ends the wait
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      return last_error();
    }
    if (error != 0) return socket_error(error);
    // The socket is in the failed set although SO_ERROR read 0, so it is reported as refused and
    // never taken for success.
    if (FD_ISSET(socket, &failed)) return std::make_error_code(std::errc::connection_refused);
    return {};
  }
}

}  // namespace

void TcpStream::close() {
  if (handle_ == kNoHandle) return;
  ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNoHandle;
}

void TcpStream::abort() {
  if (handle_ == kNoHandle) return;
  // Linger on with a time of zero makes closesocket reset the connection and drop any unsent data.
  const linger reset{1, 0};
  ::setsockopt(static_cast<SOCKET>(handle_), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&reset), sizeof reset);
  close();
}

// Non-blocking while writing, so that a full send buffer is a wait with a limit.
std::error_code TcpStream::begin_writing() {
  // connect_tcp leaves streams blocking, so this switch is what lets send_some report a full
  // buffer instead of waiting.
  return set_blocking(static_cast<SOCKET>(handle_), false);
}

// An error while restoring blocking mode is dropped, because write_all has already decided its
// result.
void TcpStream::end_writing() {
  (void)set_blocking(static_cast<SOCKET>(handle_), true);
}

std::expected<std::size_t, std::error_code> TcpStream::send_some(std::string_view bytes) {
  // send takes an int length, so at most INT_MAX bytes go in one call; write_all loops for the
  // rest.
  const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  for (;;) {
    const int sent = ::send(static_cast<SOCKET>(handle_), bytes.data(), chunk, 0);
    if (sent != SOCKET_ERROR) return static_cast<std::size_t>(sent);
    const int error = ::WSAGetLastError();
    // WSAEINTR is retried, like EINTR on POSIX.
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) {
      return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    }
    return std::unexpected(socket_error(error));
  }
}

std::error_code TcpStream::wait_writable(std::chrono::milliseconds timeout) {
  const auto socket = static_cast<SOCKET>(handle_);
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(socket, &writable);
  timeval wait{};
  wait.tv_sec = static_cast<long>(timeout.count() / 1000);
  wait.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  // A timeout and a ready socket both return no error; write_all tries send again either way and
  // checks its deadline.
  if (::select(0, nullptr, &writable, nullptr, &wait) == SOCKET_ERROR) return last_error();
  return {};
}

std::expected<void, std::error_code> TcpStream::finish(std::chrono::milliseconds timeout) {
  if (handle_ == kNoHandle) return std::unexpected(std::make_error_code(std::errc::not_connected));
  const auto socket = static_cast<SOCKET>(handle_);
  // SD_SEND ends this side's sending, while reads can still see the peer's close.
  if (::shutdown(socket, SD_SEND) != 0) return std::unexpected(last_error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char discard[512];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    // POLLRDNORM is set both for data and for the peer's close; recv tells the two apart.
    WSAPOLLFD entry{socket, POLLRDNORM, 0};
    const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(left.count()));
    if (ready == SOCKET_ERROR) return std::unexpected(last_error());
    if (ready == 0) continue;
    // Each pass drains up to 512 bytes; a return of 0 means the peer closed its side in order.
    const int got = ::recv(socket, discard, static_cast<int>(sizeof discard), 0);
    if (got == 0) return {};
    if (got == SOCKET_ERROR) {
      const int code = ::WSAGetLastError();
      // A reset comes back as connection_reset through socket_error, while WSAEWOULDBLOCK just
      // loops.
      if (code != WSAEINTR && code != WSAEWOULDBLOCK) return std::unexpected(socket_error(code));
    }
  }
}

std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<char> buffer) {
  if (handle_ == kNoHandle) return std::unexpected(std::make_error_code(std::errc::not_connected));
  // recv takes an int length, so a larger buffer is filled at most INT_MAX bytes at a time.
  const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  for (;;) {
    const int got = ::recv(static_cast<SOCKET>(handle_), buffer.data(), chunk, 0);
    if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
    const int code = ::WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) {
      return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    }
    return std::unexpected(socket_error(code));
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
  // The deadline is taken before Winsock is started, so the startup counts against the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // After the first call this only returns the stored result.
  if (const auto error = start_winsock()) return std::unexpected(error);
  const int family = address.family == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
  // Not inherited by child processes, like a close-on-exec descriptor.
  const SOCKET socket =
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return std::unexpected(last_error());
  // From here on the stream owns the socket, so every early return closes it.
  TcpStream stream(static_cast<std::intptr_t>(socket));
  // Non-blocking only for the connect, so the wait for it can have a limit.
  if (const auto error = set_blocking(socket, false)) return std::unexpected(error);

  const auto [storage, length] = to_sockaddr<int>(address);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // A non-blocking connect that is still in progress reports WSAEWOULDBLOCK, where POSIX reports
    // EINPROGRESS.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_error());
    if (const auto error = await_connect(socket, deadline)) return std::unexpected(error);
  }

  // The socket becomes blocking again once connected; write_all switches the mode around its own
  // sends.
  if (const auto error = set_blocking(socket, true)) return std::unexpected(error);
  return stream;
}

std::expected<TcpListener, std::error_code> TcpListener::bind(const SocketAddress& address) {
  if (const auto error = start_winsock()) return std::unexpected(error);
  const int family = address.family == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
  const SOCKET socket =
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return std::unexpected(last_error());
  TcpListener listener;
  // Stored before anything can fail, so the destructor closes the socket on every error path.
  listener.handle_ = static_cast<std::intptr_t>(socket);
  // No other socket may bind this port too and take connections meant for this one.
  const BOOL on = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  // Non-blocking, so accept gives WSAEWOULDBLOCK instead of waiting when no connection is queued.
  if (const auto error = set_blocking(socket, false)) return std::unexpected(error);
  const auto [storage, length] = to_sockaddr<int>(address);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(socket, SOMAXCONN) != 0) {
    return std::unexpected(last_error());
  }
  // With port 0 the system has picked the port, so the real address is read back.
  const auto bound = socket_name(listener.handle_, ::getsockname);
  if (!bound) return std::unexpected(last_error());
  listener.address_ = *bound;
  return listener;
}

std::expected<std::optional<TcpStream>, std::error_code> TcpListener::accept() {
  if (handle_ == TcpStream::kNoHandle) {
    return std::unexpected(std::make_error_code(std::errc::not_connected));
  }
  for (;;) {
    const SOCKET socket = ::accept(static_cast<SOCKET>(handle_), nullptr, nullptr);
    if (socket != INVALID_SOCKET) {
      // Wrapped at once, so the socket is closed if a later step fails. accept has no flag against
      // inheritance, so that is cleared afterwards.
      TcpStream stream(static_cast<std::intptr_t>(socket));
      ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
      // Set non-blocking explicitly, so read_some returns would_block instead of waiting.
      if (const auto error = set_blocking(socket, false)) return std::unexpected(error);
      return std::optional<TcpStream>(std::move(stream));
    }
    const int code = ::WSAGetLastError();
    if (code == WSAEINTR) continue;
    // WSAECONNRESET means a queued connection was reset before it was accepted, the counterpart of
    // ECONNABORTED on POSIX, so there is nothing to accept.
    if (code == WSAEWOULDBLOCK || code == WSAECONNRESET) return std::nullopt;
    return std::unexpected(socket_error(code));
  }
}

void TcpListener::close() {
  if (handle_ == TcpStream::kNoHandle) return;
  ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = TcpStream::kNoHandle;
}

std::vector<bool> TcpStream::poll_readable(std::span<const std::intptr_t> handles,
                                           std::chrono::milliseconds timeout) {
  std::vector<bool> ready(handles.size(), false);
  if (handles.empty()) {
    // WSAPoll refuses an empty set: a plain sleep stands in for it.
    ::Sleep(static_cast<DWORD>(timeout.count()));
    return ready;
  }
  std::vector<WSAPOLLFD> entries;
  entries.reserve(handles.size());
  for (const std::intptr_t handle : handles) {
    // POLLRDNORM covers data and the peer's close; errors and hang-ups show up in revents without
    // being asked for.
    entries.push_back({static_cast<SOCKET>(handle), POLLRDNORM, 0});
  }
  // A timeout (0) and SOCKET_ERROR both leave every flag false.
  if (::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()),
                static_cast<INT>(timeout.count())) <= 0) {
    return ready;
  }
  // Any revents bit counts as ready, including POLLHUP and POLLERR, so the caller's read finds the
  // end of the stream or the error.
  for (std::size_t i = 0; i < entries.size(); ++i) ready[i] = entries[i].revents != 0;
  return ready;
}

}  // namespace merl
