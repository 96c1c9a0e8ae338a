// A TCP listener on 127.0.0.1 for tests, on a port the system picks. It either reads every
// accepted connection to its end on a thread of its own, closes each accepted connection at
// once (with a reset), or never accepts at all. The destructor stops the thread and closes
// every socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tcp.hpp"

namespace merl::testing {

class Listener {
 public:
  enum class Mode { ReadAll, CloseAtOnce, NeverAccept };

  // `backlog` is handed to listen(); NeverAccept with backlog 0 makes a full accept queue
  // after one connection, and the system then drops further connection requests.
  explicit Listener(Mode mode, int backlog = 16);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;

  // The bytes of every connection that has ended, in order of acceptance. Waits up to
  // `timeout` for at least `count` connections to end.
  std::vector<std::string> received(std::size_t count = 1,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Connections accepted so far.
  std::size_t accepted() const { return accepted_.load(); }

  // For NeverAccept: connects (and stays connected) until a connection attempt goes
  // unanswered, so that the accept queue is full and new attempts hang. True when an attempt
  // went unanswered within a bounded number of tries.
  bool fill_accept_queue();

 private:
  void serve();

  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<std::string> connections_;
  std::vector<TcpStream> fillers_;
  std::thread thread_;
};

// The port of a socket that was bound on 127.0.0.1 and closed again: nothing listens there
// now, so a connection to it is refused.
std::uint16_t closed_port();

// Writes the registry row that a listening agent would write: id, address, pid, started
// (the pid as any 64-bit integer, so that rows out of the pid range can be planted too).
// Creates merlery/.registry when missing; fails the test on error.
void add_registry_row(const std::filesystem::path& merlery, std::string_view id,
                      std::string_view address, std::int64_t pid);

}  // namespace merl::testing
