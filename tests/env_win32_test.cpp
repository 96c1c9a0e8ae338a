// The Windows side of environment variables and names: UTF-16 values that are not Unicode
// (an unpaired surrogate), empty values that are still present, names converted with
// U+FFFD for showing and exactly for reaching the entry again, backslash-joined paths, and
// the home taken from LOCALAPPDATA or USERPROFILE.
#include <gtest/gtest.h>

#include <string>

#include "common/fatal.hpp"
#include "common/merlery.hpp"
#include "merl/list.hpp"
#include "merl/stop.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/temp_home.hpp"

namespace merl {
namespace {

using testing::TempDir;
using testing::TempHome;

// "odd" and U+DCFF alone, in generalized UTF-8: a name that is not Unicode.
const std::string kOddKey = "odd\xED\xB3\xBF";
// The shown form of kOddKey, with the unpaired surrogate replaced by U+FFFD, as file_name_text and
// the listings report it.
const std::string kOddShown = "odd\xEF\xBF\xBD";

TEST(ReadEnv, AbsentEmptyNotUnicodeAndPresent) {
  testing::unset_env("MERL_TEST_VAR");
  EXPECT_EQ(read_env("MERL_TEST_VAR").kind, EnvVar::Kind::Absent);

  // An empty value still counts as Present, yet usable() rejects it, so callers can tell "set but
  // empty" from "unset".
  testing::set_env("MERL_TEST_VAR", "");
  EXPECT_EQ(read_env("MERL_TEST_VAR").kind, EnvVar::Kind::Present);
  EXPECT_FALSE(read_env("MERL_TEST_VAR").usable());

  testing::set_env("MERL_TEST_VAR", "a\xff");  // becomes an unpaired surrogate
  EXPECT_EQ(read_env("MERL_TEST_VAR").kind, EnvVar::Kind::NotUnicode);

  // Non-ASCII UTF-8 and over 300 characters: the value must come back byte for byte.
  const std::string text = "\xc3\xa9t\xc3\xa9 \xf0\x9f\x90\xa6 " + std::string(300, 'x');
  testing::set_env("MERL_TEST_VAR", text);
  const EnvVar read = read_env("MERL_TEST_VAR");
  EXPECT_EQ(read.kind, EnvVar::Kind::Present);
  EXPECT_EQ(read.value, text);
  // Unset again so that later tests start without the variable.
  testing::unset_env("MERL_TEST_VAR");
}

TEST(Names, ConvertedFromUtf16ForShowingAndExactlyAsKeys) {
  TempDir dir;
  // text_path keeps the lone surrogate, so the native wide name is exactly what the next line
  // checks.
  const fs::path odd = dir.path() / text_path(kOddKey);
  ASSERT_EQ(odd.filename().native(), std::wstring(L"odd\xDCFF"));
  EXPECT_EQ(file_name_text(odd), kOddShown);
  // file_name_text loses the surrogate for showing; file_name_key keeps it, so the following line
  // rebuilds the very same entry name.
  EXPECT_EQ(file_name_key(odd), kOddKey);
  EXPECT_EQ(text_path(file_name_key(odd)), odd.filename());
  EXPECT_EQ(path_text(text_path("a") / text_path("b\xc3\xa9")), "a\\b\xc3\xa9");
  EXPECT_EQ(user_data_directory(), std::nullopt);
}

TEST(Names, PerchWhoseNameIsNotUnicodeIsListedAndStoppedWithReplacementCharacters) {
  TempHome home;
  const fs::path odd = home.merlery() / text_path(kOddKey);
  std::error_code ec;
  // The error_code overload lets a refused name lead to a skip instead of an exception.
  fs::create_directories(odd, ec);
  // NTFS keeps such names; Wine's file systems cannot.
  if (ec) GTEST_SKIP() << "this file system refuses names that are not Unicode";
  // With a "ready" file, list counts the perch as online.
  testing::write_text(odd / "ready", "");
  testing::write_text(odd / "info.json", R"({"merl_id":"m","started":"t","mode":"m","pid":"none",)"
                                         R"("session_id":"s","state":"listener"})");

  const ListOutcome listed = list(false, false, false);
  ASSERT_EQ(listed.online.size(), 1u);
  EXPECT_EQ(listed.online[0].id, kOddShown);

  // Stop removes "ready" but keeps info.json, which shows it reached the real directory even
  // though it reports only the lossy name.
  const auto stopped = stop(std::nullopt, true);
  ASSERT_TRUE(stopped.has_value());
  ASSERT_EQ(stopped->stopped.size(), 1u);
  EXPECT_EQ(stopped->stopped[0], kOddShown);
  EXPECT_TRUE(path_exists(odd / "info.json"));
  EXPECT_FALSE(path_exists(odd / "ready"));
}

TEST(WindowsHome, LocalAppDataThenUserProfileWithBackslashes) {
  TempDir dir;
  const std::string base = path_text(dir.path());
  // Without ZUND_HOME, zund_home falls back to the default, and creates it under LOCALAPPDATA.
  testing::unset_env("ZUND_HOME");
  testing::set_env("LOCALAPPDATA", base + "\\local");
  testing::set_env("USERPROFILE", base + "\\profile");
  EXPECT_EQ(path_text(zund_home()), base + "\\local\\zund");
  EXPECT_TRUE(path_is_directory(dir.path() / "local" / "zund"));

  // An empty LOCALAPPDATA is passed over for USERPROFILE.
  testing::set_env("LOCALAPPDATA", "");
  EXPECT_EQ(path_text(default_zund_home()), base + "\\profile\\AppData\\Local\\zund");
  testing::set_env("USERPROFILE", "");
  // An empty USERPROFILE is still taken, leaving a relative path.
  EXPECT_EQ(path_text(default_zund_home()), "AppData\\Local\\zund");

  // Only with USERPROFILE absent and LOCALAPPDATA empty is there no home: a FatalError.
  testing::unset_env("USERPROFILE");
  try {
    default_zund_home();
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not "
                 "found");
  }
}

TEST(ProgramArguments, TheCommandLineAsUtf8) {
  // The argv given is ignored; program_arguments reads the process's own command line, so args[0]
  // names the test executable.
  char name[] = "ignored";
  char* argv[] = {name, nullptr};
  const std::vector<std::string> args = program_arguments(1, argv);
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args[0].ends_with("env_win32_test.exe")) << args[0];
}

}  // namespace
}  // namespace merl
