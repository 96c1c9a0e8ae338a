#include "common/types.hpp"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace merl {

namespace {

constexpr std::string_view kInfoFile = "info.json";
constexpr std::string_view kReadyFile = "ready";

constexpr std::array<std::pair<PerchState, const char*>, 7> kStateNames{{
    {PerchState::Listener, "listener"},
    {PerchState::Corvel, "corvel"},
    {PerchState::Glim, "glim"},
    {PerchState::Veyra, "veyra"},
    {PerchState::Tarsen, "tarsen"},
    {PerchState::Fennic, "fennic"},
    {PerchState::Working, "working"},
}};

// The members of the record, in declaration order; Other stands for every unknown key.
enum class Member {
  MerlId,
  Started,
  Mode,
  Pid,
  SessionId,
  State,
  ParentPid,
  ParentId,
  AgentId,
  Cwd,
  ProjectHistory,
  Other,
};

constexpr std::array<std::pair<Member, std::string_view>, 11> kMemberKeys{{
    {Member::MerlId, "merl_id"},
    {Member::Started, "started"},
    {Member::Mode, "mode"},
    {Member::Pid, "pid"},
    {Member::SessionId, "session_id"},
    {Member::State, "state"},
    {Member::ParentPid, "parent_pid"},
    {Member::ParentId, "parent_id"},
    {Member::AgentId, "agent_id"},
    {Member::Cwd, "cwd"},
    {Member::ProjectHistory, "project_history"},
}};

constexpr std::array kRequired{Member::MerlId, Member::Started,   Member::Mode,
                               Member::Pid,    Member::SessionId, Member::State};

Member member_of(std::string_view key) {
  for (const auto& [member, name] : kMemberKeys) {
    if (key == name) return member;
  }
  return Member::Other;
}

// Reads one record straight from its text in a single pass, without building a document:
// the text must be exactly one JSON value (RFC 8259: no byte-order mark, nothing but white
// space around it, strings of well-formed UTF-8 without raw control characters, escapes
// with paired surrogates), that value an object, each member in an accepted form and none
// twice. The values of other keys are checked as JSON and skipped, however deep they nest
// (without recursion) and whatever number they hold.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<InfoJson> read() {
    InfoJson record;
    std::bitset<kMemberKeys.size()> seen;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (!take('}')) {
      std::string key;
      do {
        skip_space();
        key.clear();
        if (!string(&key)) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        const Member member = member_of(key);
        if (member != Member::Other) {
          const auto index = static_cast<std::size_t>(member);
          if (seen.test(index)) return std::nullopt;
          seen.set(index);
        }
        if (!value(member, record)) return std::nullopt;
        skip_space();
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    skip_space();
    if (p_ != end_) return std::nullopt;
    for (Member member : kRequired) {
      if (!seen.test(static_cast<std::size_t>(member))) return std::nullopt;
    }
    return record;
  }

 private:
  // The value of one member, read into the record in its accepted forms.
  bool value(Member member, InfoJson& record) {
    switch (member) {
      case Member::MerlId:
        return string(&record.merl_id);
      case Member::Started:
        return string(&record.started);
      case Member::Mode:
        return string(&record.mode);
      case Member::SessionId:
        return string(&record.session_id);
      case Member::Pid: {
        if (peek('"')) {
          std::string text;
          if (!string(&text)) return false;
          record.pid = std::move(text);
          return true;
        }
        const auto pid = pid_number();
        if (pid) record.pid = *pid;
        return pid.has_value();
      }
      case Member::State: {
        std::string name;
        if (!string(&name)) return false;
        const auto state = state_from_name(name);
        if (state) record.state = *state;
        return state.has_value();
      }
      case Member::ParentPid: {
        if (literal("null")) return true;
        record.parent_pid = pid_number();
        return record.parent_pid.has_value();
      }
      case Member::ParentId:
        return optional_string(record.parent_id);
      case Member::AgentId:
        return optional_string(record.agent_id);
      case Member::Cwd:
        return optional_string(record.cwd);
      case Member::ProjectHistory:
        return string_list(record.project_history);
      case Member::Other:
        return skip_value();
    }
    return false;
  }

  bool optional_string(std::optional<std::string>& out) {
    if (literal("null")) return true;
    out.emplace();
    return string(&*out);
  }

  bool string_list(std::vector<std::string>& out) {
    if (!take('[')) return false;
    skip_space();
    if (take(']')) return true;
    do {
      skip_space();
      if (!string(&out.emplace_back())) return false;
      skip_space();
    } while (take(','));
    return take(']');
  }

  // A number that is a process id: an integer from 0 to 4294967295 ("-0" is 0).
  std::optional<std::uint32_t> pid_number() {
    const bool negative = take('-');
    const char* digits = p_;
    if (!number_rest()) return std::nullopt;
    const std::string_view text(digits, static_cast<std::size_t>(p_ - digits));
    if (negative) return text == "0" ? std::optional<std::uint32_t>(0) : std::nullopt;
    const auto value = parse_unsigned_digits(text);
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
  }

  // Digits only (no fraction or exponent); none past 2^64 - 1.
  static std::optional<std::uint64_t> parse_unsigned_digits(std::string_view text) {
    std::uint64_t value = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    return value;
  }

  // A number after its optional '-': int, then optional frac and exp.
  bool number_rest() {
    if (peek('0')) {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (peek('e') || peek('E')) {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // A JSON string, decoded into `out` when one is given.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      // A run of plain ASCII, or of bytes above it, which must be well-formed UTF-8: its
      // sequences never contain an ASCII byte.
      const bool ascii = c < 0x80;
      const char* start = p_;
      while (p_ != end_) {
        const auto b = static_cast<unsigned char>(*p_);
        if (ascii ? (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) : b < 0x80) break;
        ++p_;
      }
      const std::string_view run(start, static_cast<std::size_t>(p_ - start));
      if (!ascii && !is_valid_utf8(run)) return false;
      if (out) out->append(run);
    }
    return false;
  }

  bool escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return unicode_escape(out);
      default:
        return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  // After "\u": four hex digits, a surrogate pair as two escapes.
  bool unicode_escape(std::string* out) {
    auto unit = hex4();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
    char32_t cp = *unit;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!take('\\') || !take('u')) return false;
      const auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
    return true;
  }

  std::optional<char32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      value = value << 4 | static_cast<char32_t>(digit);
    }
    return value;
  }

  // Any one JSON value, checked and passed over. Open containers are kept on a stack of
  // their closing characters rather than in recursion.
  bool skip_value() {
    std::string open;
    for (;;) {
      // A value starts here.
      skip_space();
      if (p_ == end_) return false;
      bool done = true;  // a complete value was passed (no container left open by it)
      if (take('{') || take('[')) {
        const char close = p_[-1] == '{' ? '}' : ']';
        skip_space();
        if (!take(close)) {
          open.push_back(close);
          if (close == '}' && !object_key()) return false;
          done = false;
        }
      } else if (peek('"')) {
        if (!string(nullptr)) return false;
      } else if (peek('t') || peek('f') || peek('n')) {
        if (!literal("true") && !literal("false") && !literal("null")) return false;
      } else {
        take('-');
        if (!number_rest()) return false;
      }
      if (!done) continue;
      // After a value: close what ends here, then either the next value or the end.
      for (;;) {
        if (open.empty()) return true;
        skip_space();
        if (take(',')) {
          if (open.back() == '}' && !object_key()) return false;
          break;
        }
        if (!take(open.back())) return false;
        open.pop_back();
      }
    }
  }

  // A member's key and its colon, inside a skipped object.
  bool object_key() {
    skip_space();
    if (!string(nullptr)) return false;
    skip_space();
    return take(':');
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool peek(char c) const { return p_ != end_ && *p_ == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

const char* state_name(PerchState state) {
  for (const auto& [value, text] : kStateNames) {
    if (value == state) return text;
  }
  return "listener";
}

std::optional<PerchState> state_from_name(std::string_view name) {
  for (const auto& [state, text] : kStateNames) {
    if (name == text) return state;
  }
  return std::nullopt;
}

std::string format_info_json(const InfoJson& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["merl_id"] = record.merl_id;
  j["started"] = record.started;
  j["mode"] = record.mode;
  std::visit([&j](const auto& pid) { j["pid"] = pid; }, record.pid);
  j["session_id"] = record.session_id;
  j["state"] = state_name(record.state);
  if (record.parent_pid) j["parent_pid"] = *record.parent_pid;
  if (record.parent_id) j["parent_id"] = *record.parent_id;
  if (record.agent_id) j["agent_id"] = *record.agent_id;
  if (record.cwd) j["cwd"] = *record.cwd;
  if (!record.project_history.empty()) j["project_history"] = record.project_history;
  return j.dump(2) + "\n";
}

std::optional<InfoJson> parse_info_json(std::string_view text) {
  return RecordReader(text).read();
}

std::optional<InfoJson> read_info_json(const fs::path& perch) {
  // The reader checks the UTF-8 of the text as it goes: no separate pass over it first.
  const auto text = read_file(perch / kInfoFile);
  if (!text) return std::nullopt;
  return parse_info_json(*text);
}

std::optional<std::uint32_t> read_pid(const fs::path& perch) {
  const auto record = read_info_json(perch);
  if (!record) return std::nullopt;
  if (const auto* pid = std::get_if<std::uint32_t>(&record->pid)) return *pid;
  return std::nullopt;
}

std::optional<std::uint32_t> read_parent_pid(const fs::path& perch) {
  const auto record = read_info_json(perch);
  if (!record) return std::nullopt;
  return record->parent_pid;
}

std::optional<WallTime> last_written(const fs::path& file) {
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(written));
}

std::optional<WallTime> info_json_written(const fs::path& perch) {
  return last_written(perch / kInfoFile);
}

namespace {

// Records are read by other processes than the ones they name: merl records its own pid
// only while it listens, and a listener never judges its own row. A recorded id equal to
// this process's was held by the recorded process before it ended and has been handed to
// this one (some systems hand ids out again at once).
bool names_this_process(std::uint32_t pid) {
  return pid == current_pid();
}

}  // namespace

bool recorded_pid_running(std::uint32_t pid, std::optional<WallTime> recorded_at) {
  if (!pid_running(pid) || names_this_process(pid)) return false;
  if (!recorded_at) return true;
  const auto started = process_start_time(pid);
  return !started || *started <= *recorded_at + kRecordStartMargin;
}

void terminate_recorded_pid(std::uint32_t pid, std::optional<WallTime> recorded_at) {
  if (names_this_process(pid)) return;
  if (recorded_at) {
    terminate_pid_started_by(pid, *recorded_at + kRecordStartMargin);
  } else {
    terminate_pid(pid);
  }
}

bool perch_online(const fs::path& perch) {
  if (!path_exists(perch / kReadyFile)) return false;
  const auto record = read_info_json(perch);
  if (!record) return true;
  // Taken after the record was read, so never earlier than the write of what was read.
  const auto written = info_json_written(perch);
  const auto* pid = std::get_if<std::uint32_t>(&record->pid);
  if (!pid) return true;
  if (recorded_pid_running(*pid, written)) return true;
  return record->parent_pid && recorded_pid_running(*record->parent_pid, written);
}

bool perch_stale(const fs::path& perch) {
  const auto record = read_info_json(perch);
  if (!record) return true;
  const auto written = info_json_written(perch);
  const auto* pid = std::get_if<std::uint32_t>(&record->pid);
  const bool pid_alive = pid && recorded_pid_running(*pid, written);
  const bool parent_alive =
      record->parent_pid && recorded_pid_running(*record->parent_pid, written);
  return !pid_alive && !parent_alive;
}

bool is_glim(const std::optional<InfoJson>& record) {
  return record && record->state == PerchState::Glim;
}

}  // namespace merl
