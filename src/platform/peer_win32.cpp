// Winsock first, then the rest of the system headers, each after what it needs.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer.hpp"
#include "platform/wide_win32.hpp"

namespace merl {
namespace {

// A handle closed when it goes out of scope.
struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The connection table of one address family with the owning process of every row; none
// when it cannot be read. Tried a few times, since it may grow between the two calls.
std::optional<std::vector<unsigned char>> tcp_table(ULONG family) {
  DWORD size = 0;
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size,
                                               FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (result == NO_ERROR && !buffer.empty()) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR) return {};
    buffer.assign(size + 4096, 0);
    size = static_cast<DWORD>(buffer.size());
  }
  return {};
}

std::uint16_t port_of(DWORD network_order) {
  return ntohs(static_cast<u_short>(network_order));
}

// The owning process of the connection whose local end is `local` and remote end `remote`.
std::optional<DWORD> owning_pid(const SocketAddress& local, const SocketAddress& remote) {
  if (local.family != remote.family) return {};
  if (local.family == SocketAddress::Family::V4) {
    const auto buffer = tcp_table(AF_INET);
    if (!buffer) return {};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (std::memcmp(&row.dwLocalAddr, local.ip.data(), 4) == 0 &&
          port_of(row.dwLocalPort) == local.port &&
          std::memcmp(&row.dwRemoteAddr, remote.ip.data(), 4) == 0 &&
          port_of(row.dwRemotePort) == remote.port && row.dwOwningPid != 0) {
        return row.dwOwningPid;
      }
    }
    return {};
  }
  const auto buffer = tcp_table(AF_INET6);
  if (!buffer) return {};
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (std::memcmp(row.ucLocalAddr, local.ip.data(), 16) == 0 &&
        port_of(row.dwLocalPort) == local.port &&
        std::memcmp(row.ucRemoteAddr, remote.ip.data(), 16) == 0 &&
        port_of(row.dwRemotePort) == remote.port && row.dwOwningPid != 0) {
      return row.dwOwningPid;
    }
  }
  return {};
}

// The user of a process's token, as raw TOKEN_USER bytes; none when it cannot be read.
std::optional<std::vector<unsigned char>> token_user(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return {};
  Handle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

PSID sid_of(std::vector<unsigned char>& token_user_bytes) {
  return reinterpret_cast<TOKEN_USER*>(token_user_bytes.data())->User.Sid;
}

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::string(kUnknownOwner);
  std::string result = win32::narrow_lossy(text);
  ::LocalFree(text);
  return result;
}

// Wine keeps no owning process in its connection table. A program under Wine is a Linux
// process, though, and reads the host's socket tables and its own uid through drive Z:.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A file of the host's /proc, read whole; none when it cannot be read or grows too large.
std::optional<std::string> read_host_file(const wchar_t* path) {
  Handle file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return {};
  std::string content;
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) return {};
    if (got == 0) return content;
    content.append(chunk, got);
    if (content.size() > (std::size_t{64} << 20)) return {};
  }
}

// The effective uid of this process on the host: the second number of the "Uid:" line.
std::optional<std::uint32_t> host_effective_uid() {
  const auto status = read_host_file(L"Z:\\proc\\self\\status");
  if (!status) return {};
  const std::size_t line = status->find("\nUid:");
  if (line == std::string::npos) return {};
  unsigned long real = 0, effective = 0;
  if (std::sscanf(status->c_str() + line + 5, "%lu %lu", &real, &effective) != 2) return {};
  return static_cast<std::uint32_t>(effective);
}

PeerOwner peer_owner_on_host(const SocketAddress& local, const SocketAddress& remote) {
  PeerOwner result{false, std::string(kUnknownOwner)};
  const auto self = host_effective_uid();
  if (!self) return result;
  for (const wchar_t* path : {L"Z:\\proc\\net\\tcp", L"Z:\\proc\\net\\tcp6"}) {
    const auto table = read_host_file(path);
    if (!table) continue;
    if (const auto uid = socket_table_owner(*table, local, remote)) {
      result.owner = std::to_string(*uid);
      result.same_user = *uid == *self;
      return result;
    }
  }
  return result;
}

}  // namespace

PeerOwner socket_owner(const SocketAddress& local, const SocketAddress& remote) {
  PeerOwner result{false, std::string(kUnknownOwner)};
  const auto pid = owning_pid(local, remote);
  if (!pid) return under_wine() ? peer_owner_on_host(local, remote) : result;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process) return result;
  auto theirs = token_user(process.get());
  auto ours = token_user(::GetCurrentProcess());
  if (!theirs || !ours) return result;
  result.owner = sid_text(sid_of(*theirs));
  result.same_user = ::EqualSid(sid_of(*theirs), sid_of(*ours)) != 0;
  return result;
}

}  // namespace merl
