/*
 * Reports colour support when standard output is a terminal and TERM is unset or not "dumb".
 */
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/terminal.hpp"

namespace merl {

bool stdout_shows_colour() {
  if (isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

}  // namespace merl
