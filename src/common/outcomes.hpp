// The outcome records that every command returns, and their exact compact JSON text.
// Records are plain values; to_json is pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace merl {

enum class StopMode { Single, All };
enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };
enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage };

struct SendOutcome {
  std::string target;
  SendStatus status = SendStatus::Sent;
  bool queued = false;
};

struct RingOutcome {
  std::string target;
  RingStatus status = RingStatus::SentAndReplied;
  std::optional<std::string> reply;
};

struct WhoamiOutcome {
  std::string merl_id;
  bool is_glim = false;
};

struct PerchInfo {
  std::string id;
  std::uint64_t pending = 0;
  std::string state;
  bool online = false;
  bool is_glim = false;
};

struct ListOutcome {
  std::vector<PerchInfo> online;
  std::vector<PerchInfo> offline;
};

struct StopOutcome {
  std::vector<std::string> stopped;
  StopMode mode = StopMode::Single;
};

struct DoctorCheck {
  std::string name;
  std::string status;
  std::string detail;
};

struct DoctorOutcome {
  std::vector<DoctorCheck> checks;
  std::uint32_t pass_count = 0;
  std::uint32_t warn_count = 0;
  std::uint32_t fail_count = 0;
};

// A directory of the home that accounts other than its owner can use: `access` is "read",
// "write" or "read and write"; `fix` is the shell command that makes it the owner's alone.
struct ExposedDirectory {
  std::string path;
  std::string access;
  std::string fix;
};

// What init did: the home, the directories it created (full paths, parents first) and the
// home directories that other accounts can use.
struct InitOutcome {
  std::string home;
  std::vector<std::string> created;
  std::vector<ExposedDirectory> exposed;
};

// One received message as listen and inbox print it. `id` (the spool's row id) is set for
// messages taken from the spool, which then also show `time` as "created_at"; `time` is
// whole seconds since the Unix epoch: when the message was queued, or when it was read off
// the connection. Texts are valid UTF-8.
struct MessageRecord {
  std::string from;
  std::string body;
  std::optional<std::int64_t> id;
  std::int64_t time = 0;

  const char* via() const { return id ? "spool" : "tcp"; }
};

// Why a record could not be rendered: a text field that is not valid UTF-8.
struct JsonError {
  std::string message;
};

// The JSON name of an enumeration value ("single", "no_perch", "sent_and_replied", ...).
const char* json_name(StopMode mode);
const char* json_name(SendStatus status);
const char* json_name(RingStatus status);

// The record's compact JSON text: keys in field order, no white space, no trailing newline.
std::expected<std::string, JsonError> to_json(const SendOutcome& outcome);
std::expected<std::string, JsonError> to_json(const RingOutcome& outcome);
std::expected<std::string, JsonError> to_json(const WhoamiOutcome& outcome);
std::expected<std::string, JsonError> to_json(const PerchInfo& info);
std::expected<std::string, JsonError> to_json(const ListOutcome& outcome);
std::expected<std::string, JsonError> to_json(const StopOutcome& outcome);
std::expected<std::string, JsonError> to_json(const DoctorCheck& check);
std::expected<std::string, JsonError> to_json(const DoctorOutcome& outcome);
std::expected<std::string, JsonError> to_json(const InitOutcome& outcome);
// {"from":…,"body":…,"via":"tcp"}, or for a spool message
// {"from":…,"body":…,"id":…,"created_at":…,"via":"spool"}.
std::expected<std::string, JsonError> to_json(const MessageRecord& message);
// The records as one JSON array.
std::expected<std::string, JsonError> to_json(const std::vector<MessageRecord>& messages);
// One line for a person: the UTC time, the sender ("(no sender)" when empty) and the body,
// with line feeds shown as \n and carriage returns as \r.
std::string text_line(const MessageRecord& message);

}  // namespace merl
