// UTF-8 and UTF-16 conversions shared by the Windows implementation files (defined in
// env_win32.cpp). Windows names and texts are UTF-16 that may hold unpaired surrogates;
// those are either replaced by U+FFFD or carried over in generalized UTF-8 (an unpaired
// surrogate as its own three-byte sequence), which maps back to the very same UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace merl::win32 {

// UTF-8 (or generalized UTF-8) as UTF-16; every other ill-formed sequence becomes U+FFFD.
std::wstring widen(std::string_view text);

// UTF-16 as UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string narrow_lossy(std::wstring_view text);

// UTF-16 as generalized UTF-8: nothing is lost, unpaired surrogates included.
std::string narrow_exact(std::wstring_view text);

// True when `text` holds no unpaired surrogate.
bool is_valid_utf16(std::wstring_view text);

}  // namespace merl::win32
