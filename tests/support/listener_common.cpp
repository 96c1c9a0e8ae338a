// The parts of the test listener that do not touch sockets, for both platforms.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.hpp"
#include "support/listener.hpp"

namespace merl::testing {

std::string Listener::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// Checks every 10 ms and holds mutex_ only to test and copy, so serve can keep appending. At the
// deadline it returns whatever has ended, which may be fewer than count.
std::vector<std::string> Listener::received(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (connections_.size() >= count || std::chrono::steady_clock::now() >= deadline) {
        return connections_;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Listener::fill_accept_queue() {
  const auto address = parse_socket_address(this->address());
  if (!address) return false;
  // Each connection kept in fillers_ holds a place in the accept queue. Only a timed-out attempt
  // returns true; any other error, or 32 successes, returns false.
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto stream = connect_tcp(*address, std::chrono::milliseconds(200));
    if (!stream) return stream.error() == std::errc::timed_out;
    fillers_.push_back(std::move(*stream));
  }
  return false;
}

}  // namespace merl::testing
