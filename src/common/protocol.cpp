#include "common/protocol.hpp"

#include <cstdint>
#include <limits>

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

}  // namespace merl
