// TCP client sockets against real loopback listeners: numeric address parsing, refused and
// unanswered connections, and writes to a peer that has gone away.
#include "platform/tcp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/listener.hpp"

namespace merl {
namespace {

using namespace std::chrono_literals;
using testing::Listener;

// On a parse failure this records a non-fatal failure and returns a default address, so the test
// carries on.
SocketAddress loopback(std::uint16_t port) {
  auto address = parse_socket_address("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(address);
  return address.value_or(SocketAddress{});
}

TEST(ParseSocketAddress, NumericForms) {
  auto v4 = parse_socket_address("192.168.10.254:5000");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->family, SocketAddress::Family::V4);
  EXPECT_EQ(v4->ip[0], 192);
  EXPECT_EQ(v4->ip[3], 254);
  EXPECT_EQ(v4->port, 5000);
  EXPECT_EQ(parse_socket_address("0.0.0.0:0").value_or(SocketAddress{}).port, 0);
  EXPECT_EQ(parse_socket_address("255.255.255.255:65535").value_or(SocketAddress{}).port, 65535);

  auto v6 = parse_socket_address("[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->family, SocketAddress::Family::V6);
  // ::1 sets only the last of the 16 bytes.
  EXPECT_EQ(v6->ip[15], 1);
  EXPECT_EQ(v6->port, 80);
  auto scoped = parse_socket_address("[fe80::1%3]:9");
  ASSERT_TRUE(scoped);
  // The numeric zone after % becomes scope_id.
  EXPECT_EQ(scoped->scope_id, 3u);
  EXPECT_TRUE(parse_socket_address("[::ffff:127.0.0.1]:1"));
}

TEST(FormatSocketAddress, ReadsBackToTheSameAddress) {
  struct Case {
    std::string_view in, out;
  };
  // Each case checks the formatted text and that parsing it again gives an equal address. The
  // expected outputs use lower-case hex and shorten the longest run of zero groups to ::. For
  // example, 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3. When two runs tie, the first is shortened:
  // 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4. Eight non-zero groups stay as written.
  for (const Case& c : {
           Case{"127.0.0.1:0", "127.0.0.1:0"},
           Case{"255.255.255.255:65535", "255.255.255.255:65535"},
           Case{"[::1]:80", "[::1]:80"},
           Case{"[::]:1", "[::]:1"},
           Case{"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},
           Case{"[1:0:0:2:0:0:3:4]:1", "[1::2:0:0:3:4]:1"},
           Case{"[FE80::AB%3]:9", "[fe80::ab%3]:9"},
           Case{"[::ffff:127.0.0.1]:5", "[::ffff:127.0.0.1]:5"},
           Case{"[1:2:3:4:5:6:7:8]:1", "[1:2:3:4:5:6:7:8]:1"},
       }) {
    const auto address = parse_socket_address(c.in);
    ASSERT_TRUE(address) << c.in;
    EXPECT_EQ(format_socket_address(*address), c.out);
    EXPECT_EQ(parse_socket_address(c.out), address) << c.out;
  }
}

TEST(ParseSocketAddress, EverythingElseIsRefused) {
  // Host names, missing, signed, padded or out-of-range ports, leading-zero or extra octets, IPv6
  // without brackets, a bracketed IPv4 address and a named zone must all fail. The two NUL cases
  // pass an explicit length of 10 so the byte is kept.
  const std::vector<std::string> refused = {"localhost:5000",
                                            "example.com:80",
                                            "127.0.0.1",
                                            "127.0.0.1:",
                                            ":80",
                                            "127.0.0.1:65536",
                                            "127.0.0.1:-1",
                                            "127.0.0.1:+1",
                                            "127.0.0.1:8 ",
                                            " 127.0.0.1:8",
                                            "01.2.3.4:1",
                                            "1.2.3:1",
                                            "256.0.0.1:1",
                                            "1.2.3.4.5:1",
                                            "::1:80",
                                            "[::1]80",
                                            "[::1]",
                                            "[::1]:",
                                            "::1",
                                            "[127.0.0.1]:80",
                                            "[fe80::1%eth0]:80",
                                            "[::1]:80:",
                                            "",
                                            std::string("1.2.3.4:5\0", 10),
                                            std::string("1.2.3.4\0:5", 10)};
  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_socket_address(text)) << '"' << text << '"';
  }
}

TEST(ConnectTcp, WritesReachTheListener) {
  Listener listener(Listener::Mode::ReadAll);
  {
    auto stream = connect_tcp(loopback(listener.port()), 2000ms);
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_TRUE(stream->write_all("abc", 2s));
    // 1 << 20 is 1048576 bytes; if the socket buffers hold less, write_all has to keep writing
    // until all of it is sent.
    ASSERT_TRUE(stream->write_all(std::string(1 << 20, 'x'), 2s));
  }
  const auto received = listener.received();
  ASSERT_EQ(received.size(), 1u);
  // Both writes must arrive as one connection's bytes, in order.
  EXPECT_EQ(received[0], "abc" + std::string(1 << 20, 'x'));
}

TEST(ConnectTcp, NothingListeningIsRefused) {
  auto stream = connect_tcp(loopback(testing::closed_port()), 2000ms);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), std::errc::connection_refused);
}

