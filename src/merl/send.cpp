#include "merl/send.hpp"

namespace merl {

// Placeholder until the messaging layer lands.
std::expected<SendOutcome, std::string> send(std::string_view target, std::string_view,
                                             std::string_view) {
  return SendOutcome{std::string(target), SendStatus::NoPerch, false};
}

}  // namespace merl
