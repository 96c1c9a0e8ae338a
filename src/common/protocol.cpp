/*
 * Builds and parses the framed messages sent to a listening agent. A sender formats the text with
 * format_message, prefixes it with frame_header and writes both through write_message. A receiver
 * feeds the bytes it reads into a FrameReader, pulls out whole frames with next, and splits each
 * text into sender and body with parse_message_text. FrameReader keeps one growing buffer and a
 * start offset that marks the bytes already handed out.
 */
#include "common/protocol.hpp"

#include <cstdint>
#include <limits>

#include "common/text.hpp"

namespace merl {

std::string format_message(std::string_view from_id, std::string_view body) {
  std::string text;
  if (!from_id.empty()) {
    text.reserve(kReplyToMarker.size() + from_id.size() + body.size() + 2);
    text.append(kReplyToMarker).append(from_id).push_back('\n');
  } else {
    text.reserve(body.size() + 1);
  }
  text.append(body).push_back('\n');
  return text;
}

std::optional<std::array<char, 4>> frame_header(std::size_t length) {
  if (length > std::numeric_limits<std::uint32_t>::max()) return {};
  const auto value = static_cast<std::uint32_t>(length);
  // The most significant byte comes first: a length of 300 gives the bytes 0, 0, 1, 44.
  return std::array<char, 4>{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                             static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::expected<void, std::error_code> write_message(TcpStream& stream, std::string_view from_id,
                                                   std::string_view body,
                                                   std::chrono::milliseconds stall_limit) {
  const std::string text = format_message(from_id, body);
  const auto header = frame_header(text.size());
  if (!header) return std::unexpected(std::make_error_code(std::errc::message_size));
  if (auto written = stream.write_all({header->data(), header->size()}, stall_limit); !written) {
    return written;
  }
  // A TCP stream has no buffer of its own to flush: once write_all returns, the bytes are
  // with the system.
  return stream.write_all(text, stall_limit);
}

ReceivedMessage parse_message_text(std::string_view text) {
  ReceivedMessage message;
  if (text.starts_with(kReplyToMarker)) {
    const std::size_t end = text.find('\n');
    // When no line feed follows the marker, the substring runs to the end, so the whole rest
    // becomes the sender and the body is empty.
    message.from = lossy_utf8(text.substr(kReplyToMarker.size(), end - kReplyToMarker.size()));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (text.ends_with('\n')) text.remove_suffix(1);
  message.body = lossy_utf8(text);
  return message;
}

std::optional<std::size_t> FrameReader::announced_length() const {
  if (buffer_.size() - start_ < 4) return {};
  std::size_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    length = (length << 8) | static_cast<unsigned char>(buffer_[start_ + i]);
  }
  return length;
}

void FrameReader::feed(std::string_view bytes) {
  // Consumed bytes are dropped only once they make up at least half the buffer, so the erase is
  // paid for rarely: with 100 bytes held and start_ at 60, they are erased.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> FrameReader::next() {
  const auto length = announced_length();
  // announced_length already guarantees four bytes, so the subtraction cannot wrap. An oversized
  // frame is never returned and stays in the buffer.
  if (!length || *length > kMaxMessageBytes || buffer_.size() - start_ - 4 < *length) return {};
  std::string text = buffer_.substr(start_ + 4, *length);
  start_ += 4 + *length;
  return text;
}

bool FrameReader::oversized() const {
  const auto length = announced_length();
  return length && *length > kMaxMessageBytes;
}

}  // namespace merl
