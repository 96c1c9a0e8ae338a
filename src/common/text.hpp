// UTF-8 helpers shared by every module: validation and lossy decoding (from the platform
// layer's decoder), trimming by the Unicode White_Space property. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"  // is_valid_utf8, lossy_utf8

namespace merl {

// `text` without leading and trailing characters that have the Unicode White_Space
// property. Ill-formed bytes are never treated as white space.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// Parses an unsigned decimal number no larger than `max`: ASCII digits with one optional
// leading '+', nothing else (no blanks, no sign '-', not empty).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// How many single-byte edits turn `a` into `b`: insertions, deletions, substitutions and
// swaps of two neighbouring bytes each count 1 (optimal string alignment distance).
std::size_t edit_distance(std::string_view a, std::string_view b);

// `text` in double quotes for a one-line message: quotes and backslashes escaped, control
// characters (C0, DEL, and the line and paragraph separators) written as \n, \t, \r or
// \u followed by four hex digits. Other bytes, ill-formed ones included, stay as they are.
std::string quoted_text(std::string_view text);

// `text` on one line: control characters escaped as in quoted_text(), nothing else changed.
std::string one_line(std::string_view text);

// A time as whole seconds since the Unix epoch in the RFC 3339 form, in UTC:
// "2024-05-01T12:34:56Z".
std::string utc_time_text(std::int64_t unix_seconds);

}  // namespace merl
