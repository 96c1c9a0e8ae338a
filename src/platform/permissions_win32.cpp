/*
 * Reports no access information on Windows; every path gives none.
 */
#include "platform/permissions.hpp"

namespace merl {

std::optional<OthersAccess> others_access(const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace merl
