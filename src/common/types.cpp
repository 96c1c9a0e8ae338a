#include "common/types.hpp"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "platform/process.hpp"

namespace merl {

namespace {

constexpr std::string_view kInfoFile = "info.json";
constexpr std::string_view kReadyFile = "ready";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The parser's error id for a number outside the range of double.
constexpr int kNumberOverflow = 406;

constexpr std::array<std::pair<PerchState, const char*>, 7> kStateNames{{
    {PerchState::Listener, "listener"},
    {PerchState::Corvel, "corvel"},
    {PerchState::Glim, "glim"},
    {PerchState::Veyra, "veyra"},
    {PerchState::Tarsen, "tarsen"},
    {PerchState::Fennic, "fennic"},
    {PerchState::Working, "working"},
}};

std::optional<PerchState> state_from_name(std::string_view name) {
  for (const auto& [state, text] : kStateNames) {
    if (name == text) return state;
  }
  return std::nullopt;
}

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

// Collects one record from the parser's events, member by member, so that a repeated
// member, a value of the wrong kind or anything but one top-level object stops the parse.
class InfoReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  InfoJson& record() { return record_; }

  bool complete() const {
    if (!closed_) return false;
    for (Member member : kRequired) {
      if (!seen(member)) return false;
    }
    return true;
  }

  bool null() override {
    switch (target()) {
      case Target::Skip:
        return true;
      case Target::Value:
        // Only the optional members accept null; they keep the value none.
        return member_ == Member::ParentPid || member_ == Member::ParentId ||
               member_ == Member::AgentId || member_ == Member::Cwd;
      default:
        return false;
    }
  }

  bool boolean(bool) override { return target() == Target::Skip; }

  bool number_integer(number_integer_t value) override {
    // The lexer reports only numbers written with '-' as signed; "-0" is still the integer 0.
    if (value < 0) return target() == Target::Skip;
    return number(static_cast<std::uint64_t>(value));
  }

  bool number_unsigned(number_unsigned_t value) override { return number(value); }

  bool number_float(number_float_t, const string_t&) override { return target() == Target::Skip; }

  bool string(string_t& value) override {
    switch (target()) {
      case Target::Skip:
        return true;
      case Target::HistoryItem:
        record_.project_history.push_back(std::move(value));
        return true;
      case Target::Value:
        break;
      default:
        return false;
    }
    switch (member_) {
      case Member::MerlId:
        record_.merl_id = std::move(value);
        return true;
      case Member::Started:
        record_.started = std::move(value);
        return true;
      case Member::Mode:
        record_.mode = std::move(value);
        return true;
      case Member::Pid:
        record_.pid = std::move(value);
        return true;
      case Member::SessionId:
        record_.session_id = std::move(value);
        return true;
      case Member::State: {
        const auto state = state_from_name(value);
        if (!state) return false;
        record_.state = *state;
        return true;
      }
      case Member::ParentId:
        record_.parent_id = std::move(value);
        return true;
      case Member::AgentId:
        record_.agent_id = std::move(value);
        return true;
      case Member::Cwd:
        record_.cwd = std::move(value);
        return true;
      default:
        return false;
    }
  }

  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (!opened_) {
      opened_ = true;
      return true;
    }
    if (target() != Target::Skip) return false;
    ++skip_depth_;
    return true;
  }

