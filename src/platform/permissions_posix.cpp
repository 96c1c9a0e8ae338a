/*
 * Derives others' access from the mode that stat reports for the path, links followed.
 */
#include <sys/stat.h>

#include "platform/permissions.hpp"

namespace merl {

std::optional<OthersAccess> others_access(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Any group or other bit counts.
  return OthersAccess{(st.st_mode & (S_IRGRP | S_IROTH)) != 0,
                      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0};
}

}  // namespace merl
