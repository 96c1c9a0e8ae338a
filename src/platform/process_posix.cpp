#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace merl {

namespace {

using Clock = std::chrono::system_clock;

// Only ids of a single positive process may reach kill: 0 and negative values address
// process groups or every process.
bool signalable(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

// A small file of /proc, read whole; none when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > (1 << 20)) {
      ::close(fd);
      return std::nullopt;
    }
  }
}

// The fields of /proc/<pid>/stat that follow the command name, which may itself hold ')'
// and blanks: everything after the last ')', starting with the state letter (field 3).
std::optional<std::string> stat_fields(std::uint32_t pid) {
  const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return stat->substr(close + 2);
}

// True when /proc says the process has ended but is not yet reaped.
bool is_zombie(std::uint32_t pid) {
  const auto fields = stat_fields(pid);
  return fields && fields->front() == 'Z';
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The boot time: the "btime" line of /proc/stat, in seconds since the epoch.
std::optional<std::uint64_t> boot_time() {
  const auto stat = read_proc_file("/proc/stat");
  if (!stat) return std::nullopt;
  const std::string_view text = *stat;
  constexpr std::string_view kKey = "\nbtime ";
  const auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + kKey.size();
  const auto end = text.find('\n', start);
  return parse_number(text.substr(start, end == std::string_view::npos ? end : end - start));
}

// A handle on one process that stays with it even when its id is handed on (a pidfd); -1
// when the system has none to give.
int open_process_handle(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  return -1;
#endif
}

// SIGKILL through the handle: only ever reaches the process it was opened on.
bool kill_through_handle(int handle) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
#else
  (void)handle;
  return false;
#endif
}

}  // namespace

bool pid_running(std::uint32_t pid) {
  if (!signalable(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // EPERM: the process exists but belongs to someone else; it still counts as running.
  return !is_zombie(pid);
}

void terminate_pid(std::uint32_t pid) {
  if (!signalable(pid)) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::optional<Clock::time_point> process_start_time(std::uint32_t pid) {
  if (!signalable(pid)) return std::nullopt;
  const auto fields = stat_fields(pid);
  const auto booted = boot_time();
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!fields || !booted || ticks_per_second <= 0) return std::nullopt;
  // The start time is field 22, counted in clock ticks since boot; the fields start at 3.
  std::string_view rest = *fields;
  for (int field = 3; field < 22; ++field) {
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank + 1);
  }
  const auto ticks = parse_number(rest.substr(0, rest.find(' ')));
  if (!ticks) return std::nullopt;
  const auto since_boot = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(*ticks) / static_cast<double>(ticks_per_second)));
  return Clock::time_point(std::chrono::seconds(*booted)) + since_boot;
}

void terminate_pid_started_by(std::uint32_t pid, Clock::time_point latest_start) {
  if (!signalable(pid)) return;
  const int handle = open_process_handle(pid);
  // Asked after the handle is held: if the id changed hands meanwhile, the answer is about
  // the newcomer, and the handle still names the old process, which has ended.
  const auto started = process_start_time(pid);
  if (started && *started > latest_start) {
    if (handle >= 0) ::close(handle);
    return;
  }
  if (handle >= 0) {
    const bool done = kill_through_handle(handle);
    ::close(handle);
    if (done) return;
  }
  terminate_pid(pid);
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::uint32_t> parent_pid() {
  const pid_t parent = ::getppid();
  if (parent <= 0) return {};
  return static_cast<std::uint32_t>(parent);
}

}  // namespace merl
