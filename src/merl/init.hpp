// init: makes the home complete. Creates the home and every directory that doctor's layout
// check expects, and nothing else; idempotent. Reports the home and merlery when accounts
// other than the owner can read or write them, with the command that fixes it, and changes
// no mode itself. May throw FatalError when a directory cannot be created.
#pragma once

#include "common/outcomes.hpp"

namespace merl {

InitOutcome init();

}  // namespace merl
