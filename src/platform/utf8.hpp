// The one UTF-8 decoder: validation and lossy decoding of bytes that other programs wrote
// (file names, environment values, file contents). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace merl {

// Decodes the sequence at the start of the non-empty `s`. A well-formed one sets `cp`, sets
// `ok` and returns its length; otherwise `ok` is false and the result is the length of the
// maximal ill-formed prefix (at least 1).
std::size_t decode_utf8(std::string_view s, char32_t& cp, bool& ok);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, every maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace merl
