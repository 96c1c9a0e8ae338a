#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace merl {
namespace {

TEST(Text, LossyDecodingReplacesEachIllFormedPart) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x86", "\xef\xbf\xbd"},                              // truncated: one replacement
      {"\xe2\x86z", "\xef\xbf\xbdz"},                            // truncated in the middle
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong: two
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  hello world \n", "hello world"},
      {"\t\r\n\v\f x \xc2\x85", "x"},                              // C0 controls and NEL
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8\xe2\x80\x89", "x"},      // NBSP, ideographic, LS, thin
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space is not
      {"a \n b", "a \n b"},
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, ParsesUnsignedDecimals) {
  EXPECT_EQ(parse_unsigned("4242", 4294967295u), 4242u);
  EXPECT_EQ(parse_unsigned("+7", 4294967295u), 7u);
  EXPECT_EQ(parse_unsigned("4294967295", 4294967295u), 4294967295u);
  EXPECT_EQ(parse_unsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "4294967296", " 1", "1 ", "0x10", "1e3", "++1"}) {
    EXPECT_FALSE(parse_unsigned(bad, 4294967295u).has_value()) << bad;
  }
  EXPECT_FALSE(parse_unsigned("18446744073709551616", UINT64_MAX).has_value());
}

TEST(Text, EditDistanceCountsSwapsOfNeighboursAsOneEdit) {
  const struct {
    std::string_view a, b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},        {"", "init", 4},        {"send", "send", 0},      {"sedn", "send", 1},
      {"lst", "list", 1}, {"doctr", "doctor", 1}, {"kitten", "sitting", 3}, {"ab", "ba", 1},
      {"abc", "ca", 3},  // no substring is edited twice
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " " << c.a;
  }
}

// What may reach a terminal from a failure text: no control character survives, and the
// quoted form shows where the id begins and ends.
TEST(Text, QuotedTextAndOneLineEscapeControlCharacters) {
  const struct {
    std::string in, quoted, line;
  } cases[] = {
      {"bob", "\"bob\"", "bob"},
      {"", "\"\"", ""},
      {"a\nb\r\tc", "\"a\\nb\\r\\tc\"", "a\\nb\\r\\tc"},
      {"\x1b[2J\x7f", "\"\\u001b[2J\\u007f\"", "\\u001b[2J\\u007f"},
      {std::string("a\0b", 3), "\"a\\u0000b\"", "a\\u0000b"},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\"", "say \"hi\" \\"},
      // C1 controls and the Unicode line and paragraph separators; other text stays.
      {"\u0085x\u009b\u2028\u2029\u00e9", "\"\\u0085x\\u009b\\u2028\\u2029\u00e9\"",
       "\\u0085x\\u009b\\u2028\\u2029\u00e9"},
      {"\xff\xc2", "\"\xff\xc2\"", "\xff\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_text(c.in), c.quoted) << c.in;
    EXPECT_EQ(one_line(c.in), c.line) << c.in;
  }
}

TEST(Text, UtcTimeInRfc3339Form) {
  EXPECT_EQ(utc_time_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_time_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_time_text(4102444799), "2099-12-31T23:59:59Z");
}

}  // namespace
}  // namespace merl
