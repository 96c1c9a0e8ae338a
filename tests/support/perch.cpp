/*
 * Builds an info.json text from fixed members and the caller's JSON fragments, which go in
 * unquoted and unchecked; only state is wrapped in quotes.
 */
#include "support/perch.hpp"

namespace merl::testing {

std::string info_json(std::string_view state, std::string_view pid_json,
                      std::string_view parent_pid_json) {
  std::string json = R"({"merl_id":"m","started":"2024-01-01","mode":"auto","pid":)";
  json += pid_json;
  json += R"(,"session_id":"s","state":")";
  json += state;
  json += '"';
  if (!parent_pid_json.empty()) {
    json += R"(,"parent_pid":)";
    json += parent_pid_json;
  }
  return json + "}";
}

}  // namespace merl::testing
