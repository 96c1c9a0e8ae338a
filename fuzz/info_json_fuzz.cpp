// parse_info_json on arbitrary bytes. The reader must accept exactly the texts that a
// general JSON parser sees as one object with every required member in an accepted form and
// no member twice (a number too large for the parser's double still counts as JSON); a
// record that reads back shows the values of the text, holds only valid UTF-8, and reads
// back as the same record once rendered again.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "common/text.hpp"
#include "common/types.hpp"

namespace {

using merl::InfoJson;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t kMaxPid = std::numeric_limits<std::uint32_t>::max();

bool is_pid_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= kMaxPid;
  // "-0" is an integer that the lexer reports as signed.
  return value.is_number_integer() && value.get<std::int64_t>() == 0;
}

bool is_state_name(const Json& value) {
  if (!value.is_string()) return false;
  for (auto state : {merl::PerchState::Listener, merl::PerchState::Corvel, merl::PerchState::Glim,
                     merl::PerchState::Veyra, merl::PerchState::Tarsen, merl::PerchState::Fennic,
                     merl::PerchState::Working}) {
    if (value.get<std::string>() == merl::state_name(state)) return true;
  }
  return false;
}

bool optional_string(const Json& object, const char* key) {
  return !object.contains(key) || object[key].is_null() || object[key].is_string();
}

constexpr std::array<std::string_view, 11> kMembers = {
    "merl_id",    "started",   "mode",     "pid", "session_id",     "state",
    "parent_pid", "parent_id", "agent_id", "cwd", "project_history"};

// The whole of `number` is one JSON number: -?int frac? exp?.
bool is_json_number(std::string_view number) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < number.size() && is_digit(number[i])) ++i;
    return i > start;
  };
  if (i < number.size() && number[i] == '-') ++i;
  if (i < number.size() && number[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < number.size() && number[i] == '.' && (++i, !digits())) return false;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == number.size();
}

// `text` with every number outside strings that a double cannot hold (1e400, or an integer
// of hundreds of digits) written as 0.5 instead. The general parser refuses such a number,
// while the reader takes any number that its grammar allows; no member that the reader
// interprets takes a fraction, so the stand-in keeps the verdict on every known member.
std::string with_finite_numbers(std::string_view text) {
  constexpr std::string_view kNumberChars = "0123456789+-.eE";
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string && (c == '-' || (c >= '0' && c <= '9'))) {
      std::size_t end = i;
      while (end < text.size() && kNumberChars.find(text[end]) != std::string_view::npos) ++end;
      const std::string number(text.substr(i, end - i));
      const bool overflows =
          is_json_number(number) && !std::isfinite(std::strtod(number.c_str(), nullptr));
      out += overflows ? "0.5" : number;
      i = end;
      continue;
    }
    out += c;
    ++i;
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\' && i < text.size()) {
      out += text[i++];  // an escaped character never ends the string
    }
  }
  return out;
}

// The top-level object of `text` when it is valid JSON and names no member twice (other
// keys may repeat: their values are skipped). Numbers too large for a double count as valid.
std::optional<Json> object_without_repeats(std::string_view text) {
  // A NUL byte is JSON nowhere, not even inside a string; the general parser would take the
  // first one for the end of the text and ignore what follows.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::set<std::string> keys;
  bool repeated = false;
  const auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key || depth != 1) return true;
    const std::string key = parsed.get<std::string>();
    if (std::ranges::find(kMembers, key) != kMembers.end() && !keys.insert(key).second) {
      repeated = true;
    }
    return true;
  };
  Json dom = Json::parse(with_finite_numbers(text), callback, /*allow_exceptions=*/false);
  if (dom.is_discarded() || !dom.is_object() || repeated) return std::nullopt;
  return dom;
}

// Whether the record's rules accept `text`, judged from the general parser's view of it.
bool acceptable(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  const auto dom = object_without_repeats(text);
  if (!dom) return false;
  const Json& o = *dom;
  for (const char* key : {"merl_id", "started", "mode", "session_id"}) {
    if (!o.contains(key) || !o[key].is_string()) return false;
  }
  if (!o.contains("pid") || !(o["pid"].is_string() || is_pid_number(o["pid"]))) return false;
  if (!o.contains("state") || !is_state_name(o["state"])) return false;
  if (o.contains("parent_pid") && !o["parent_pid"].is_null() && !is_pid_number(o["parent_pid"])) {
    return false;
  }
  for (const char* key : {"parent_id", "agent_id", "cwd"}) {
    if (!optional_string(o, key)) return false;
  }
  if (o.contains("project_history")) {
    if (!o["project_history"].is_array()) return false;
    for (const Json& item : o["project_history"]) {
      if (!item.is_string()) return false;
    }
  }
  return true;
}

