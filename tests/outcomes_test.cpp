/*
 * Checks the exact JSON text to_json produces for each outcome type, with keys in a fixed order
 * and no spaces. Each render returns a std::expected, so the tests assert success before comparing
 * strings. Invalid UTF-8 in any string field must come back as a JsonError with a message rather
 * than as text.
 */
#include "common/outcomes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace merl {
namespace {

// One render case: a label for failure output, the result of to_json, and the exact text it must
// equal.
struct Rendering {
  const char* what;
  std::expected<std::string, JsonError> json;
  std::string expected;
};

TEST(Outcomes, RenderExactText) {
  ListOutcome one_online;
  // Positional fields map to id, pending, state, online and is_glim, in that order, in the
  // rendered object.
  one_online.online.push_back({"agent1", 3, "listener", true, false});
  // One check plus pass, warn and fail counts of 1, 0 and 0.
  DoctorOutcome one_check{{{"test-check", "pass", "all good"}}, 1, 0, 0};
  ListOutcome largest;
  // The largest 64-bit pending count must print as the full integer 18446744073709551615.
  largest.offline.push_back({"x", std::numeric_limits<std::uint64_t>::max(), "glim", false, true});
  ListOutcome zero;
  zero.online.push_back({"z", 0, "unknown", true, false});

  // Enum statuses render as snake_case strings. An empty optional reply becomes null, while an
  // empty string reply stays "". Empty lists stay [], and stopped ids keep the given order, b
  // before a.
  const Rendering cases[] = {
      {"send", to_json(SendOutcome{"test", SendStatus::NoPerch, false}),
       R"({"target":"test","status":"no_perch","queued":false})"},
      {"send sent", to_json(SendOutcome{"a", SendStatus::Sent, false}),
       R"({"target":"a","status":"sent","queued":false})"},
      {"send queued", to_json(SendOutcome{"a", SendStatus::Queued, true}),
       R"({"target":"a","status":"queued","queued":true})"},
      {"send empty", to_json(SendOutcome{"a", SendStatus::EmptyMessage, false}),
       R"({"target":"a","status":"empty_message","queued":false})"},
      {"ring no reply", to_json(RingOutcome{"target", RingStatus::Queued, std::nullopt}),
       R"({"target":"target","status":"queued","reply":null})"},
      {"ring reply", to_json(RingOutcome{"t", RingStatus::SentAndReplied, "ok"}),
       R"({"target":"t","status":"sent_and_replied","reply":"ok"})"},
      {"ring no perch", to_json(RingOutcome{"t", RingStatus::NoPerch, std::nullopt}),
       R"({"target":"t","status":"no_perch","reply":null})"},
      {"ring empty", to_json(RingOutcome{"t", RingStatus::EmptyMessage, ""}),
       R"({"target":"t","status":"empty_message","reply":""})"},
      {"whoami", to_json(WhoamiOutcome{"test-agent", true}),
       R"({"merl_id":"test-agent","is_glim":true})"},
      {"list", to_json(one_online),
       R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_glim":false}],"offline":[]})"},
      {"list empty", to_json(ListOutcome{}), R"({"online":[],"offline":[]})"},
      {"largest pending", to_json(largest),
       R"({"online":[],"offline":[{"id":"x","pending":18446744073709551615,"state":"glim","online":false,"is_glim":true}]})"},
      {"zero pending", to_json(zero),
       R"({"online":[{"id":"z","pending":0,"state":"unknown","online":true,"is_glim":false}],"offline":[]})"},
      {"stop single", to_json(StopOutcome{{"agent1"}, StopMode::Single}),
       R"({"stopped":["agent1"],"mode":"single"})"},
      {"stop all empty", to_json(StopOutcome{{}, StopMode::All}), R"({"stopped":[],"mode":"all"})"},
      {"stop two", to_json(StopOutcome{{"b", "a"}, StopMode::All}),
       R"({"stopped":["b","a"],"mode":"all"})"},
      {"doctor", to_json(one_check),
       R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],"pass_count":1,"warn_count":0,"fail_count":0})"},
      {"doctor empty", to_json(DoctorOutcome{}),
       R"({"checks":[],"pass_count":0,"warn_count":0,"fail_count":0})"},
      {"doctor largest counts", to_json(DoctorOutcome{{}, 4294967295u, 0, 7}),
       R"({"checks":[],"pass_count":4294967295,"warn_count":0,"fail_count":7})"},
  };
  // ASSERT stops a failed render before it is dereferenced, since reading the value of an expected
  // that holds an error is undefined.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.json.has_value()) << c.what;
    EXPECT_EQ(*c.json, c.expected) << c.what;
  }
}

TEST(Outcomes, EscapesOnlyWhatJsonRequires) {
  struct Escape {
    std::string text;
    std::string rendered;
  };
  const Escape cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x00", 1), R"(\u0000)"},
      {"\x01", R"(\u0001)"},
      {"\x0b", R"(\u000b)"},
      {"\x1f", R"(\u001f)"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9\xe2\x86\x92\xf0\x9f\x90\xa6", "\xc3\xa9\xe2\x86\x92\xf0\x9f\x90\xa6"},
      {"a\"b\\c\td\x01"
       "e/f",
       R"(a\"b\\c\td\u0001e/f)"},
  };
  for (const auto& c : cases) {
    const auto json = to_json(WhoamiOutcome{c.text, false});
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, R"({"merl_id":")" + c.rendered + R"(","is_glim":false})");
  }
}

// None of these byte strings is valid UTF-8. Placed in a send target, in the second element of a
// stop list or in a doctor check detail, each makes to_json fail, and the doctor error carries a
// non-empty message.
TEST(Outcomes, InvalidUtf8IsAFailureNotBrokenJson) {
  const std::string bad[] = {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"};
  for (const auto& text : bad) {
    EXPECT_FALSE(to_json(SendOutcome{text, SendStatus::NoPerch, false}).has_value());
    StopOutcome stop{{"ok", text}, StopMode::All};
    EXPECT_FALSE(to_json(stop).has_value());
    DoctorOutcome doctor{{{"n", "pass", text}}, 1, 0, 0};
    const auto json = to_json(doctor);
    ASSERT_FALSE(json.has_value());
    EXPECT_FALSE(json.error().message.empty());
  }
}

}  // namespace
}  // namespace merl
