// info.json texts as an agent's process writes them, for tests that lay out perches.
#pragma once

#include <string>
#include <string_view>

namespace merl::testing {

// A complete record: `pid_json` and `parent_pid_json` are JSON values as written (1234,
// "\"1234\"", null); the parent member is left out when `parent_pid_json` is empty.
std::string info_json(std::string_view state, std::string_view pid_json,
                      std::string_view parent_pid_json = {});

}  // namespace merl::testing
