// list: the perches of merlery, online and offline, with their pending message counts.
// Never fails as a whole; may throw FatalError when the home cannot be created.
#pragma once

#include "common/outcomes.hpp"

namespace merl {

ListOutcome list(bool online_only, bool glim_only, bool include_veyras);

}  // namespace merl
