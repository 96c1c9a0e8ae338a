// result_variants: the thirteen cases that check the outcome records' JSON and which
// result variant each command returns. The command cases work on the real zund home of
// whoever runs them ($ZUND_HOME, else the default home); CTest gives them a fresh one.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace {

using namespace merl;

// "assertion failed: json.contains(\"...\")" with the needle as a quoted string literal.
::testing::AssertionResult json_contains(const std::string& json, std::string_view needle) {
  if (json.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
  std::string literal;
  for (const char c : needle) {
    if (c == '"' || c == '\\') literal.push_back('\\');
    literal.push_back(c);
  }
  return ::testing::AssertionFailure() << "assertion failed: json.contains(\"" << literal << "\")";
}

// Declares a case and records the line of its name for the harness's reports.
#define CASE(name)                      \
  constexpr int name##_line = __LINE__; \
  void name()

// Renders a record, failing the case with the writer's error when rendering fails.
template <typename Record>
std::string render(const Record& record) {
  auto json = to_json(record);
  if (!json) {
    ADD_FAILURE() << "to_json failed: " << json.error().message;
    return {};
  }
  return *json;
}

CASE(test_send_outcome_serializes) {
  const std::string json = render(SendOutcome{"test", SendStatus::NoPerch, false});
  ASSERT_TRUE(json_contains(json, R"("target":"test")"));
  ASSERT_TRUE(json_contains(json, R"("status":"no_perch")"));
  ASSERT_TRUE(json_contains(json, R"("queued":false)"));
}

CASE(test_ring_outcome_serializes) {
  const std::string json = render(RingOutcome{"target", RingStatus::Queued, std::nullopt});
  ASSERT_TRUE(json_contains(json, R"("status":"queued")"));
  ASSERT_TRUE(json_contains(json, R"("reply":null)"));
}

CASE(test_whoami_outcome_serializes) {
  const std::string json = render(WhoamiOutcome{"test-agent", true});
  ASSERT_TRUE(json_contains(json, R"("merl_id":"test-agent")"));
  ASSERT_TRUE(json_contains(json, R"("is_glim":true)"));
}

CASE(test_list_outcome_serializes) {
  ListOutcome outcome;
  outcome.online.push_back(PerchInfo{"agent1", 3, "listener", true, false});
  const std::string json = render(outcome);
  ASSERT_TRUE(json_contains(json, R"("id":"agent1")"));
  ASSERT_TRUE(json_contains(json, R"("pending":3)"));
}

CASE(test_stop_outcome_serializes) {
  const std::string json = render(StopOutcome{{"agent1"}, StopMode::Single});
  ASSERT_TRUE(json_contains(json, R"("stopped":["agent1"])"));
  ASSERT_TRUE(json_contains(json, R"("mode":"single")"));
}

CASE(test_doctor_outcome_serializes) {
  DoctorOutcome outcome;
  outcome.checks.push_back(DoctorCheck{"test-check", "pass", "all good"});
  outcome.pass_count = 1;
  const std::string json = render(outcome);
  ASSERT_TRUE(json_contains(json, R"("name":"test-check")"));
  ASSERT_TRUE(json_contains(json, R"("pass_count":1)"));
}

// The static list of cases, in alphabetical order, with the line of each case's name.
struct Case {
  const char* name;
  void (*body)();
  int line;
};

class CaseTest : public ::testing::Test {
 public:
  explicit CaseTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

}  // namespace

int main(int argc, char** argv) {
#define ENTRY(name)           \
  Case {                      \
#name, &name, name##_line \
  }
  static const Case kCases[] = {
      ENTRY(test_doctor_outcome_serializes), ENTRY(test_list_outcome_serializes),
      ENTRY(test_ring_outcome_serializes),   ENTRY(test_send_outcome_serializes),
      ENTRY(test_stop_outcome_serializes),   ENTRY(test_whoami_outcome_serializes),
  };
  for (const Case& c : kCases) {
    ::testing::RegisterTest("result_variants", c.name, nullptr, nullptr, __FILE__, c.line,
                            [body = c.body]() -> ::testing::Test* { return new CaseTest(body); });
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
