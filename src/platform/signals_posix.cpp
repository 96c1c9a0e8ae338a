/*
 * Turns SIGINT and SIGTERM into a flag that stop_requested reads once catch_stop_requests has
 * installed the handler, and ignores SIGPIPE so that writes to a gone peer fail with an error
 * instead.
 */
#include <signal.h>

#include <atomic>

#include "platform/signals.hpp"

namespace merl {
namespace {

volatile sig_atomic_t g_stop_requested = 0;

extern "C" void on_stop_signal(int) {
  g_stop_requested = 1;
}

}  // namespace

void catch_stop_requests() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait in progress returns at once
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool stop_requested() {
  return g_stop_requested != 0;
}

// No handler here waits for the command to end, so there is nothing to signal.
void stop_completed() {}

}  // namespace merl