  bool end_object() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      closed_ = true;
    }
    return true;
  }

  bool start_array(std::size_t) override {
    switch (target()) {
      case Target::Skip:
        ++skip_depth_;
        return true;
      case Target::Value:
        in_history_ = member_ == Member::ProjectHistory;
        return in_history_;
      default:
        return false;
    }
  }

  bool end_array() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      in_history_ = false;
    }
    return true;
  }

  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    member_ = member_of(name);
    if (member_ == Member::Other) return true;
    if (seen(member_)) return false;
    seen_.set(static_cast<std::size_t>(member_));
    return true;
  }

  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::json::exception& error) override {
    // The parser stops at a number beyond the range of double. Under an unknown key that
    // number is valid JSON to be skipped, so the caller is told where it lies.
    if (error.id == kNumberOverflow && target() == Target::Skip && token.size() <= position) {
      overflow_ = Span{position - token.size(), token.size()};
    }
    return false;
  }

  // Where the number lies that stopped the parse under an unknown key, if that is why it
  // stopped.
  struct Span {
    std::size_t offset;
    std::size_t length;
  };
  std::optional<Span> skipped_overflow() const { return overflow_; }

 private:
  // Where the value now arriving belongs.
  enum class Target {
    TopLevel,     // not inside the record's object: only the object itself may come
    Skip,         // the value of an unknown key, or anything inside one
    HistoryItem,  // one element of project_history
    Value,        // the value of member_
  };

  Target target() const {
    if (!opened_) return Target::TopLevel;
    if (skip_depth_ > 0) return Target::Skip;
    if (in_history_) return Target::HistoryItem;
    if (member_ == Member::Other) return Target::Skip;
    return Target::Value;
  }

  bool number(std::uint64_t value) {
    const Target where = target();
    if (where == Target::Skip) return true;
    if (where != Target::Value || value > std::numeric_limits<std::uint32_t>::max()) return false;
    const auto pid = static_cast<std::uint32_t>(value);
    if (member_ == Member::Pid) {
      record_.pid = pid;
      return true;
    }
    if (member_ == Member::ParentPid) {
      record_.parent_pid = pid;
      return true;
    }
    return false;
  }

  bool seen(Member member) const { return seen_.test(static_cast<std::size_t>(member)); }

  InfoJson record_;
  std::bitset<kMemberKeys.size()> seen_;
  Member member_ = Member::Other;
  int skip_depth_ = 0;
  bool in_history_ = false;
  bool opened_ = false;
  bool closed_ = false;
  std::optional<Span> overflow_;
};

}  // namespace

const char* state_name(PerchState state) {
  for (const auto& [value, text] : kStateNames) {
    if (value == state) return text;
  }
  return "listener";
}

std::optional<InfoJson> parse_info_json(std::string_view text) {
  // The parser would skip a byte-order mark silently; a record must not start with one.
  if (text.starts_with(kByteOrderMark)) return std::nullopt;
  std::string patched;
  std::string_view input = text;
  for (;;) {
    InfoReader reader;
    try {
      // Strict: the object must be followed by nothing but white space.
      if (nlohmann::json::sax_parse(input.begin(), input.end(), &reader)) {
        if (!reader.complete()) return std::nullopt;
        return std::move(reader.record());
      }
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    // A number too large for double under an unknown key: put a 0 of the same length in
    // its place (the value is never used) and read again.
    const auto span = reader.skipped_overflow();
    if (!span || span->length == 0 || span->offset + span->length > input.size()) {
      return std::nullopt;
    }
    const std::string zero = "0" + std::string(span->length - 1, ' ');
    // Each round removes one such number; a span already zeroed would mean no progress.
    if (input.substr(span->offset, span->length) == zero) return std::nullopt;
    if (patched.empty()) patched = text;
    patched.replace(span->offset, span->length, zero);
    input = patched;
  }
}

std::optional<InfoJson> read_info_json(const fs::path& perch) {
  const auto text = read_text_file(perch / kInfoFile);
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

bool perch_online(const fs::path& perch) {
  if (!path_exists(perch / kReadyFile)) return false;
  const auto pid = read_pid(perch);
  if (!pid) return true;
  if (pid_running(*pid)) return true;
  const auto parent = read_parent_pid(perch);
  return parent && pid_running(*parent);
}

bool perch_stale(const fs::path& perch) {
  const auto pid = read_pid(perch);
  const bool pid_alive = pid && pid_running(*pid);
  const auto parent = read_parent_pid(perch);
  const bool parent_alive = parent && pid_running(*parent);
  return !pid_alive && !parent_alive;
}

bool is_glim(const std::optional<InfoJson>& record) {
  return record && record->state == PerchState::Glim;
}

}  // namespace merl
