/*
 * Tests ExtractZip by building archives in memory with MakeZip and reading them through
 * BytesReaderAt into a fresh dest below a temporary directory. Tree lists everything written, so
 * each test checks both dest and the directories above it. The cases cover nested files, skipped
 * __MACOSX entries, names that climb out, link entries, paths already taken, execute bits, the
 * size budget, and input that is not an archive.
 */
#include "updater/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/child_process.h"
#include "testing/zip_archives.h"

namespace orvella::updater {
namespace {

namespace fs = std::filesystem;
using orvella::s3::testing::ReadFile;
using testing::MakeZip;
using testing::ZipEntry;

// Every path below root, relative, in order.
std::vector<std::string> Tree(const fs::path& root) {
  // The sort makes the comparison independent of the iteration order of the directory iterator.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class ExtractZipTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dest_); }
  Result<std::string> Extract(const std::vector<ZipEntry>& entries, ExtractOptions o = {}) {
    auto zip = MakeZip(entries);
    EXPECT_TRUE(zip) << zip.error().text;
    // Kept in a member, so the bytes the reader views stay alive through the extraction.
    archive_ = *zip;
    BytesReaderAt reader(archive_);
    return ExtractZip(reader, static_cast<int64_t>(archive_.size()), dest_.string(), o);
  }
  s3::testing::TempDir tmp_;
  // Two levels below tmp_, so an entry that escapes by one or two steps still shows in
  // Tree(tmp_.path()).
  fs::path dest_ = tmp_.path() / "out" / "dest";
  Bytes archive_;
};

TEST_F(ExtractZipTest, UnpacksDirectoriesAndFilesAndReturnsTheFirstName) {
  auto first = Extract({{"top/", ""}, {"top/a.txt", "alpha"}, {"top/deep/er/b.txt", "beta"}});
  ASSERT_TRUE(first) << first.error().text;
  // The returned name is the first entry's name as stored, trailing slash included.
  EXPECT_EQ(*first, "top/");
  EXPECT_EQ(ReadFile(dest_ / "top" / "a.txt"), "alpha");
  EXPECT_EQ(ReadFile(dest_ / "top" / "deep" / "er" / "b.txt"), "beta");
}

TEST_F(ExtractZipTest, SkipsMacOSXEntriesButStillNamesThemFirst) {
  auto first = Extract(
      {{"__MACOSX/._top", "resource fork"}, {"top/a.txt", "alpha"}, {"__MACOSX/top/._a.txt", "x"}});
  ASSERT_TRUE(first) << first.error().text;
  // The first entry is skipped yet still returned, and neither __MACOSX entry reaches the disk.
  EXPECT_EQ(*first, "__MACOSX/._top");
  EXPECT_EQ(Tree(dest_), (std::vector<std::string>{"top", "top/a.txt"}));
}

TEST_F(ExtractZipTest, EscapingEntriesRefuseTheArchiveAndWriteNothing) {
  struct Case {
    const char* what;
    ZipEntry entry;
  } cases[] = {
      {"parent", {"../evil.txt", "x"}},
      {"climbing", {"top/../../evil.txt", "x"}},
      {"absolute", {"/tmp/orvella-evil.txt", "x"}},
      {"windows", {"..\\evil.txt", "x"}},
      {"drive", {"C:evil.txt", "x"}},
      {"link, where links refuse the archive", {"top/link", "/etc/passwd", 0777, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    // The bad entry sits between two good ones. Since every name is checked first, not even
    // top/a.txt may appear.
    auto first = Extract({{"top/a.txt", "alpha"}, c.entry, {"top/b.txt", "beta"}});
    EXPECT_FALSE(first);
    EXPECT_TRUE(Tree(dest_).empty());
    // Nothing is written above dest either, since out and out/dest are all that exist.
    EXPECT_EQ(Tree(tmp_.path()), (std::vector<std::string>{"out", "out/dest"}));
    EXPECT_FALSE(fs::exists("/tmp/orvella-evil.txt"));
  }
}

// A repository's archive holds its links as link entries. Each becomes a
// plain file holding the target's text, wherever the target points, and is
// never followed by a later entry.
TEST_F(ExtractZipTest, LinkEntriesBecomeFilesHoldingTheirTarget) {
  ExtractOptions files;
  files.links_as_files = true;
  auto first = Extract({{"top/", ""},
                        {"top/up", "../../etc/passwd", 0777, true},
                        {"top/abs", "/etc/passwd", 0777, true},
                        {"top/here", "a.txt", 0777, true},
                        {"top/a.txt", "alpha"}},
                       files);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, "top/");
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {"up", "../../etc/passwd"}, {"abs", "/etc/passwd"}, {"here", "a.txt"}}) {
    SCOPED_TRACE(name);
    fs::path path = dest_ / "top" / name;
    // symlink_status looks at the path itself, so a link that was made would fail this check.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(ReadFile(path), target);
    // Link entries carry 0777, yet the file gets no owner execute bit.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
  EXPECT_EQ(Tree(tmp_.path()),
            (std::vector<std::string>{"out", "out/dest", "out/dest/top", "out/dest/top/a.txt",
                                      "out/dest/top/abs", "out/dest/top/here", "out/dest/top/up"}));

  // A later entry under a link's name finds a file, not a way out.
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  // The second entry needs top/out as a directory, but it is now a file, so the archive fails
  // there. Only top/out from the first entry remains.
  EXPECT_FALSE(Extract({{"top/out", "../../..", 0777, true}, {"top/out/evil.txt", "x"}}, files));
  EXPECT_EQ(Tree(tmp_.path()),
            (std::vector<std::string>{"out", "out/dest", "out/dest/top", "out/dest/top/out"}));
  EXPECT_EQ(ReadFile(dest_ / "top" / "out"), "../../..");
}

// Whatever lies at an entry's path already is replaced, not written
// through: a link there leaves its target as it was.
TEST_F(ExtractZipTest, AnEntryNeverWritesThroughWhatIsAtItsPath) {
  const fs::path outside = tmp_.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_directories(dest_ / "top");
  // A link at a.txt points outside dest. CreateFresh must unlink it, not write "alpha" into
  // outside.txt.
  fs::create_symlink(outside, dest_ / "top" / "a.txt");
  // A longer old text shows the file is replaced: an in-place overwrite would leave a tail after
  // "beta".
  std::ofstream(dest_ / "top" / "b.txt") << "an older and longer text";
  auto first = Extract({{"top/a.txt", "alpha"}, {"top/b.txt", "beta"}});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(ReadFile(outside), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ / "top" / "a.txt")));
  EXPECT_EQ(ReadFile(dest_ / "top" / "a.txt"), "alpha");
  EXPECT_EQ(ReadFile(dest_ / "top" / "b.txt"), "beta");
}

