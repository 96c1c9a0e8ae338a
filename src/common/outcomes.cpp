/*
 * Renders the command outcome records as JSON text, and a single message as one text line. Each
 * record type has a tree overload that builds an ordered_json object with its members in the
 * record's field order. list_tree maps a vector through those overloads, and render dumps the
 * tree, turning a library exception into a JsonError. The json_name functions supply the fixed
 * snake_case names of the enums used in those trees. Each to_json is render applied to one record
 * type.
 */
#include "common/outcomes.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace merl {
namespace {

// ordered_json keeps members in insertion order, which is the field order.
using Json = nlohmann::ordered_json;

Json tree(const PerchInfo& info) {
  Json j = Json::object();
  j["id"] = info.id;
  j["pending"] = info.pending;
  j["state"] = info.state;
  j["online"] = info.online;
  j["is_glim"] = info.is_glim;
  return j;
}

Json tree(const DoctorCheck& check) {
  Json j = Json::object();
  j["name"] = check.name;
  j["status"] = check.status;
  j["detail"] = check.detail;
  return j;
}

Json tree(const ExposedDirectory& exposed) {
  Json j = Json::object();
  j["path"] = exposed.path;
  j["access"] = exposed.access;
  j["fix"] = exposed.fix;
  return j;
}

Json tree(const SendOutcome& outcome) {
  Json j = Json::object();
  j["target"] = outcome.target;
  j["status"] = json_name(outcome.status);
  j["queued"] = outcome.queued;
  return j;
}

Json tree(const RingOutcome& outcome) {
  Json j = Json::object();
  j["target"] = outcome.target;
  j["status"] = json_name(outcome.status);
  // A missing reply is written as JSON null rather than being left out, so the reply key is always
  // present.
  j["reply"] = outcome.reply ? Json(*outcome.reply) : Json(nullptr);
  return j;
}

Json tree(const WhoamiOutcome& outcome) {
  Json j = Json::object();
  j["merl_id"] = outcome.merl_id;
  j["is_glim"] = outcome.is_glim;
  return j;
}

// Declared here, before list_tree, so that the unqualified call tree(item) inside it can see this
// overload, which is defined further down.
Json tree(const MessageRecord& message);

template <typename Item>
Json list_tree(const std::vector<Item>& items) {
  Json j = Json::array();
  for (const auto& item : items) j.push_back(tree(item));
  return j;
}

// Both lists are always written, as arrays that may be empty.
Json tree(const ListOutcome& outcome) {
  Json j = Json::object();
  j["online"] = list_tree(outcome.online);
  j["offline"] = list_tree(outcome.offline);
  return j;
}

Json tree(const StopOutcome& outcome) {
  Json j = Json::object();
  j["stopped"] = outcome.stopped;
  j["mode"] = json_name(outcome.mode);
  return j;
}

Json tree(const DoctorOutcome& outcome) {
  Json j = Json::object();
  j["checks"] = list_tree(outcome.checks);
  j["pass_count"] = outcome.pass_count;
  j["warn_count"] = outcome.warn_count;
  j["fail_count"] = outcome.fail_count;
  return j;
}

Json tree(const InitOutcome& outcome) {
  Json j = Json::object();
  j["home"] = outcome.home;
  j["created"] = outcome.created;
  j["exposed"] = list_tree(outcome.exposed);
  return j;
}

Json tree(const MessageRecord& message) {
  Json j = Json::object();
  j["from"] = message.from;
  j["body"] = message.body;
  // id and created_at appear only when the record has an id. The members then come out in the
  // order from, body, id, created_at, via; without an id, the order is from, body, via.
  if (message.id) {
    j["id"] = *message.id;
    j["created_at"] = message.time;
  }
  j["via"] = message.via();
  return j;
}

Json tree(const std::vector<MessageRecord>& messages) {
  return list_tree(messages);
}

// The writer escapes '"', '\\' and the controls below U+0020 (\b \t \n \f \r, others as
// \u00xx in lower case) and writes everything else as UTF-8; ill-formed UTF-8 throws.
template <typename Record>
std::expected<std::string, JsonError> render(const Record& record) {
  // Building the tree and dumping it both sit inside the try, so a Json::exception from either
  // step becomes a JsonError carrying its what() text.
  try {
    return tree(record).dump();
  } catch (const Json::exception& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

}  // namespace

const char* json_name(StopMode mode) {
  switch (mode) {
    case StopMode::Single:
      return "single";
    case StopMode::All:
      return "all";
  }
  // Reached only for a value outside the enumerators; it falls back to the first name.
  return "single";
}

const char* json_name(SendStatus status) {
  switch (status) {
    case SendStatus::Sent:
      return "sent";
    case SendStatus::Queued:
      return "queued";
    case SendStatus::NoPerch:
      return "no_perch";
    case SendStatus::EmptyMessage:
      return "empty_message";
  }
  // As above, an out-of-range value gives the first name.
  return "sent";
}

const char* json_name(RingStatus status) {
  switch (status) {
    case RingStatus::SentAndReplied:
      return "sent_and_replied";
    case RingStatus::Queued:
      return "queued";
    case RingStatus::NoPerch:
      return "no_perch";
    case RingStatus::EmptyMessage:
      return "empty_message";
  }
  // As above, an out-of-range value gives the first name.
  return "sent_and_replied";
}

std::expected<std::string, JsonError> to_json(const SendOutcome& o) {
  return render(o);
}
std::expected<std::string, JsonError> to_json(const RingOutcome& o) {
  return render(o);
}
std::expected<std::string, JsonError> to_json(const WhoamiOutcome& o) {
  return render(o);
}
std::expected<std::string, JsonError> to_json(const PerchInfo& o) {
  return render(o);
}
std::expected<std::string, JsonError> to_json(const ListOutcome& o) {
  return render(o);
}
std::expected<std::string, JsonError> to_json(const StopOutcome& o) {
  return render(o);
}
std::expected<std::string, JsonError> to_json(const DoctorCheck& o) {
  return render(o);
}
std::expected<std::string, JsonError> to_json(const DoctorOutcome& o) {
  return render(o);
}
std::expected<std::string, JsonError> to_json(const InitOutcome& o) {
  return render(o);
}
std::expected<std::string, JsonError> to_json(const MessageRecord& o) {
  return render(o);
}
std::expected<std::string, JsonError> to_json(const std::vector<MessageRecord>& o) {
  return render(o);
}

std::string text_line(const MessageRecord& message) {
  std::string body;
  body.reserve(message.body.size());
  // Each newline and carriage return becomes a two-character escape, so a body of hi, newline, yo
  // prints as hi\nyo and the message stays on one output line. Other control characters pass
  // through unchanged.
  for (char c : message.body) {
    if (c == '\n') {
      body += "\\n";
    } else if (c == '\r') {
      body += "\\r";
    } else {
      body += c;
    }
  }
  // An empty sender prints as (no sender), so the sender slot is never blank.
  const std::string_view from =
      message.from.empty() ? std::string_view("(no sender)") : std::string_view(message.from);
  // The layout is the time, a space, the sender, a colon and a space, then the body; for a sender
  // ab, the line ends in "ab: " followed by the escaped body.
  return fmt::format("{} {}: {}", utc_time_text(message.time), from, body);
}

}  // namespace merl
