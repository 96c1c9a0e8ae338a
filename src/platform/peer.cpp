// The platform-neutral part of the peer check: the addresses of both ends, and reading the
// socket tables that Linux keeps in /proc/net/tcp and /proc/net/tcp6 (also read by the
// Windows build when it runs under Wine, whose connection table names no owning process).
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/peer.hpp"

namespace merl {
namespace {

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; others unchanged. A
// connection between an IPv6 listener and an IPv4 client shows one form on each side.
SocketAddress canonical(SocketAddress address) {
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xFF, 0xFF};
  if (address.family == SocketAddress::Family::V6 &&
      std::memcmp(address.ip.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), address.ip.data() + 12, 4);
    address.family = SocketAddress::Family::V4;
    address.ip = ip;
  }
  address.scope_id = 0;
  return address;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

// "0100007F:1F90" as the table prints it: each 32-bit word of the address in hexadecimal
// as the machine holds it in memory, then the port.
std::optional<SocketAddress> parse_table_address(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view ip_hex = text.substr(0, colon);
  if (ip_hex.size() != 8 && ip_hex.size() != 32) return {};
  SocketAddress address;
  address.family = ip_hex.size() == 8 ? SocketAddress::Family::V4 : SocketAddress::Family::V6;
  for (std::size_t word = 0; word * 8 < ip_hex.size(); ++word) {
    const auto value = parse_number<std::uint32_t>(ip_hex.substr(word * 8, 8), 16);
    if (!value) return {};
    std::memcpy(address.ip.data() + word * 4, &*value, 4);
  }
  const auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
  if (!port) return {};
  address.port = *port;
  return canonical(address);
}

// The whitespace-separated fields of one table line.
std::array<std::string_view, 10> fields_of(std::string_view line) {
  std::array<std::string_view, 10> fields{};
  std::size_t count = 0;
  while (count < fields.size()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    fields[count++] = line.substr(0, end);
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

// The uid of the live socket whose local end is `local` and whose remote end is `remote`.
// Rows without an inode belong to no process (closed or in TIME_WAIT) and never match.
}  // namespace

std::optional<std::uint32_t> socket_table_owner(std::string_view table, SocketAddress local,
                                                SocketAddress remote) {
  local = canonical(local);
  remote = canonical(remote);
  std::size_t newline = table.find('\n');  // the heading
  while (newline != std::string_view::npos) {
    table.remove_prefix(newline + 1);
    newline = table.find('\n');
    const auto fields = fields_of(table.substr(0, newline));
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    const auto row_local = parse_table_address(fields[1]);
    if (!row_local || !(*row_local == local)) continue;
    const auto row_remote = parse_table_address(fields[2]);
    if (!row_remote || !(*row_remote == remote)) continue;
    const auto inode = parse_number<std::uint64_t>(fields[9], 10);
    if (!inode || *inode == 0) continue;
    return parse_number<std::uint32_t>(fields[7], 10);
  }
  return {};
}

PeerOwner peer_owner(const TcpStream& accepted) {
  const auto local = accepted.local_address();
  const auto peer = accepted.peer_address();
  if (!local || !peer) return {false, std::string(kUnknownOwner)};
  // The peer's socket: its local end is our peer, its remote end is us.
  return socket_owner(*peer, *local);
}

}  // namespace merl
