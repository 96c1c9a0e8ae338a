// Message framing against a real loopback listener: one exact frame per message.
#include "common/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "support/listener.hpp"

namespace merl {
namespace {

using namespace std::chrono_literals;
using testing::Listener;

// Joins a four-byte header and a text; headers hold NUL bytes, so callers pass them as
// string_views of explicit length 4, because a view of the bare literal would stop at the first
// NUL.
std::string frame(std::string_view header4, std::string_view text) {
  return std::string(header4) + std::string(text);
}

// A message's text both ways: parse_message_text reads the sender and the body back, and
// format_message writes the very text where `written` says so (the header only for a
// non-empty sender). The others come from other senders: no final line feed, bytes that are
// not UTF-8.
TEST(MessageText, SenderLineAndBodyBothWays) {
  struct Case {
    std::string_view from, body, text;
    // False marks texts that format_message never writes; such cases only check parsing.
    bool written = true;
  };
  for (const Case& c : {
           Case{"", "hello", "hello\n"},
           Case{"agent-7", "hello", "__REPLY_TO__:agent-7\nhello\n"},
           Case{" ", "hello", "__REPLY_TO__: \nhello\n"},
           Case{"a", "", "__REPLY_TO__:a\n\n"},
           Case{"", "", "\n"},
           Case{"", "l1\nl2\r\n", "l1\nl2\r\n\n"},
           Case{"", "two\nlines\n", "two\nlines\n\n"},
           Case{"", "x __REPLY_TO__:a", "x __REPLY_TO__:a\n"},
           Case{"a", "", "__REPLY_TO__:a", false},
           Case{"", "no line feed", "no line feed", false},
           Case{"\xEF\xBF\xBD", "\xEF\xBF\xBD", "__REPLY_TO__:\xff\n\xc3\n", false},
       }) {
    if (c.written) {
      // For example, sender "agent-7" and body "hello" give "__REPLY_TO__:agent-7\nhello\n".
      EXPECT_EQ(format_message(c.from, c.body), c.text) << c.from << "/" << c.body;
    }
    // Every case must parse back; for "l1\nl2\r\n\n" only the final line feed is dropped, so the
    // body keeps its "\r\n".
    const ReceivedMessage message = parse_message_text(c.text);
    EXPECT_EQ(message.from, c.from) << c.text;
    EXPECT_EQ(message.body, c.body) << c.text;
  }
}

TEST(FrameHeader, BigEndianLengthUpToTheLimit) {
  using Header = std::array<char, 4>;
  EXPECT_EQ(frame_header(6), (Header{0, 0, 0, 6}));
  EXPECT_EQ(frame_header(27), (Header{0, 0, 0, 0x1B}));
  EXPECT_EQ(frame_header(0x01020304), (Header{1, 2, 3, 4}));
  EXPECT_EQ(frame_header(4294967295u), (Header{'\xff', '\xff', '\xff', '\xff'}));
  // A length above 4294967295 can only be passed where size_t is wider than 32 bits, and then no
  // header is given.
  if constexpr (std::numeric_limits<std::size_t>::max() > 4294967295u) {
    EXPECT_EQ(frame_header(std::size_t{4294967296u}), std::nullopt);
  }
}

TEST(FrameReader, CutsFramesHoweverTheBytesArrive) {
  const std::string one = frame(std::string_view("\0\0\0\x02", 4), "ab");
  const std::string empty(4, '\0');
  // 14 bytes: frames of 6, 4 and 6 bytes; split runs from 0 to 14, so every cut is tried,
  // including an empty first or second read.
  const std::string stream = one + empty + one;
  // Every split of the stream into two reads gives the same three frames.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameReader reader;
    std::vector<std::string> texts;
    for (std::string_view part :
         {std::string_view(stream).substr(0, split), std::string_view(stream).substr(split)}) {
      reader.feed(part);
      while (auto text = reader.next()) texts.push_back(*text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"ab", "", "ab"})) << split;
    EXPECT_FALSE(reader.mid_frame());
  }
  FrameReader partial;
  // The header promises 5 bytes but only 3 follow, so nothing comes out and the reader stays
  // mid-frame.
  partial.feed(
      std::string_view("\0\0\0\x05"
                       "abc",
                       7));
  EXPECT_FALSE(partial.next());
  EXPECT_TRUE(partial.mid_frame());
}

TEST(FrameReader, RefusesALengthOverTheLimit) {
  FrameReader reader;
  const auto header = frame_header(FrameReader::kMaxMessageBytes + 1);
  // Only the header is fed: the length alone makes the reader refuse.
  reader.feed({header->data(), header->size()});
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.oversized());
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
  // Each message used its own connection, closed at the end of its block; each of the three
  // entries must equal exactly one frame with nothing after it.
  const auto received = listener.received(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], frame(std::string_view("\0\0\0\x06", 4), "hello\n"));
  // 0x1b is 27: 13 bytes of "__REPLY_TO__:", 7 of "agent-7", a line feed and the 6 of "hello\n".
  EXPECT_EQ(received[1], frame(std::string_view("\0\0\0\x1b", 4), "__REPLY_TO__:agent-7\nhello\n"));
  // Lengths count bytes: "ü" takes two in UTF-8, so "ü\nz\n" is 5.
  EXPECT_EQ(received[2], frame(std::string_view("\0\0\0\x05", 4), "ü\nz\n"));
}

}  // namespace
}  // namespace merl
