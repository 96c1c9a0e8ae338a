// The Windows version of support/listener.cpp, on Winsock: the same functions, whatever
// does not touch a socket spelled the same way.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/registry.hpp"
#include "support/listener.hpp"

namespace merl::testing {
namespace {

constexpr int kPollMs = 50;

[[noreturn]] void fail(const char* what) {
  throw std::system_error(::WSAGetLastError(), std::system_category(), what);
}

void start_winsock() {
  static const int result = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) throw std::system_error(result, std::system_category(), "WSAStartup");
}

// Socket handles are small values that fit the header's int.
SOCKET as_socket(int fd) {
  return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

// A TCP socket bound to 127.0.0.1 on a port the system picks; returns the socket and the
// port.
std::pair<int, std::uint16_t> bind_loopback() {
  start_winsock();
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  int length = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    fail("getsockname");
  }
  return {static_cast<int>(socket), ntohs(addr.sin_port)};
}

// Waits up to kPollMs for the socket to become readable.
bool readable(SOCKET socket) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  timeval wait{0, kPollMs * 1000};
  return ::select(0, &set, nullptr, nullptr, &wait) > 0;
}

}  // namespace

Listener::Listener(Mode mode, int backlog) : mode_(mode) {
  std::tie(fd_, port_) = bind_loopback();
  if (::listen(as_socket(fd_), backlog) != 0) fail("listen");
  if (mode_ != Mode::NeverAccept) thread_ = std::thread([this] { serve(); });
}

Listener::~Listener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::closesocket(as_socket(fd_));
}

void Listener::serve() {
  const SOCKET listening = as_socket(fd_);
  while (!stop_) {
    if (!readable(listening)) continue;
    const SOCKET conn = ::accept(listening, nullptr, nullptr);
    if (conn == INVALID_SOCKET) continue;
    ++accepted_;
    if (mode_ == Mode::CloseAtOnce) {
      // Linger with a zero time-out: close sends a reset, so the peer's writes fail.
      linger hard{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
      ::closesocket(conn);
      continue;
    }
    std::string bytes;
    char buffer[65536];
    while (!stop_) {
      if (!readable(conn)) continue;
      const int got = ::recv(conn, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::closesocket(conn);
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(bytes));
  }
}

std::uint16_t closed_port() {
  const auto [fd, port] = bind_loopback();
  ::closesocket(as_socket(fd));
  return port;
}

void add_registry_row(const std::filesystem::path& merlery, std::string_view id,
                      std::string_view address, std::int64_t pid) {
  auto db = open_registry(merlery);
  ASSERT_TRUE(db) << db.error().text();
  auto insert = db->prepare(
      "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert) << insert.error().text();
  ASSERT_TRUE(insert->bind_text(1, id));
  ASSERT_TRUE(insert->bind_text(2, address));
  ASSERT_TRUE(insert->bind_int64(3, pid));
  ASSERT_TRUE(insert->bind_text(4, "2024-01-01T00:00:00Z"));
  auto ran = insert->run();
  ASSERT_TRUE(ran) << ran.error().text();
}

}  // namespace merl::testing