bool same(const InfoJson& a, const InfoJson& b) {
  return a.merl_id == b.merl_id && a.started == b.started && a.mode == b.mode && a.pid == b.pid &&
         a.session_id == b.session_id && a.state == b.state && a.parent_pid == b.parent_pid &&
         a.parent_id == b.parent_id && a.agent_id == b.agent_id && a.cwd == b.cwd &&
         a.project_history == b.project_history;
}

// The record as info.json text again; absent optional members as null or left out.
std::string render(const InfoJson& r, bool nulls) {
  Json j = Json::object();
  j["merl_id"] = r.merl_id;
  j["started"] = r.started;
  j["mode"] = r.mode;
  std::visit([&](const auto& pid) { j["pid"] = pid; }, r.pid);
  j["session_id"] = r.session_id;
  j["state"] = merl::state_name(r.state);
  const auto optional = [&](const char* key, const auto& value) {
    if (value) {
      j[key] = *value;
    } else if (nulls) {
      j[key] = nullptr;
    }
  };
  optional("parent_pid", r.parent_pid);
  optional("parent_id", r.parent_id);
  optional("agent_id", r.agent_id);
  optional("cwd", r.cwd);
  if (nulls || !r.project_history.empty()) j["project_history"] = r.project_history;
  return j.dump();
}

bool all_texts_valid(const InfoJson& r) {
  const auto valid = [](const std::optional<std::string>& s) {
    return !s || merl::is_valid_utf8(*s);
  };
  bool ok = merl::is_valid_utf8(r.merl_id) && merl::is_valid_utf8(r.started) &&
            merl::is_valid_utf8(r.mode) && merl::is_valid_utf8(r.session_id) &&
            valid(r.parent_id) && valid(r.agent_id) && valid(r.cwd);
  if (const auto* pid = std::get_if<std::string>(&r.pid)) ok = ok && merl::is_valid_utf8(*pid);
  for (const auto& item : r.project_history) ok = ok && merl::is_valid_utf8(item);
  return ok;
}

// The record shows what the text holds, member by member.
bool matches(const InfoJson& r, const Json& o) {
  if (o["merl_id"] != r.merl_id || o["started"] != r.started || o["mode"] != r.mode ||
      o["session_id"] != r.session_id || o["state"] != merl::state_name(r.state)) {
    return false;
  }
  if (const auto* pid = std::get_if<std::uint32_t>(&r.pid)) {
    if (!is_pid_number(o["pid"]) || o["pid"].get<std::uint64_t>() != *pid) return false;
  } else if (o["pid"] != std::get<std::string>(r.pid)) {
    return false;
  }
  const auto absent = [&](const char* key) { return !o.contains(key) || o[key].is_null(); };
  if (r.parent_pid ? o["parent_pid"].get<std::uint64_t>() != *r.parent_pid
                   : !absent("parent_pid")) {
    return false;
  }
  using Member = std::pair<const char*, const std::optional<std::string>*>;
  for (const auto& [key, value] : {Member{"parent_id", &r.parent_id},
                                   Member{"agent_id", &r.agent_id}, Member{"cwd", &r.cwd}}) {
    if (*value ? o[key] != **value : !absent(key)) return false;
  }
  const Json history = o.contains("project_history") ? o["project_history"] : Json::array();
  return history == Json(r.project_history);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = merl::parse_info_json(text);
  FUZZ_CHECK(record.has_value() == acceptable(text));
  if (!record) return 0;

  FUZZ_CHECK(all_texts_valid(*record));
  FUZZ_CHECK(matches(*record, *object_without_repeats(text)));
  for (const bool nulls : {false, true}) {
    const auto again = merl::parse_info_json(render(*record, nulls));
    FUZZ_CHECK(again && same(*again, *record));
  }
  return 0;
}
