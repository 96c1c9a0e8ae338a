// send: hands one message to another agent's perch, over TCP to a registered listener or
// into the perch's spool, and says whether the recipient was online. Runs on the caller's
// thread; may throw FatalError when the home cannot be created.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace merl {

// The outcome, or a failure text when the message reached neither a listener nor the spool
// (the caller may try again). A target that is not a single directory name answers
// no_perch without touching any file.
std::expected<SendOutcome, std::string> send(std::string_view target, std::string_view from_id,
                                             std::string_view body);

}  // namespace merl
