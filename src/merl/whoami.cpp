#include "merl/whoami.hpp"

#include "common/merlery.hpp"
#include "common/types.hpp"
#include "platform/env.hpp"

namespace merl {

std::expected<WhoamiOutcome, std::string> whoami() {
  const EnvVar merl = read_env("MERL");
  switch (merl.kind) {
    case EnvVar::Kind::Absent:
      return std::unexpected(std::string(kMerlNotSet));
    case EnvVar::Kind::NotUnicode:
      return std::unexpected(std::string(kMerlNotUtf8));
    case EnvVar::Kind::Present:
      break;
  }
  if (merl.value.empty()) return std::unexpected(std::string(kMerlEmpty));
  // An id that is no single directory name names no perch, and so no glim one.
  const bool glim =
      is_usable_perch_id(merl.value) && is_glim(read_info_json(perch_dir(merl.value)));
  return WhoamiOutcome{merl.value, glim};
}

}  // namespace merl