TEST_F(ExtractZipTest, DotsThatStayInsideAreFine) {
  // "./b.txt" lands directly in dest.
  auto first = Extract({{"top/x/../a.txt", "alpha"}, {"./b.txt", "beta"}});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(ReadFile(dest_ / "top" / "a.txt"), "alpha");
  EXPECT_EQ(ReadFile(dest_ / "b.txt"), "beta");
}

TEST_F(ExtractZipTest, ExecutableBitsOnlyWhenAsked) {
  std::vector<ZipEntry> entries = {{"app/run", "#!/bin/sh\n", 0755}, {"app/data", "d", 0644}};
  // Without keep_executable even a 0755 entry gets no owner execute bit.
  ASSERT_TRUE(Extract(entries));
  EXPECT_EQ(fs::status(dest_ / "app" / "run").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  fs::remove_all(dest_);
  ExtractOptions keep;
  keep.keep_executable = true;
  ASSERT_TRUE(Extract(entries, keep));
  EXPECT_NE(fs::status(dest_ / "app" / "run").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_EQ(fs::status(dest_ / "app" / "data").permissions() & fs::perms::owner_exec,
            fs::perms::none);
}

TEST_F(ExtractZipTest, WhatTheEntriesUnpackToIsBounded) {
  ExtractOptions small;
  // 100 KiB is 102400 bytes. One 60 KiB entry (61440 bytes) fits, but two need 122880, which
  // crosses the limit in the second entry.
  small.max_bytes = 100 * 1024;
  const Bytes half(60 * 1024, 'z');
  EXPECT_TRUE(Extract({{"a", half}}, small));
  auto first = Extract({{"a", half}, {"b", half}}, small);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().text.find("more than 102400 bytes"), std::string::npos)
      << first.error().text;
}

TEST_F(ExtractZipTest, NotAnArchive) {
  // An error page instead of an archive fails when the archive is opened, before any entry is
  // read.
  Bytes junk = "<html>404: Not Found</html>";
  BytesReaderAt reader(junk);
  auto first = ExtractZip(reader, static_cast<int64_t>(junk.size()), dest_.string());
  EXPECT_FALSE(first);
  EXPECT_TRUE(Tree(dest_).empty());
}

}  // namespace
}  // namespace orvella::updater
