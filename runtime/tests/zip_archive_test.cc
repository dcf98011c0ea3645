/*
 * Checks how zip archives are read into memory, and how URLs are cleaned and given a MIME type.
 * The archive tests write a zip into a temporary directory, in some cases damage it, and read it
 * back as a map from lower-case name to data. Trouble shows as missing entries or an empty map,
 * not as an error.
 */
#include "runtime/zip_archive.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace deskhelp::runtime {
namespace {

using test::TempDir;
using test::WriteZip;

TEST(ZipArchiveTest, ReadsEntriesUnderLowerCaseNames) {
  TempDir dir;
  ASSERT_TRUE(WriteZip(dir / "ui.qz", {{"Index.HTML", "<p>hi</p>"},
                                       {"img/Logo.png", std::string("\x89PNG\0\1", 6)},
                                       {"empty.txt", ""},
                                       {"sub/", ""}}));
  auto entries = ReadZipArchive(dir / "ui.qz", "");
  // Checked before the lookups below, since operator[] would add a missing name and change the
  // size.
  ASSERT_EQ(entries.size(), 2u);  // the empty entry and the directory are skipped
  EXPECT_EQ(entries["index.html"], "<p>hi</p>");
  EXPECT_EQ(entries["img/logo.png"], std::string("\x89PNG\0\1", 6));
}

TEST(ZipArchiveTest, MissingOrDamagedArchivesGiveNothing) {
  TempDir dir;
  EXPECT_TRUE(ReadZipArchive(dir / "absent.qz", "").empty());
  test::WriteFile(dir / "garbage.qz", "this is not a zip file at all");
  EXPECT_TRUE(ReadZipArchive(dir / "garbage.qz", "").empty());
  // A real archive cut in half loses its central directory.
  ASSERT_TRUE(WriteZip(dir / "whole.qz", {{"index.html", std::string(5000, 'x')}}));
  std::string whole = test::ReadFile(dir / "whole.qz");
  test::WriteFile(dir / "cut.qz", whole.substr(0, whole.size() / 2));
  EXPECT_TRUE(ReadZipArchive(dir / "cut.qz", "").empty());
  EXPECT_TRUE(ReadZipArchive(dir.path(), "").empty());  // a directory
}

TEST(ZipArchiveTest, CorruptedEntryDataIsSkippedNotServed) {
  TempDir dir;
  std::string good(3000, 'g');
  std::string bad(3000, 'b');
  // Stored uncompressed, so the data of bad.html appears in the file as written and can be found
  // by its run of 'b'.
  ASSERT_TRUE(WriteZip(dir / "ui.qz", {{"good.html", good}, {"bad.html", bad}}, false));
  std::string bytes = test::ReadFile(dir / "ui.qz");
  // Flip bytes inside the stored data of bad.html: its checksum no longer
  // matches.
  size_t at = bytes.find(std::string(100, 'b'));
  ASSERT_NE(at, std::string::npos);
  // Overwrites one byte and keeps the length, so all offsets in the archive still hold and only
  // the checksum of this entry fails.
  bytes[at + 50] = 'X';
  test::WriteFile(dir / "ui.qz", bytes);
  auto entries = ReadZipArchive(dir / "ui.qz", "");
  EXPECT_EQ(entries.count("bad.html"), 0u);
  EXPECT_EQ(entries["good.html"], good);
}

TEST(ZipArchiveTest, HostileNamesStayInMemoryAndHugeEntriesAreSkipped) {
  TempDir dir;
  TempDir cwd;
  ASSERT_TRUE(WriteZip(dir / "ui.qz", {{"../escape.html", "out"},
                                       {"/abs/path.html", "abs"},
                                       {"big.bin", std::string(3 << 20, 'z')},
                                       {"index.html", "ok"}}));
  // Listed after the archive is written, so any difference later comes from reading it.
  auto before = test::ListFiles(dir.path());
  ZipLimits limits;
  limits.max_entry_size = 1 << 20;  // a 3 MiB entry (a few KiB compressed) is over it
  auto entries = ReadZipArchive(dir / "ui.qz", "", limits);
  EXPECT_EQ(entries.count("big.bin"), 0u);
  EXPECT_EQ(entries["index.html"], "ok");
  EXPECT_EQ(entries["../escape.html"], "out");  // a name, never a path
  EXPECT_EQ(test::ListFiles(dir.path()), before);
  // The listing covers only what is under the directory; this looks in its parent, where the "../"
  // name would land.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()) / ".." / "escape.html"));

  // Starts again from the defaults, so the total is the only limit changed. The short entries add
  // up to 3 + 3 + 2 = 8 bytes and fit in 10, the 3 MiB one does not; which entries come back is
  // left open.
  limits = ZipLimits();
  limits.max_total_size = 10;
  entries = ReadZipArchive(dir / "ui.qz", "", limits);
  for (const auto& [name, data] : entries) EXPECT_LE(data.size(), 10u) << name;
}

TEST(ZipArchiveTest, MimeTypesAndUrlCleaning) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"https://deskhelp/index.html", "text/html"},
      {"https://deskhelp/a/B.CSS", "text/css"},
      {"https://deskhelp/app.js", "text/javascript"},
      {"https://deskhelp/x.svg", "image/svg+xml"},
      {"https://deskhelp/logo.png", "image/png"},
      {"https://deskhelp/noext", "text/html"},
      {"https://deskhelp/v1.2/noext", "text/html"},
      {"https://deskhelp/data.unknownext", "text/html"},
  };
  // Extensions match in any case, and an unknown or absent one gives text/html. The dot in "v1.2"
  // belongs to a directory and starts no extension.
  for (const auto& c : cases) EXPECT_EQ(MimeTypeForPath(c.path), c.mime) << c.path;
  EXPECT_EQ(StripQueryAndFragment("https://deskhelp/a.html?x=1#top"), "https://deskhelp/a.html");
  // The '#' comes first here, so the '?' is part of the fragment and goes with it.
  EXPECT_EQ(StripQueryAndFragment("https://deskhelp/a.html#frag?x"), "https://deskhelp/a.html");
  EXPECT_EQ(StripQueryAndFragment("https://deskhelp/a.html"), "https://deskhelp/a.html");
}

}  // namespace
}  // namespace deskhelp::runtime
