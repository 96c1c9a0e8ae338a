#include "merl/send.hpp"

#include <fmt/core.h>

#include "common/delivery.hpp"
#include "common/merlery.hpp"
#include "common/text.hpp"
#include "common/types.hpp"
#include "platform/files.hpp"

namespace merl {
namespace {

constexpr std::string_view kNotDelivered = "message to {} neither delivered nor queued: {}";

}  // namespace

std::expected<SendOutcome, std::string> send(std::string_view target, std::string_view from_id,
                                             std::string_view body) {
  const std::string target_id(target);
  // An id that is not a single directory name names no perch; no path is formed from it.
  if (!is_usable_perch_id(target)) return SendOutcome{target_id, SendStatus::NoPerch, false};

  const fs::path dir = perch_dir(target);
  const bool online = perch_online(dir);
  if (!online && !path_exists(dir)) return SendOutcome{target_id, SendStatus::NoPerch, false};

  const std::string_view text = trim_unicode(body);
  if (text.empty()) return SendOutcome{target_id, SendStatus::EmptyMessage, false};

  // The road the message took does not change the answer; a message that took none does.
  if (auto delivered = deliver_message(target, from_id, text); !delivered) {
    return std::unexpected(
        fmt::format(kNotDelivered, quoted_text(target), delivered.error().text()));
  }
  if (online) return SendOutcome{target_id, SendStatus::Sent, false};
  return SendOutcome{target_id, SendStatus::Queued, true};
}

}  // namespace merl
