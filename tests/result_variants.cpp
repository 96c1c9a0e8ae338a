// result_variants: the thirteen cases that check the outcome records' JSON and which
// result variant each command returns. The command cases work on the real zund home of
// whoever runs them ($ZUND_HOME, else the default home); CTest gives them a fresh one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/merlery.hpp"
#include "common/outcomes.hpp"
#include "merl/doctor.hpp"
#include "merl/list.hpp"
#include "merl/send.hpp"
#include "merl/stop.hpp"

namespace {

using namespace merl;

// "assertion failed: json.contains(\"...\")" with the needle as a quoted string literal.
::testing::AssertionResult json_contains(const std::string& json, std::string_view needle) {
  // On a miss, the needle is shown as a C string literal, with a backslash before each quote or
  // backslash: "status":"queued" shows as \"status\":\"queued\".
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
  // A failed render is a non-fatal failure that returns an empty string, so the case goes on and
  // its json_contains checks then fail on the empty text.
  auto json = to_json(record);
  if (!json) {
    ADD_FAILURE() << "to_json failed: " << json.error().message;
    return {};
  }
  return *json;
}

// CASE also defines test_send_outcome_serializes_line, which main hands to RegisterTest so that
// reports point at this line.
CASE(test_send_outcome_serializes) {
  // The keys are target, status and queued; NoPerch must render as "no_perch".
  const std::string json = render(SendOutcome{"test", SendStatus::NoPerch, false});
  ASSERT_TRUE(json_contains(json, R"("target":"test")"));
  ASSERT_TRUE(json_contains(json, R"("status":"no_perch")"));
  ASSERT_TRUE(json_contains(json, R"("queued":false)"));
}

CASE(test_ring_outcome_serializes) {
  // An empty reply must render as null rather than be left out.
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
  // The stopped ids render as a JSON array.
  const std::string json = render(StopOutcome{{"agent1"}, StopMode::Single});
  ASSERT_TRUE(json_contains(json, R"("stopped":["agent1"])"));
  ASSERT_TRUE(json_contains(json, R"("mode":"single")"));
}

CASE(test_doctor_outcome_serializes) {
  DoctorOutcome outcome;
  outcome.checks.push_back(DoctorCheck{"test-check", "pass", "all good"});
  // The counts are not derived from the checks here, so pass_count is set to match the one check.
  outcome.pass_count = 1;
  const std::string json = render(outcome);
  ASSERT_TRUE(json_contains(json, R"("name":"test-check")"));
  ASSERT_TRUE(json_contains(json, R"("pass_count":1)"));
}

// ---- Command result cases: the real home, properties that hold on any installation ----

constexpr const char* kMissingPerch = "nonexistent-test-perch-xyz";
// Created in the real home for a single case and removed again afterwards.
constexpr const char* kEmptyBodyPerch = "test-empty-body-perch";
constexpr const char* kSender = "test-from";

// Holds only where the real home has no perch of this name.
CASE(test_send_result_no_perch) {
  const auto result = send(kMissingPerch, kSender, "hello");
  ASSERT_TRUE(result.has_value()) << "expected an outcome, got: " << result.error();
  ASSERT_EQ(result->status, SendStatus::NoPerch)
      << "assertion failed: outcome.status == SendStatus::NoPerch";
  ASSERT_FALSE(result->queued) << "assertion failed: !outcome.queued";
}

CASE(test_send_result_empty_body) {
  const std::filesystem::path dir = perch_dir(kEmptyBodyPerch);
  std::error_code ec;
  // Errors land in ec and are not checked.
  std::filesystem::create_directories(dir, ec);
  const auto result = send(kEmptyBodyPerch, kSender, "   ");
  // Removed before any assertion, because a failed ASSERT returns from the case at once and would
  // leave the directory in the real home.
  std::filesystem::remove_all(dir, ec);
  ASSERT_TRUE(result.has_value()) << "expected an outcome, got: " << result.error();
  // The perch exists, so a blank body gives EmptyMessage and not NoPerch.
  ASSERT_EQ(result->status, SendStatus::EmptyMessage)
      << "assertion failed: outcome.status == SendStatus::EmptyMessage";
}

CASE(test_list_result_returns_outcome) {
  const ListOutcome outcome = list(false, false, false);
  // An installation may hold any perches, so nothing about the lists is asserted; the case only
  // checks that list returns.
  [[maybe_unused]] const std::size_t listed = outcome.online.size() + outcome.offline.size();
}

CASE(test_list_result_online_only) {
  // With the first flag set, every listed perch must be online and the offline list must be empty.
  const ListOutcome outcome = list(true, false, false);
  for (const PerchInfo& info : outcome.online) {
    ASSERT_TRUE(info.online) << "assertion failed: info.online";
  }
  ASSERT_TRUE(outcome.offline.empty()) << "assertion failed: outcome.offline.is_empty()";
}

CASE(test_doctor_result_has_checks) {
  const DoctorOutcome outcome = doctor(false);
  ASSERT_FALSE(outcome.checks.empty()) << "doctor should have at least 1 check";
  std::uint32_t sum = outcome.pass_count;
  // __builtin_add_overflow returns true when the 32-bit sum wraps, so counts too large to add fail
  // here instead of wrapping into a match.
  ASSERT_FALSE(__builtin_add_overflow(sum, outcome.warn_count, &sum)) << "count overflow";
  ASSERT_FALSE(__builtin_add_overflow(sum, outcome.fail_count, &sum)) << "count overflow";
  ASSERT_EQ(sum, outcome.checks.size())
      << "counts add up to " << sum << " but there are " << outcome.checks.size() << " checks";
}

CASE(test_doctor_result_valid_statuses) {
  const DoctorOutcome outcome = doctor(false);
  for (const DoctorCheck& check : outcome.checks) {
    const bool known = check.status == "pass" || check.status == "warn" || check.status == "fail";
    ASSERT_TRUE(known) << "unexpected status: " << check.status;
  }
}

CASE(test_stop_result_no_args) {
  // With neither an id nor the flag, stop must give an error text rather than an outcome.
  const auto result = stop(std::nullopt, false);
  ASSERT_FALSE(result.has_value()) << "expected a failure text from stop without ID or --all";
}

// The static list of cases, in alphabetical order, with the line of each case's name.
struct Case {
  const char* name;
  void (*body)();
  int line;
};

class CaseTest : public ::testing::Test {
 public:
  // Holds the case's function; each registered test runs it as its body.
  explicit CaseTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

}  // namespace

// Registers each case by hand under the suite result_variants in kCases order, then parses the
// command line and runs the tests.
int main(int argc, char** argv) {
  // clang-format off
#define ENTRY(name) Case{#name, &name, name##_line}
  // clang-format on
  static const Case kCases[] = {
      ENTRY(test_doctor_outcome_serializes),
      ENTRY(test_doctor_result_has_checks),
      ENTRY(test_doctor_result_valid_statuses),
      ENTRY(test_list_outcome_serializes),
      ENTRY(test_list_result_online_only),
      ENTRY(test_list_result_returns_outcome),
      ENTRY(test_ring_outcome_serializes),
      ENTRY(test_send_outcome_serializes),
      ENTRY(test_send_result_empty_body),
      ENTRY(test_send_result_no_perch),
      ENTRY(test_stop_outcome_serializes),
      ENTRY(test_stop_result_no_args),
      ENTRY(test_whoami_outcome_serializes),
  };
  // Each factory call builds a fresh CaseTest for Google Test to run and delete; the nullptr
  // arguments leave the type and value parameters empty.
  for (const Case& c : kCases) {
    ::testing::RegisterTest("result_variants", c.name, nullptr, nullptr, __FILE__, c.line,
                            [body = c.body]() -> ::testing::Test* { return new CaseTest(body); });
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
