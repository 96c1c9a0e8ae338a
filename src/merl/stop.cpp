#include "merl/stop.hpp"

namespace merl {

// Placeholder until stop lands.
std::expected<StopOutcome, std::string> stop(const std::optional<std::string>& id, bool all) {
  if (!all && !id) return std::unexpected(std::string(kStopNeedsTarget));
  return StopOutcome{{}, all ? StopMode::All : StopMode::Single};
}

}  // namespace merl
