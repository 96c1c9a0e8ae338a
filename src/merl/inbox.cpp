/*
 * Prints the pending messages of one perch's spool and, unless peeking, marks them delivered. The
 * id is checked, the spool is opened only if it already exists (read-only when peeking), and every
 * message pending at the current time is read and printed. Marking happens only after printing
 * succeeded, and the has-messages flag is cleared once a fresh read finds nothing pending.
 */
#include "merl/inbox.hpp"

#include <fmt/core.h>

#include <limits>
#include <vector>

#include "common/merlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"

namespace merl {
namespace {

constexpr std::string_view kNotUsableId = "not a usable perch id: \"{}\"";
constexpr std::string_view kCannotReadSpool = "cannot read the spool of {}: {}";
constexpr std::string_view kCannotMark = "cannot mark the messages of {} delivered: {}";
constexpr std::string_view kOutputFailed = "cannot write to standard output";

// JSON goes out as one array in a single write; text stops at the first line that fails to write.
bool print(const std::vector<MessageRecord>& messages, MessageFormat format,
           const LineWriter& out) {
  if (format == MessageFormat::Json) {
    // The texts are valid UTF-8, so rendering cannot fail.
    return out(to_json(messages).value_or("[]"));
  }
  for (const MessageRecord& message : messages) {
    if (!out(message_line(message, format))) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> inbox(std::string_view id, bool peek, MessageFormat format,
                                       const LineWriter& out) {
  if (!is_usable_perch_id(id) || !is_valid_utf8(id)) {
    return std::unexpected(fmt::format(kNotUsableId, lossy_utf8(id)));
  }
  const fs::path merlery = merlery_dir();
  // An empty result means there is no spool: nothing is printed, marked or created.
  auto spool = open_existing_spool(id, merlery, /*read_only=*/peek);
  if (!spool) return std::unexpected(fmt::format(kCannotReadSpool, id, spool.error().text()));

  std::vector<MessageRecord> messages;
  if (*spool) {
    // The int32 maximum as limit reads every pending message in one batch.
    auto pending = read_pending(**spool, static_cast<std::int64_t>(now_secs()),
                                std::numeric_limits<std::int32_t>::max());
    if (!pending) {
      return std::unexpected(fmt::format(kCannotReadSpool, id, pending.error().text()));
    }
    messages.reserve(pending->size());
    for (SpoolMessage& message : *pending) {
      messages.push_back(MessageRecord{std::move(message.from_id), std::move(message.body),
                                       message.id, message.created_at});
    }
  }
  if (!print(messages, format, out)) return std::unexpected(std::string(kOutputFailed));
  if (peek || !*spool) return {};

  // Marked only after they were printed: a failure in between shows them again next time.
  for (const MessageRecord& message : messages) {
    // Each record here came from the spool, so its id is always set.
    if (auto marked = mark_delivered(**spool, *message.id); !marked) {
      return std::unexpected(fmt::format(kCannotMark, id, marked.error().text()));
    }
  }
  // A limit of 1 is enough to learn whether anything is left; a failed read keeps the flag.
  const auto left = read_pending(**spool, static_cast<std::int64_t>(now_secs()), 1);
  if (left && left->empty()) clear_has_messages(id);
  return {};
}

}  // namespace merl
