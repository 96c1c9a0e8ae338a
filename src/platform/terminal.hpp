// Standard output as a terminal: whether what the program prints there may carry colour.
// Implemented in terminal_posix.cpp and terminal_win32.cpp.
#pragma once

namespace merl {

// True when standard output is a terminal that shows ANSI colour sequences (on POSIX also
// TERM is not "dumb"). On Windows this turns on the console's processing of those
// sequences, and gives false when that cannot be done. The environment's NO_COLOR is the
// caller's business.
bool stdout_shows_colour();

}  // namespace merl
