// The content of a wrapper pid file, read as doctor reads it: UTF-8 text, white space
// trimmed, an unsigned 32-bit decimal number. Checks the text helpers on the way: lossy
// decoding always gives valid UTF-8 and keeps valid text unchanged; trimming removes white
// space only, from the ends only, and leaves none there; a number reads exactly when the
// trimmed text is an optional '+' and digits whose value fits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/text.hpp"

namespace {

constexpr std::uint64_t kMaxPid = UINT32_MAX;

// A view into `text` that trim_* returned: where it starts inside `text`.
std::size_t offset_in(std::string_view text, std::string_view part) {
  FUZZ_CHECK(part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
  return static_cast<std::size_t>(part.data() - text.data());
}

// The number that `digits` (an optional '+', then digits) spells, capped just above `max`.
std::optional<std::uint64_t> reference_number(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) value = max + 1;  // stays above max from here on
  }
  return value;
}

void check_trim(std::string_view text) {
  const std::string_view trimmed = merl::trim_unicode(text);
  const std::size_t start = offset_in(text, trimmed);
  // Nothing but white space was removed at either end.
  FUZZ_CHECK(merl::trim_unicode(text.substr(0, start)).empty());
  FUZZ_CHECK(merl::trim_unicode(text.substr(start + trimmed.size())).empty());
  // No white space is left at the ends, and trimming again changes nothing.
  FUZZ_CHECK(merl::trim_unicode_start(trimmed).size() == trimmed.size());
  FUZZ_CHECK(merl::trim_unicode_end(trimmed).size() == trimmed.size());
  FUZZ_CHECK(merl::trim_unicode_end(merl::trim_unicode_start(text)) == trimmed);
  FUZZ_CHECK(merl::trim_unicode_start(merl::trim_unicode_end(text)) == trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string decoded = merl::lossy_utf8(bytes);
  FUZZ_CHECK(merl::is_valid_utf8(decoded));
  FUZZ_CHECK(merl::lossy_utf8(decoded) == decoded);
  FUZZ_CHECK(merl::is_valid_utf8(bytes) == (decoded == bytes));
  check_trim(bytes);

  // A file that is not valid UTF-8 is not read at all.
  if (!merl::is_valid_utf8(bytes)) return 0;
  const std::string_view trimmed = merl::trim_unicode(bytes);
  const auto pid = merl::parse_unsigned(trimmed, kMaxPid);
  const auto expected = reference_number(trimmed, kMaxPid);
  if (expected && *expected <= kMaxPid) {
    FUZZ_CHECK(pid == expected);
  } else {
    FUZZ_CHECK(!pid);
  }
  return 0;
}
