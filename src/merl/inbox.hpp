// inbox: prints the pending messages of one agent's spool and takes them out (marks them
// delivered) or, with peek, only shows them. Runs on the caller's thread; may throw
// FatalError when the home cannot be created.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "merl/listen.hpp"

namespace merl {

// Prints the pending messages in row-id order through `out`: one JSON array, or one text
// line each. Without `peek` they are marked delivered once printed, and the perch's
// .has-messages goes when nothing is pending afterwards; with `peek` nothing changes. A
// missing perch or spool prints no messages and creates nothing. Failure texts: an id that
// names no perch, a spool that cannot be read or marked, output that failed (then nothing
// is marked).
std::expected<void, std::string> inbox(std::string_view id, bool peek, MessageFormat format,
                                       const LineWriter& out);

}  // namespace merl
