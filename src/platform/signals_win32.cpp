#include <windows.h>

#include <atomic>

#include "platform/signals.hpp"

namespace merl {
namespace {

std::atomic<bool> g_stop_requested{false};
HANDLE g_completed = nullptr;  // set when the command has finished after a request

BOOL WINAPI on_console_event(DWORD event) {
  g_stop_requested = true;
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this handler returns: give the command its time to finish.
      if (g_completed != nullptr) ::WaitForSingleObject(g_completed, 4000);
      return TRUE;
    default:
      return TRUE;
  }
}

}  // namespace

void catch_stop_requests() {
  g_completed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() {
  return g_stop_requested.load();
}

void stop_completed() {
  if (g_completed != nullptr) ::SetEvent(g_completed);
}

}  // namespace merl
