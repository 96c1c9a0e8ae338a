// Message framing against a real loopback listener: one exact frame per message.
#include "common/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "support/listener.hpp"

namespace merl {
namespace {

using namespace std::chrono_literals;
using testing::Listener;

std::string frame(std::string_view header4, std::string_view text) {
  return std::string(header4) + std::string(text);
}

TEST(FormatMessage, HeaderOnlyForANonEmptySender) {
  struct Case {
    std::string_view from, body, text;
  };
  for (const Case& c : {
           Case{"", "hello", "hello\n"},
           Case{"agent-7", "hello", "__REPLY_TO__:agent-7\nhello\n"},
           Case{" ", "hello", "__REPLY_TO__: \nhello\n"},
           Case{"a", "", "__REPLY_TO__:a\n\n"},
           Case{"", "", "\n"},
           Case{"", "l1\nl2\r\n", "l1\nl2\r\n\n"},
       }) {
    EXPECT_EQ(format_message(c.from, c.body), c.text) << c.from << "/" << c.body;
  }
}

TEST(FrameHeader, BigEndianLengthUpToTheLimit) {
  using Header = std::array<char, 4>;
  EXPECT_EQ(frame_header(6), (Header{0, 0, 0, 6}));
  EXPECT_EQ(frame_header(27), (Header{0, 0, 0, 0x1B}));
  EXPECT_EQ(frame_header(0x01020304), (Header{1, 2, 3, 4}));
  EXPECT_EQ(frame_header(4294967295u), (Header{'\xff', '\xff', '\xff', '\xff'}));
  if constexpr (std::numeric_limits<std::size_t>::max() > 4294967295u) {
    EXPECT_EQ(frame_header(std::size_t{4294967296u}), std::nullopt);
  }
}

TEST(WriteMessage, OneFrameWithExactBytes) {
  Listener listener(Listener::Mode::ReadAll);
  const auto address = parse_socket_address(listener.address());
  ASSERT_TRUE(address);
  {
    auto stream = connect_tcp(*address, 2s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(write_message(*stream, "", "hello", 2s));
  }
  {
    auto stream = connect_tcp(*address, 2s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(write_message(*stream, "agent-7", "hello", 2s));
  }
  {
    auto stream = connect_tcp(*address, 2s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(write_message(*stream, "", "ü\nz", 2s));
  }
  const auto received = listener.received(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], frame(std::string_view("\0\0\0\x06", 4), "hello\n"));
  EXPECT_EQ(received[1], frame(std::string_view("\0\0\0\x1b", 4), "__REPLY_TO__:agent-7\nhello\n"));
  EXPECT_EQ(received[2], frame(std::string_view("\0\0\0\x05", 4), "ü\nz\n"));
}

}  // namespace
}  // namespace merl
