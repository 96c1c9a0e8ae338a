// What travels to a listening agent over TCP: the message text, with an optional
// "__REPLY_TO__:" header line, and its frame, the text's byte length (unsigned 32-bit,
// big-endian) followed by the text. The sender reads nothing back; the receiving side cuts
// frames out of the bytes it reads (FrameReader). Pure framing: which road a message takes
// is the delivery module's concern.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/tcp.hpp"

namespace merl {

inline constexpr std::string_view kReplyToMarker = "__REPLY_TO__:";

// The body and a line feed, preceded by "__REPLY_TO__:", from_id and a line feed when
// from_id is not empty. Nothing is escaped, trimmed or validated.
std::string format_message(std::string_view from_id, std::string_view body);

// The 4-byte big-endian length field for a text of `length` bytes; none from 4294967296 on.
std::optional<std::array<char, 4>> frame_header(std::size_t length);

// Writes one frame (length, then text) completely. A text too long for the length field is
// refused before anything is written (std::errc::message_size); otherwise the error of the
// first failing write is returned, and part of the frame may already be out. The stream is
// neither shut down nor closed here. A write that can put no byte out for `stall_limit`
// fails with std::errc::timed_out.
std::expected<void, std::error_code> write_message(TcpStream& stream, std::string_view from_id,
                                                   std::string_view body,
                                                   std::chrono::milliseconds stall_limit);

// A message as the receiving side reads it off a frame: the sender named by a first line
// "__REPLY_TO__:X" (empty when there is none), and the rest of the text without its final
// line feed. Both are valid UTF-8: bytes that are not become U+FFFD.
struct ReceivedMessage {
  std::string from;
  std::string body;
};
ReceivedMessage parse_message_text(std::string_view text);

// Cuts the frames of one connection out of its bytes as they arrive, in order.
class FrameReader {
 public:
  // A frame that announces more bytes than this is never read whole: the connection is
  // dropped instead (see oversized()).
  static constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

  void feed(std::string_view bytes);
  // The message text of the next complete frame; none until one has arrived whole.
  std::optional<std::string> next();
  // True while bytes of a frame that has not arrived whole are held.
  bool mid_frame() const { return buffer_.size() > start_; }
  // True once a frame has announced a length above kMaxMessageBytes.
  bool oversized() const;

 private:
  std::optional<std::size_t> announced_length() const;
  std::string buffer_;
  std::size_t start_ = 0;  // where the unread bytes begin
};

}  // namespace merl
