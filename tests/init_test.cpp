// `merl init` through the real front end: which directories it creates from each starting
// state of a home, that it touches nothing else and changes no mode, what it reports about
// a home that other accounts can use (and that the fix it prints works), and how it fails.
#ifndef _WIN32

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/merl_cli.hpp"
#include "support/temp_home.hpp"

namespace merl::testing {
namespace {

using nlohmann::json;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> under(const fs::path& home, const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  for (const auto& name : names)
    paths.push_back(name.empty() ? home.string() : (home / name).string());
  return paths;
}

struct LayoutCase {
  const char* name;
  void (*prepare)(const fs::path& home);  // the home does not exist before this runs
  std::vector<std::string> created;       // relative to the home; "" is the home itself
};

const LayoutCase kLayoutCases[] = {
    {"fresh_home_with_missing_parents",
     [](const fs::path&) {},
     {"", "merlery", "veyras", "veyras/tracked", "pulses", "status", "logs_latest"}},
    {"partial_home_keeps_what_it_holds",
     [](const fs::path& home) {
       write_text(home / "merlery" / "bob" / "info.json", R"({"merl_id":"bob"})");
       write_text(home / "merlery" / ".registry", "not a database");
       fs::create_directories(home / "veyras");
       write_text(home / "pulses", "a plain file counts as present");
       fs::create_directories(home / "elsewhere");
     },
     {"veyras/tracked", "status", "logs_latest"}},
    {"complete_home", [](const fs::path& home) { make_layout(home); }, {}},
};

class InitLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(InitLayout, CreatesWhatIsMissingAndNothingElse) {
  const TempDir dir;
  const fs::path home = dir.path() / "a" / "b" / "home";
  GetParam().prepare(home);
  const auto before = fs::exists(home) ? snapshot(home) : std::map<std::string, std::string>{};
  set_env("ZUND_HOME", home.string());

  const MerlRun first = run_merl({"init"});
  ASSERT_TRUE(answered(first));
  EXPECT_EQ(first.json()["home"], home.string());
  EXPECT_EQ(first.json()["created"], json(under(home, GetParam().created)));
  EXPECT_EQ(lost_or_changed(before, snapshot(home)), "");
  // What init makes is the owner's alone, so a home it made has nothing to report.
  // The outcome lives in a variable: a range over a member of a temporary would dangle.
  const json outcome = first.json();
  for (const auto& made : outcome["created"]) {
    EXPECT_EQ(mode_of(made.get<std::string>()), 0700u) << made;
  }
  if (!GetParam().created.empty() && GetParam().created.front().empty()) {
    EXPECT_EQ(first.json()["exposed"], json::array());
  }

  // Idempotent: a second run creates nothing, and the layout check now passes.
  const MerlRun second = run_merl({"init"});
  ASSERT_TRUE(answered(second));
  EXPECT_EQ(second.json()["created"], json::array());
  const MerlRun doctor = run_merl({"doctor"});
  ASSERT_TRUE(answered(doctor));
  EXPECT_EQ(doctor.json()["checks"][0]["name"], "zund layout");
  EXPECT_EQ(doctor.json()["checks"][0]["status"], "pass");
}

INSTANTIATE_TEST_SUITE_P(Cases, InitLayout, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Init, ReportsAHomeThatOthersCanUseWithAFixThatWorksAndChangesNoMode) {
  const TempDir dir;
  // A quote and a blank in the path: the printed command must still name it.
  const fs::path home = dir.path() / "it's home";
  fs::create_directories(home / "merlery");
  fs::permissions(home, fs::perms(0755));
  fs::permissions(home / "merlery", fs::perms(0777));
  set_env("ZUND_HOME", home.string());

  const MerlRun run = run_merl({"init"});
  ASSERT_TRUE(answered(run));
  const json exposed = run.json()["exposed"];
  ASSERT_EQ(exposed.size(), 2u) << run.out;
  EXPECT_EQ(exposed[0]["path"], home.string());
  EXPECT_EQ(exposed[0]["access"], "read");
  EXPECT_EQ(exposed[1]["path"], (home / "merlery").string());
  EXPECT_EQ(exposed[1]["access"], "read and write");
  EXPECT_EQ(mode_of(home), 0755u);
  EXPECT_EQ(mode_of(home / "merlery"), 0777u);

  const MerlRun text = run_merl({"init", "--format", "text"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("other accounts can read and write " + (home / "merlery").string()),
            std::string::npos)
      << text.out;

  // The printed commands, run by a shell, make both private; then init reports nothing.
  for (const auto& entry : exposed) {
    const MerlRun fix = run_program("/bin/sh", {"-c", entry["fix"].get<std::string>()});
    ASSERT_EQ(fix.exit_code, 0) << entry["fix"] << fix.err;
  }
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "merlery"), 0700u);
  const MerlRun after = run_merl({"init"});
  ASSERT_TRUE(answered(after));
  EXPECT_EQ(after.json()["exposed"], json::array());
}

TEST(Init, ADirectoryThatCannotBeMadeIsAFailureWithNoOutcome) {
  const TempDir dir;
  struct Case {
    const char* name;
    fs::path home;
    void (*prepare)(const fs::path& home);
    const char* message;
  };
  const Case cases[] = {
      {"home under a plain file", dir.path() / "file" / "home",
       [](const fs::path& home) { write_text(home.parent_path(), "x"); },
       "Failed to create ZUND_HOME directory: "},
      {"dangling link in the place of pulses", dir.path() / "home",
       [](const fs::path& home) {
         fs::create_directories(home);
         fs::create_symlink(home / "nowhere", home / "pulses");
       },
       "Failed to create pulses directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(c.home);
    set_env("ZUND_HOME", c.home.string());
    const MerlRun run = run_merl({"init"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
  }
}

}  // namespace
}  // namespace merl::testing

#endif  // _WIN32
