// Requests to end a long-running command in order: SIGINT and SIGTERM on POSIX, the console
// control events (Ctrl+C, Ctrl+Break, closing the console, log-off, shut-down) on Windows.
// Implemented in signals_posix.cpp and signals_win32.cpp.
#pragma once

namespace merl {

// From now on a request to end only sets the flag that stop_requested() reads, and a write
// to a pipe whose reader is gone fails with an error instead of ending the process. Call
// once, from the main thread, before the work starts.
void catch_stop_requests();

// True once a request to end has arrived. Safe from any thread.
bool stop_requested();

// Called by the command once it has finished its work after a request to end; on Windows a
// console that is closing waits for it (up to the system's own limit) before it ends the
// process. Elsewhere it does nothing.
void stop_completed();

}  // namespace merl
