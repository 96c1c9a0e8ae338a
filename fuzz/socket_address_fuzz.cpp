// parse_socket_address on arbitrary bytes, as a registry row's address might hold them. An
// address that reads is numeric, has no NUL, keeps the bytes of its family clean, and its
// canonical text ("a.b.c.d:port" or "[v6%scope]:port") reads back as the same address; for
// IPv4 the text's host part already is the canonical dotted form.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/tcp.hpp"

namespace {

std::string host_text(const merl::SocketAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  const int family = address.family == merl::SocketAddress::Family::V4 ? AF_INET : AF_INET6;
  FUZZ_CHECK(inet_ntop(family, address.ip.data(), buffer, sizeof buffer) != nullptr);
  return buffer;
}

std::string canonical(const merl::SocketAddress& address) {
  const std::string host = host_text(address);
  const std::string port = std::to_string(address.port);
  if (address.family == merl::SocketAddress::Family::V4) return host + ":" + port;
  const std::string scope = address.scope_id ? "%" + std::to_string(address.scope_id) : "";
  return "[" + host + scope + "]:" + port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto address = merl::parse_socket_address(text);
  if (!address) return 0;

  FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  const auto again = merl::parse_socket_address(canonical(*address));
  FUZZ_CHECK(again && *again == *address);
  if (address->family == merl::SocketAddress::Family::V4) {
    for (std::size_t i = 4; i < address->ip.size(); ++i) FUZZ_CHECK(address->ip[i] == 0);
    FUZZ_CHECK(address->scope_id == 0);
    FUZZ_CHECK(text.starts_with(host_text(*address) + ":"));
  } else {
    FUZZ_CHECK(text.starts_with('['));
  }
  // The port is the decimal number after the last colon.
  const std::string_view port = text.substr(text.rfind(':') + 1);
  std::uint64_t value = 0;
  for (const char c : port) {
    FUZZ_CHECK(c >= '0' && c <= '9');
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    FUZZ_CHECK(value <= 65535);
  }
  FUZZ_CHECK(!port.empty() && value == address->port);
  return 0;
}
