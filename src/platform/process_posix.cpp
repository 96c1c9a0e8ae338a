#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace merl {

namespace {

// Only ids of a single positive process may reach kill: 0 and negative values address
// process groups or every process.
bool signalable(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

// True when /proc says the process has ended but is not yet reaped. The state letter
// follows the last ')' of /proc/<pid>/stat, since the command name may hold ')' itself.
bool is_zombie(std::uint32_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  return (*stat)[close + 2] == 'Z';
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

}  // namespace merl
