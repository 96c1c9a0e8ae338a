// The file layer against what another program may leave where a file is expected: links
// (to outside, dangling, to a device), FIFOs, directories and files too large to read.
#include "platform/files.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "support/windows_skip.hpp"

namespace merl {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(Files, ReadsRegularFilesOnlyAndNeverBlocks) {
  TempDir dir;
  write_text(dir.path() / "plain", "content");
  write_text(dir.path() / "five", "12345");
  EXPECT_EQ(read_file(dir.path() / "plain"), "content");
  EXPECT_EQ(read_file(dir.path() / "five", 5), "12345");
  EXPECT_EQ(read_file(dir.path() / "five", 4).error(), std::errc::file_too_large);
  EXPECT_EQ(read_file(dir.path()).error(), std::errc::is_a_directory);
  EXPECT_EQ(read_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(file_kind(dir.path() / "plain"), FileKind::Regular);
  EXPECT_EQ(file_kind(dir.path() / "missing"), FileKind::Missing);
  EXPECT_TRUE(modification_time(dir.path() / "plain"));

#ifndef _WIN32
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_symlink(dir.path() / "plain", dir.path() / "link");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  const struct {
    const char* name;
    FileKind kind;
    std::errc error;
  } cases[] = {
      {"fifo", FileKind::Other, std::errc::invalid_argument},
      {"zero", FileKind::Other, std::errc::invalid_argument},
      {"dangling", FileKind::Missing, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_kind(dir.path() / c.name), c.kind);
    const auto read = read_file(dir.path() / c.name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
    EXPECT_FALSE(read_text_file(dir.path() / c.name));
  }
  // A link to a regular file is read through.
  EXPECT_EQ(read_file(dir.path() / "link"), "content");
  EXPECT_EQ(entry_kind(dir.path() / "link"), FileKind::Link);
#endif
}

#ifndef _WIN32
// Whatever stands at the written path, a write either replaces a regular file's content or
// fails, and never changes what a link points to.
TEST(Files, WritesNeverFollowALinkAndWriteRegularFilesOnly) {
  TempDir dir;
  TempDir outside;
  const fs::path target = outside.path() / "target";
  write_text(target, "outside");
  fs::create_symlink(target, dir.path() / "link");
  fs::create_symlink(outside.path() / "created", dir.path() / "dangling");
  fs::create_directory(dir.path() / "directory");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  for (const char* name : {"link", "dangling", "directory", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(write_file(dir.path() / name, "new"));
    EXPECT_FALSE(write_file_atomic(dir.path() / name, "new"));
    EXPECT_FALSE(create_new_file(dir.path() / name));
  }
  EXPECT_EQ(write_file(dir.path() / "link", "x").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_file(target), "outside");
  EXPECT_FALSE(fs::exists(outside.path() / "created"));
  EXPECT_EQ(fs::symlink_status(dir.path() / "fifo").type(), fs::file_type::fifo);
  // The failed atomic writes left no temporary file behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "directory", "fifo", "link"}));

  // Removing a link removes the link alone.
  EXPECT_TRUE(remove_file(dir.path() / "link"));
  EXPECT_EQ(read_file(target), "outside");
  EXPECT_EQ(remove_file(dir.path() / "directory").error(), std::errc::is_a_directory);
}

TEST(Files, WritesReplaceRegularFiles) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  write_text(file, "a longer old content");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  EXPECT_TRUE(write_file(file, "short"));
  EXPECT_EQ(read_file(file), "short");
  EXPECT_TRUE(write_file_atomic(file, "atomic"));
  EXPECT_EQ(read_file(file), "atomic");
  // The replaced file keeps its mode.
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0640));
  EXPECT_TRUE(write_file_atomic(dir.path() / "new", "fresh"));
  EXPECT_EQ(read_file(dir.path() / "new"), "fresh");
  EXPECT_EQ(create_new_file(file).error(), std::errc::file_exists);
}

// Whatever the umask, what the layer creates is private; what exists keeps its mode.
TEST(Files, CreatesPrivateFilesAndDirectories) {
  TempDir dir;
  const mode_t old_umask = ::umask(0);
  const fs::path nested = dir.path() / "a" / "b";
  EXPECT_TRUE(make_directories(nested));
  EXPECT_TRUE(write_file(nested / "written", "x"));
  EXPECT_TRUE(write_file_atomic(nested / "atomic", "x"));
  EXPECT_TRUE(create_new_file(nested / "created"));
  ::umask(old_umask);
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions(); };
  EXPECT_EQ(mode(dir.path() / "a"), static_cast<fs::perms>(0700));
  EXPECT_EQ(mode(nested), static_cast<fs::perms>(0700));
  for (const char* name : {"written", "atomic", "created"}) {
    EXPECT_EQ(mode(nested / name), static_cast<fs::perms>(0600)) << name;
  }

  fs::permissions(nested, static_cast<fs::perms>(0755));
  EXPECT_TRUE(make_directories(nested));
  EXPECT_EQ(mode(nested), static_cast<fs::perms>(0755));
  write_text(dir.path() / "plain", "");
  EXPECT_EQ(make_directories(dir.path() / "plain").error(), std::errc::not_a_directory);
  EXPECT_FALSE(make_directories(dir.path() / "plain" / "below"));
}

TEST(Files, RemovalsStayInsideTheDirectoryTheyAreGiven) {
  TempDir dir;
  TempDir outside;
  write_text(outside.path() / "a.msg", "outside");
  fs::create_directory(outside.path() / "kept");

  // Entries picked by name; a directory among them stays.
  const fs::path inbox = dir.path() / "inbox";
  write_text(inbox / "a.msg", "");
  write_text(inbox / "b.txt", "");
  fs::create_directory(inbox / "d.msg");
  fs::create_symlink(outside.path() / "a.msg", inbox / "l.msg");
  const auto pick_msg = [](const fs::path& name) { return name.extension() == ".msg"; };
  EXPECT_EQ(remove_entries(inbox, pick_msg), 2u);
  EXPECT_FALSE(fs::exists(inbox / "a.msg"));
  EXPECT_FALSE(fs::is_symlink(inbox / "l.msg"));
  EXPECT_TRUE(fs::exists(inbox / "b.txt"));
  EXPECT_TRUE(fs::is_directory(inbox / "d.msg"));

  // A directory that is a link is left alone, with its target.
  fs::create_directory_symlink(outside.path(), dir.path() / "linked");
  EXPECT_EQ(remove_entries(dir.path() / "linked", pick_msg), 0u);
  EXPECT_EQ(read_file(outside.path() / "a.msg"), "outside");

  // A tree loses its links, never what they point to; a link given as the tree goes alone.
  const fs::path tree = dir.path() / "tree";
  write_text(tree / "deep" / "file", "");
  fs::create_directory_symlink(outside.path(), tree / "deep" / "out");
  fs::create_symlink(outside.path() / "a.msg", tree / "file-link");
  remove_tree(dir.path() / "linked");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "linked")));
  remove_tree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_file(outside.path() / "a.msg"), "outside");
  EXPECT_TRUE(fs::is_directory(outside.path() / "kept"));
}
#endif

}  // namespace
}  // namespace merl
