/*
 * Tests how the zund home is chosen from environment variables and which directories below it get
 * created, using the HomeEnv fixture. HomeEnv clears the five deciding variables before each test
 * and restores them afterwards. Each test sets only the variables it needs, calls the path
 * functions, and checks both the returned path and what now exists on disk. fatal_text turns a
 * thrown FatalError into its message so failure texts can be compared. The PerchId and PerchFiles
 * tests need no fixture: their perch files and session cache lie under the TempHome's merlery
 * directory.
 */
#include "common/merlery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/fatal.hpp"
#include "platform/files.hpp"
#include "support/temp_home.hpp"
#include "support/windows_skip.hpp"

namespace merl {
namespace {

using testing::TempDir;
using testing::TempHome;
using testing::write_text;

// Sets the variables that decide the home for one test and restores them afterwards.
class HomeEnv : public ::testing::Test {
 protected:
  // Every variable any of these tests reads. Unsetting all of them in SetUp means a test sees only
  // what it sets, so a value left in the shell cannot change which branch of the home rule is
  // taken.
  static constexpr const char* kNames[] = {"ZUND_HOME", "LOCALAPPDATA", "USERPROFILE",
                                           "XDG_DATA_HOME", "HOME"};
  // Saves each variable that is set before clearing it. An unset variable gets no entry in saved_,
  // which is how TearDown tells the two cases apart.
  void SetUp() override {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      testing::unset_env(name);
    }
  }
  // Puts back the saved value, or unsets a variable that was absent at the start, so a value a
  // test set is never carried into the next test.
  void TearDown() override {
    for (const char* name : kNames) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        testing::set_env(name, it->second);
      } else {
        testing::unset_env(name);
      }
    }
  }
  void set(const char* name, const std::string& value) { testing::set_env(name, value); }

  // Scratch directory under which each test builds its homes; gtest builds a fresh fixture for
  // every test.
  TempDir tmp_;
  // Values from before the test, keyed by variable name; only variables that were set appear here.
  std::map<std::string, std::string> saved_;
};

