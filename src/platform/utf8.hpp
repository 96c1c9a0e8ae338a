// The one UTF-8 decoder: validation and lossy decoding of bytes that other programs wrote
// (file names, environment values, file contents). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace merl {

// Whether the encoded surrogates U+D800 to U+DFFF count as well-formed: UTF-8 rejects them,
// but a Windows name with an unpaired UTF-16 surrogate is kept as text in that form.
enum class Surrogates { Reject, Accept };

// Decodes the sequence at the start of the non-empty `s`. A well-formed one sets `cp`, sets
// `ok` and returns its length; otherwise `ok` is false, `cp` is left alone and the result is
// the length of the maximal ill-formed prefix (at least 1).
std::size_t decode_utf8(std::string_view s, char32_t& cp, bool& ok,
                        Surrogates surrogates = Surrogates::Reject);

// Appends the UTF-8 form of `cp`, at most U+10FFFF; a surrogate gets the three bytes that
// Surrogates::Accept reads back.
void append_utf8(std::string& out, char32_t cp);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, every maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace merl
