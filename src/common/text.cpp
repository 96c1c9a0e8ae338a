/*
 * Implements the shared text helpers: trimming by Unicode white space, strict unsigned parsing, an
 * optimal-string-alignment edit distance, escaping for one-line messages and UTC time formatting.
 * Trimming decodes characters with decode_utf8 from the platform layer, forward from the start
 * and, from the end, by stepping back over continuation bytes to find where the last character
 * begins. quoted_text and one_line share append_escaped and differ only in whether quotes and
 * backslashes are escaped. The trim functions return views into their input; the others build new
 * strings.
 */
#include "common/text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/utf8.hpp"

namespace merl {
namespace {

// The code points of the Unicode White_Space property, as two ranges and a list of single values.
bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_space_length(std::string_view s) {
  // A character is at most four bytes; find where the last one starts.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto c = static_cast<unsigned char>(s[s.size() - len]);
    // A continuation byte (10xxxxxx) cannot start a character; look one byte further back.
    if ((c & 0xC0) == 0x80) continue;
    char32_t cp = 0;
    bool ok = false;
    const std::size_t n = decode_utf8(s.substr(s.size() - len), cp, ok);
    // The first non-continuation byte decides: the character counts only if it decodes cleanly and
    // reaches exactly to the end of `s`, so a trailing ill-formed sequence stops the trimming.
    return ok && n == len && is_white_space(cp) ? len : 0;
  }
  // Four continuation bytes in a row with no lead byte: no character, nothing trimmed.
  return 0;
}

}  // namespace

std::string_view trim_unicode_start(std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    bool ok = false;
    const std::size_t n = decode_utf8(text, cp, ok);
    // An ill-formed sequence also ends the trimming, so invalid bytes are kept as text.
    if (!ok || !is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_unicode_end(std::string_view text) {
  while (const std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  return trim_unicode_end(trim_unicode_start(text));
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the value never wraps. With max 255, value 25 and digit 5
    // pass (25 <= 250 / 10), digit 6 fails (25 > 249 / 10 = 24).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the dynamic-programming table: two back, one back and the current one.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // A swap of two neighbouring bytes costs 1 from the cell two rows and two columns back: "ab"
      // to "ba" gives 1 rather than the 2 of two substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // After both swaps, `previous` holds the finished row and the oldest row becomes `current`, to
    // be overwritten on the next pass.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  // When `a` is empty the loop never runs and this is the first row's last cell, b.size().
  return previous[b.size()];
}

namespace {

// Appends `text` with control characters escaped; with `in_quotes`, quotes and
// backslashes too.
void append_escaped(std::string& out, std::string_view text, bool in_quotes) {
  const auto escape_code = [&out](unsigned code) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (in_quotes && (byte == '"' || byte == '\\')) {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      escape_code(byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: C1 controls, which some terminals act on.
      escape_code(static_cast<unsigned char>(text[++i]));
    } else if (byte == 0xE2 && text.substr(i, 3) == "\u2028") {
      escape_code(0x2028);
      // The loop's own increment then moves past the third byte.
      i += 2;
    } else if (byte == 0xE2 && text.substr(i, 3) == "\u2029") {
      escape_code(0x2029);
      i += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string one_line(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

std::string utc_time_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds(unix_seconds)};
  // floor rounds toward the past, so a negative time still gets a time of day in range: -1 gives
  // 1969-12-31T23:59:59Z.
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

}  // namespace merl