// Runs call and returns the message of a FatalError it throws, or an empty string when it returns
// normally. Any other exception passes through to the test.
std::string fatal_text(auto&& call) {
  try {
    call();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "";
}

// ZUND_HOME wins over LOCALAPPDATA: the value is returned exactly as given, its missing parents a
// and b are created, and the LOCALAPPDATA directory is never made.
TEST_F(HomeEnv, ZundHomeIsTakenExactlyAndCreatedWithParents) {
  const fs::path home = tmp_.path() / "a" / "b" / "home";
  set("ZUND_HOME", home.string());
  set("LOCALAPPDATA", (tmp_.path() / "local").string());
  EXPECT_EQ(zund_home(), home);
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_FALSE(fs::exists(tmp_.path() / "local"));
}

// A name that is not UTF-8 is still the home the user named; the default is never used.
TEST_F(HomeEnv, ZundHomeThatIsNotUtf8IsTakenByteForByte) {
  MERL_SKIP_ON_WINDOWS("POSIX only: a file name of bytes that are not UTF-8");
  const fs::path home = tmp_.path() / "home\xff\xfe";
  set("ZUND_HOME", home.string());
  set("LOCALAPPDATA", (tmp_.path() / "local").string());
  set("HOME", tmp_.path().string());
  EXPECT_EQ(merlery_dir(), home / "merlery");
  EXPECT_TRUE(fs::is_directory(home / "merlery"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "local"));
  EXPECT_FALSE(fs::exists(tmp_.path() / ".local"));
}

// Empty variables count as unset. With ZUND_HOME empty, LOCALAPPDATA gives local/zund; with that
// empty too, USERPROFILE gives profile/AppData/Local/zund; with both gone, default_zund_home
// yields the relative AppData/Local/zund.
TEST_F(HomeEnv, DefaultHomeOrder) {
  const fs::path t = tmp_.path();
  set("ZUND_HOME", "");
  set("USERPROFILE", (t / "profile").string());
  set("LOCALAPPDATA", (t / "local").string());
  EXPECT_EQ(zund_home(), t / "local" / "zund");

  set("LOCALAPPDATA", "");
  EXPECT_EQ(zund_home(), t / "profile" / "AppData" / "Local" / "zund");
  EXPECT_TRUE(fs::is_directory(t / "profile" / "AppData" / "Local" / "zund"));

  testing::unset_env("LOCALAPPDATA");
  set("USERPROFILE", "");
  EXPECT_EQ(default_zund_home(), fs::path("AppData") / "Local" / "zund");
}

// When both Windows variables are unset, an absolute XDG_DATA_HOME gives xdg/zund, while a
// relative or empty one is passed over for HOME/.local/share/zund.
TEST_F(HomeEnv, LinuxFallbacksAfterTheWindowsVariables) {
  MERL_SKIP_ON_WINDOWS("POSIX only: on Windows the two variables are the whole rule");
  const fs::path t = tmp_.path();
  set("HOME", (t / "h").string());
  set("XDG_DATA_HOME", (t / "xdg").string());
  EXPECT_EQ(default_zund_home(), t / "xdg" / "zund");
  set("XDG_DATA_HOME", "relative/dir");
  EXPECT_EQ(default_zund_home(), t / "h" / ".local" / "share" / "zund");
  set("XDG_DATA_HOME", "");
  EXPECT_EQ(zund_home(), t / "h" / ".local" / "share" / "zund");
  EXPECT_TRUE(fs::is_directory(t / "h" / ".local" / "share" / "zund"));
}

// With HOME empty and the Windows variables unset, nothing yields a home. The message names the
// Windows variables, and a USERPROFILE that is not valid Unicode gives a different reason after
// the same prefix.
TEST_F(HomeEnv, NothingServesIsFatal) {
  set("HOME", "");
  EXPECT_EQ(fatal_text([] { merlery_dir(); }),
            "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
  set("USERPROFILE", "\xff");
  EXPECT_EQ(fatal_text([] { zund_home(); }),
            "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable was not "
            "valid unicode");
}

// Asking for a path creates its parents but not the leaf: perch_dir makes merlery but not agent1,
// seed_dir makes veyras/tracked but not seed, and status_dir makes only status, not pulses.
TEST_F(HomeEnv, DirectoriesAreCreatedOnDemandOnly) {
  const fs::path home = tmp_.path() / "home";
  set("ZUND_HOME", home.string());
  EXPECT_EQ(perch_dir("agent1"), home / "merlery" / "agent1");
  EXPECT_TRUE(fs::is_directory(home / "merlery"));
  EXPECT_FALSE(fs::exists(home / "merlery" / "agent1"));
  EXPECT_EQ(seed_dir(), home / "veyras" / "tracked" / "seed");
  EXPECT_TRUE(fs::is_directory(home / "veyras" / "tracked"));
  EXPECT_FALSE(fs::exists(seed_dir()));
  EXPECT_EQ(status_dir(), home / "status");
  EXPECT_TRUE(fs::is_directory(home / "status"));
  EXPECT_FALSE(fs::exists(home / "pulses"));
  EXPECT_EQ(merlery_dir(), home / "merlery");  // a second call changes nothing
}

// create_home_layout returns only the directories it made, in the order of expected. status,
// already made by the status_dir call, is left out, and a second call returns an empty list.
TEST_F(HomeEnv, HomeLayoutIsCreatedOnceWithEachDirectoryReported) {
  const fs::path home = tmp_.path() / "home";
  set("ZUND_HOME", home.string());
  status_dir();  // already there: not reported
  const std::vector<fs::path> expected = {home / "merlery", home / "veyras",
                                          home / "veyras" / "tracked", home / "pulses",
                                          home / "logs_latest"};
  EXPECT_EQ(create_home_layout(), expected);
  for (const std::string_view relative : kHomeLayout) {
    EXPECT_TRUE(fs::is_directory(home_layout_path(home, relative))) << relative;
  }
  EXPECT_EQ(create_home_layout(), std::vector<fs::path>{});
}

// A regular file standing where a parent directory must go makes creation fail. Each level reports
// its own message prefix: ZUND_HOME for a named home, zund home for a default one, and one per
// subdirectory.
TEST_F(HomeEnv, DirectoryThatCannotBeCreatedIsFatal) {
  const fs::path blocker = tmp_.path() / "file";
  write_text(blocker, "x");
  set("ZUND_HOME", (blocker / "home").string());
  EXPECT_TRUE(
      fatal_text([] { zund_home(); }).starts_with("Failed to create ZUND_HOME directory: "));

  set("ZUND_HOME", "");
  set("LOCALAPPDATA", blocker.string());
  EXPECT_TRUE(
      fatal_text([] { zund_home(); }).starts_with("Failed to create zund home directory: "));

  MERL_SKIP_ON_WINDOWS("making symbolic links needs a privilege on Windows");
  const fs::path home = tmp_.path() / "home";
  set("ZUND_HOME", home.string());
  fs::create_directories(home);
  // Each case pairs the entry blocked by a link, the call that must create it, and the prefix its
  // FatalError message starts with.
  const struct {
    const char* entry;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"merlery", [] { merlery_dir(); }, "Failed to create merlery directory: "},
      {"veyras", [] { seed_dir(); }, "Failed to create veyra directory: "},
      {"status", [] { status_dir(); }, "Failed to create status directory: "},
  };
  for (const auto& c : cases) {
    // A dangling link stands there: nothing readable exists, and creation fails.
    fs::create_symlink(tmp_.path() / "missing" / "x", home / c.entry);
    EXPECT_TRUE(fatal_text(c.call).starts_with(c.message)) << c.entry;
  }
}

// A ZUND_HOME naming an existing regular file is returned as it is, with no FatalError, unlike a
// file standing above the home in its path.
TEST_F(HomeEnv, PlainFileAsHomeIsReturnedWithoutComplaint) {
  const fs::path file = tmp_.path() / "plain";
  write_text(file, "");
  set("ZUND_HOME", file.string());
  EXPECT_EQ(zund_home(), file);
}

// A usable id is one plain path component. Empty and dot names, either slash, a single letter
// followed by a colon, and an embedded NUL are refused. Three dots, a colon after a digit or after
// two letters, and spaces pass.
TEST(PerchId, UsableIdsAreSingleDirectoryNames) {
  for (const char* good :
       {"agent1", "a", "...", "a.b", "1:", "ab:", "name with space", "\xc3\xa9"}) {
    EXPECT_TRUE(is_usable_perch_id(good)) << good;
  }
  for (const char* bad :
       {"", ".", "..", "a/b", "/abs", "a\\b", "C:", "x:", "c:x", "Z:\\x", "../x"}) {
    EXPECT_FALSE(is_usable_perch_id(bad)) << bad;
  }
  EXPECT_FALSE(is_usable_perch_id(std::string("a\0b", 3)));
}

// Only the four marker files and inbox files ending in lowercase .msg after a non-empty name are
// removed. b.MSG, a file named just .msg, other files and a directory named d.msg all stay.
TEST(PerchFiles, ClearMarkersRemovesMarkersAndInboxMsgFilesOnly) {
  TempHome home;
  const fs::path perch = home.make_perch("p");
  for (const char* f : {"ready", "poison", ".idle-ready", ".has-messages", "info.json", "keep"}) {
    write_text(perch / f, "x");
  }
  for (const char* f : {"a.msg", "b.MSG", "c.txt", ".msg"}) write_text(perch / "inbox" / f, "m");
  fs::create_directories(perch / "inbox" / "d.msg");

  clear_perch_markers(perch);
  for (const char* f : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) {
    EXPECT_FALSE(fs::exists(perch / f)) << f;
  }
  for (const char* f :
       {"info.json", "keep", "inbox/b.MSG", "inbox/c.txt", "inbox/.msg", "inbox/d.msg"}) {
    EXPECT_TRUE(fs::exists(perch / f)) << f;
  }

  const fs::path bare = home.make_perch("bare");
  // A perch with nothing to clear, and a perch that does not exist, are both left as they were,
  // without error.
  clear_perch_markers(bare);  // nothing there: nothing happens
  clear_perch_markers(home.merlery() / "missing");
  EXPECT_TRUE(fs::is_empty(bare));
  EXPECT_FALSE(fs::exists(home.merlery() / "missing"));
}

// mark_has_messages writes only into an existing perch: an unknown id creates nothing, and an
// existing marker is emptied.
TEST(PerchFiles, HasMessagesMarkerNeverCreatesThePerch) {
  TempHome home;
  mark_has_messages("ghost");
  EXPECT_FALSE(fs::exists(home.merlery() / "ghost"));

  const fs::path perch = home.make_perch("p");
  write_text(perch / ".has-messages", "old");
  mark_has_messages("p");
  EXPECT_EQ(read_file(perch / ".has-messages"), "");
  EXPECT_EQ(ready_path("p"), perch / "ready");
}

// Cache lines are session, tab, id. Only lines whose id matches exactly are dropped, so agent10
// survives; CRLF becomes LF and a final newline is added.
TEST(PerchFiles, SessionCacheDropsOnlyTheIdsLines) {
  TempHome home;
  const fs::path cache = session_cache_path();
  EXPECT_EQ(cache, home.merlery() / ".session-cache");

  write_text(cache, "s1\tagent1\ns2\tagent10\r\ns3\tagent1\nx");
  drop_session_cache_entries("agent1");
  EXPECT_EQ(read_file(cache), "s2\tagent10\nx\n");

  write_text(cache, "s1\tagent1\n");
  // Dropping the only line leaves an empty file rather than removing it.
  drop_session_cache_entries("agent1");
  EXPECT_EQ(read_file(cache), "");

  // A cache holding bytes that are not UTF-8 is left untouched, matching line included.
  const std::string not_utf8 = "s1\tagent1\n\xff\n";
  write_text(cache, not_utf8);
  drop_session_cache_entries("agent1");
  EXPECT_EQ(read_file(cache), not_utf8);

  remove_session_cache();
  EXPECT_FALSE(fs::exists(cache));
  remove_session_cache();  // missing: ignored
  // With no cache file present, dropping entries does not create one.
  drop_session_cache_entries("agent1");
  EXPECT_FALSE(fs::exists(cache));
}

}  // namespace
}  // namespace merl
