// stop: ends one agent or every agent, then removes or tidies their perch directories and
// prunes the session cache. Stopping every perch sleeps 500 ms between its two termination
// passes. May throw FatalError when the home cannot be created.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace merl {

inline constexpr std::string_view kStopNeedsTarget = "stop requires an ID or --all";

// With `all`, every perch (whatever `id` holds); else the perch `id`. The failure text when
// neither is given, or when `id` is not a single directory name.
std::expected<StopOutcome, std::string> stop(const std::optional<std::string>& id, bool all);

}  // namespace merl