TEST(ConnectTcp, UnansweredAttemptTimesOut) {
  // The queue must be full first; otherwise the next attempt could simply be completed and would
  // not time out.
  Listener listener(Listener::Mode::NeverAccept, 0);
  ASSERT_TRUE(listener.fill_accept_queue());
  const auto start = std::chrono::steady_clock::now();
  auto stream = connect_tcp(loopback(listener.port()), 500ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), std::errc::timed_out);
  // 450 ms leaves slack below the 500 ms limit for timer rounding; the 5 s bound only catches a
  // hang.
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 5s);
}

// A peer that resets the connection makes the write fail with an error; the process gets
// no SIGPIPE (which would end this test executable).
TEST(ConnectTcp, WriteToAResetPeerFailsWithoutSignal) {
  // The connection waits in the accept queue; closing the listening socket then resets it.
  std::optional<Listener> listener(std::in_place, Listener::Mode::NeverAccept);
  // NeverAccept starts no thread, so this connection sits completed in the accept queue and is
  // never accepted.
  auto stream = connect_tcp(loopback(listener->port()), 2000ms);
  ASSERT_TRUE(stream) << stream.error().message();
  // Destroying the Listener closes the listening socket while the connection is still queued.
  listener.reset();
  const std::string chunk(1 << 20, 'x');
  std::expected<void, std::error_code> written;
  // More than the socket buffers on both ends hold, so the reset meets a pending write.
  for (int i = 0; i < 256 && written; ++i) written = stream->write_all(chunk, 2s);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error() == std::errc::connection_reset ||
              written.error() == std::errc::broken_pipe)
      << written.error().message();
  // Writing again after the failure still raises no signal.
  EXPECT_FALSE(stream->write_all("x", 2s));
}

// A peer that never reads: once the buffers on both ends are full, no byte can be written
// and the write gives up after the stall limit instead of blocking for good.
TEST(ConnectTcp, WriteToAPeerThatNeverReadsGivesUp) {
  // Default backlog 16: the connection is queued and completed but never accepted, so nothing
  // reads it.
  Listener listener(Listener::Mode::NeverAccept);
  auto stream = connect_tcp(loopback(listener.port()), 2000ms);
  ASSERT_TRUE(stream) << stream.error().message();
  const std::string chunk(1 << 20, 'x');
  std::expected<void, std::error_code> written;
  const auto start = std::chrono::steady_clock::now();
  // Each call may stall for up to 300 ms. The loop ends at the first call that gives up, so the
  // total time should be at least about one limit.
  for (int i = 0; i < 256 && written; ++i) written = stream->write_all(chunk, 300ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::timed_out) << written.error().message();
  // 250 ms leaves slack below the 300 ms stall limit; 20 s only catches a hang.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 20s);
}

TEST(TcpStream, ClosedStreamRefusesWrites) {
  // A default-constructed TcpStream has no socket.
  TcpStream stream;
  EXPECT_FALSE(stream.is_open());
  // Writing with no socket must report failure.
  EXPECT_FALSE(stream.write_all("x", 2s));
}

}  // namespace
}  // namespace merl
