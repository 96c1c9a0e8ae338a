// Who besides its owner may use a file or directory, as far as the platform's access
// bits tell. Implemented in permissions_posix.cpp and permissions_win32.cpp.
#pragma once

#include <filesystem>
#include <optional>

namespace merl {

// What accounts other than the owner may do, from the group and other bits of the mode.
struct OthersAccess {
  bool read = false;
  bool write = false;
};

// The access others have to `path`, links followed. None when the path cannot be examined,
// and always none on Windows, where a directory under the user's profile inherits an
// access list that already keeps other accounts out.
std::optional<OthersAccess> others_access(const std::filesystem::path& path);

}  // namespace merl
