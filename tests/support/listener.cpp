#include "support/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/registry.hpp"

namespace merl::testing {
namespace {

// Bounds how long serve can go without checking stop_, and so how long the destructor's join can
// wait.
constexpr int kPollMs = 50;

// errno is read here, so this must be called straight after the failing call, before anything else
// can overwrite errno.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A TCP socket bound to 127.0.0.1 on a port the system picks; returns the fd and the port.
std::pair<int, std::uint16_t> bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes bind pick a free port; getsockname then reads back which one was chosen.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) fail("getsockname");
  // sin_port is in network byte order; ntohs gives the number tests connect to.
  return {fd, ntohs(addr.sin_port)};
}

// Waits up to kPollMs for `fd` to become readable.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  // Both a time-out (0) and a poll error (-1) count as not readable, so callers just loop and
  // recheck stop_.
  return ::poll(&entry, 1, kPollMs) > 0;
}

}  // namespace

Listener::Listener(Mode mode, int backlog) : mode_(mode) {
  std::tie(fd_, port_) = bind_loopback();
  if (::listen(fd_, backlog) != 0) fail("listen");
  // The thread captures this, so the Listener must stay put until the destructor joins it; copying
  // is deleted for that reason.
  if (mode_ != Mode::NeverAccept) thread_ = std::thread([this] { serve(); });
}

Listener::~Listener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void Listener::serve() {
  while (!stop_) {
    if (!readable(fd_)) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped rather than ending the thread.
    if (conn < 0) continue;
    // Counted before the mode check, so connections reset by CloseAtOnce are counted too.
    ++accepted_;
    if (mode_ == Mode::CloseAtOnce) {
      // Linger with a zero time-out: close sends a reset, so the peer's writes fail.
      linger hard{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(conn);
      continue;
    }
    std::string bytes;
    char buffer[65536];
    // Also watches stop_, so a client that never closes cannot hold up the destructor; its partial
    // bytes are still recorded below.
    while (!stop_) {
      if (!readable(conn)) continue;
      const ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      // 0 means the peer closed, and a negative value is another error; either way the bytes read
      // so far are kept.
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(conn);
    // Only the append is locked; received copies connections_ under the same mutex.
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(bytes));
  }
}

std::uint16_t closed_port() {
  // Bound but never listened on, then closed: the port is free again, and until something else
  // takes it, connecting there is refused.
  const auto [fd, port] = bind_loopback();
  ::close(fd);
  return port;
}

void add_registry_row(const std::filesystem::path& merlery, std::string_view id,
                      std::string_view address, std::int64_t pid) {
  auto db = open_registry(merlery);
  // ASSERT_* in a void helper returns only from this helper; the calling test goes on unless it
  // checks HasFatalFailure.
  ASSERT_TRUE(db) << db.error().text();
  auto insert = db->prepare(
      "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert) << insert.error().text();
  ASSERT_TRUE(insert->bind_text(1, id));
  ASSERT_TRUE(insert->bind_text(2, address));
  ASSERT_TRUE(insert->bind_int64(3, pid));
  // A fixed timestamp, so planted rows are identical from run to run.
  ASSERT_TRUE(insert->bind_text(4, "2024-01-01T00:00:00Z"));
  auto ran = insert->run();
  ASSERT_TRUE(ran) << ran.error().text();
}

}  // namespace merl::testing
