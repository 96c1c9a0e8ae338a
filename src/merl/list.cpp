#include "merl/list.hpp"

namespace merl {

// Placeholder until list lands.
ListOutcome list(bool, bool, bool) { return {}; }

}  // namespace merl
