// whoami: the calling agent's id (from $MERL) and whether its perch is in the glim state.
// Runs on the caller's thread; may throw FatalError when the home cannot be created.
#pragma once

#include <expected>
#include <string>

#include "common/outcomes.hpp"

namespace merl {

inline constexpr std::string_view kMerlNotSet = "MERL is not set";
inline constexpr std::string_view kMerlEmpty = "MERL is empty";
inline constexpr std::string_view kMerlNotUtf8 = "MERL is not valid UTF-8";

// The outcome, or a failure text when $MERL is unset, empty or not UTF-8. is_glim is true
// when the perch of that id has a readable record whose state is glim.
std::expected<WhoamiOutcome, std::string> whoami();

}  // namespace merl
