/*
 * Tests the file helpers against a real temporary folder: path conversion, existence checks,
 * appending, reading at offsets and listing folders by pattern. Most paths go through ServicePath,
 * which writes them with backslashes, so these tests also depend on the helpers converting
 * separators. Results are then checked through the standard library with native paths,
 * independently of the code under test. Failures are expected as errno values.
 */
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace velmoran {

// Readable failure messages for listings.
void PrintTo(const FolderEntry& entry, std::ostream* out) {
  *out << '{' << entry.name << (entry.is_folder ? ", folder}" : ", file}");
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velmoran::testing::TempDir;

// Binary mode keeps "\r\n" as written. A file that cannot be opened reads as empty text, just like
// an empty one.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(NativePath, TurnsBackslashesIntoSlashes) {
  // Only the separators change; a drive letter stays as it is.
  EXPECT_EQ(NativePath("C:\\app\\logs\\Velmoran.log"), "C:/app/logs/Velmoran.log");
  EXPECT_EQ(NativePath("/opt/v\\vlm\\server/quellon\\Velmoran.xml"),
            "/opt/v/vlm/server/quellon/Velmoran.xml");
  EXPECT_EQ(NativePath("/already/native"), "/already/native");
  EXPECT_EQ(NativePath(""), "");
}

class FilesTest : public ::testing::Test {
 protected:
  // `relative` under the temp folder, written with the backslashes the service's texts use.
  std::string ServicePath(const std::string& relative) const {
    std::string path = dir_.path().string() + '\\' + relative;
    // The temp folder's own slashes are turned too, so the whole path fails to open unless the
    // helper converts it.
    for (char& ch : path) {
      if (ch == '/')
        ch = '\\';
    }
    return path;
  }

  TempDir dir_;
};

TEST_F(FilesTest, CheckExistsFindsFilesAndFoldersInEitherSeparatorForm) {
  dir_.WriteFile("firmware/T1/MSR.img", "x");
  EXPECT_TRUE(CheckExists((dir_.path() / "firmware/T1/MSR.img").string()).ok());
  EXPECT_TRUE(CheckExists(ServicePath("firmware\\T1\\MSR.img")).ok());
  EXPECT_TRUE(CheckExists(ServicePath("firmware\\T1")).ok());
  EXPECT_EQ(CheckExists(ServicePath("firmware\\T1\\wes.fsa")).error, ENOENT);
  EXPECT_EQ(CheckExists(ServicePath("firmware\\T9\\MSR.img")).error, ENOENT);
}

TEST_F(FilesTest, AppendToFileCreatesThenAppends) {
  const std::string path = ServicePath("Velmoran.log");
  ASSERT_TRUE(AppendToFile(path, "first\r\n").status.ok());
  ASSERT_TRUE(AppendToFile(path, "second\r\n").status.ok());
  // Appending nothing succeeds and leaves the contents alone.
  ASSERT_TRUE(AppendToFile(path, "").status.ok());
  EXPECT_EQ(ReadAll(dir_.path() / "Velmoran.log"), "first\r\nsecond\r\n");
}

TEST_F(FilesTest, AppendToFileThatFillsTheRoomSaysHowMuchTheFileTook) {
  const std::string path = ServicePath("Velmoran.log");
  AppendResult appended;
  {
    // Limits file size to 10 bytes until the end of this block, so that the limit does not reach
    // later steps.
    const velmoran::testing::FileSizeLimit room(10);
    appended = AppendToFile(path, "0123456789abcdef");
  }
  // A partial append reports both facts: 10 of the 16 bytes are in the file, and the rest failed
  // with EFBIG. A caller that wrote the whole text again would repeat those 10 bytes.
  EXPECT_EQ(appended.written, 10U);
  EXPECT_EQ(appended.status.error, EFBIG);
  EXPECT_EQ(ReadAll(dir_.path() / "Velmoran.log"), "0123456789");
}

TEST_F(FilesTest, AppendToFileInMissingFolderFailsWithErrno) {
  const AppendResult appended = AppendToFile(ServicePath("logs\\Velmoran.log"), "line");
  EXPECT_EQ(appended.status.error, ENOENT);
  EXPECT_EQ(appended.written, 0U);
  // Appending creates a missing file but not a missing folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));
}

TEST_F(FilesTest, ReadableFileReadsAtOffsetsShortAtTheEnd) {
  dir_.WriteFile("image.bin", "0123456789");
  auto opened = ReadableFile::Open(ServicePath("image.bin"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Moved, as a Result hands it over; the moved-to object owns the descriptor.
  ReadableFile file = std::move(opened.value());

  const auto size = file.Size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size.value(), 10);

  std::array<char, 4> buffer{};
  struct Read {
    int64_t offset;
    std::string expected;
  };
  // The file has 10 bytes and the buffer 4. Offset 8 leaves only 2 bytes to read; offsets 10 and
  // 1000 give a successful read of 0 bytes, not an error.
  for (const Read& read :
       {Read{0, "0123"}, Read{3, "3456"}, Read{8, "89"}, Read{10, ""}, Read{1000, ""}}) {
    const auto got = file.ReadAt(read.offset, buffer);
    ASSERT_TRUE(got.ok()) << "offset " << read.offset;
    // Only the reported count is taken, because the buffer may still hold bytes from the read
    // before.
    EXPECT_EQ(std::string(buffer.data(), got.value()), read.expected) << "offset " << read.offset;
  }
}

TEST_F(FilesTest, ReadableFileOpenOfMissingFileFails) {
  const auto opened = ReadableFile::Open(ServicePath("missing.img"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), ENOENT);
}

class ListFolderTest : public FilesTest {
 protected:
  ListFolderTest() {
    for (const char* name : {"MSR.img", "wes.fsa", "WES.F01", "wes.f02", "wes.log",
                             "base.sfs.part01", "set[1].img", "set1.img"}) {
      dir_.WriteFile(std::string("set/") + name, "x");
    }
    // A folder whose name looks like one of the files, to show that patterns select by name and
    // not by kind.
    std::filesystem::create_directory(dir_.path() / "set" / "wes.f99");
  }

  // A failed listing marks the test as failed and comes back as an empty list. Cases that expect
  // no match rely on that check to tell the two apart.
  std::vector<std::string> List(const std::string& pattern) const {
    const auto entries = ListFolder(ServicePath("set"), pattern);
    EXPECT_TRUE(entries.ok()) << pattern;
    std::vector<std::string> names;
    if (entries.ok()) {
      for (const FolderEntry& entry : entries.value())
        names.push_back(entry.name);
    }
    return names;
  }
};

// Names sort by character code, so capitals come before small letters, and "set1.img" before
// "set[1].img", as '1' has a lower code than '['.
TEST_F(ListFolderTest, StarListsEveryEntrySortedByName) {
  EXPECT_THAT(List("*"), ElementsAre("MSR.img", "WES.F01", "base.sfs.part01", "set1.img",
                                     "set[1].img", "wes.f02", "wes.f99", "wes.fsa", "wes.log"));
}

TEST_F(ListFolderTest, EntriesSayWhetherTheyAreFolders) {
  const auto entries = ListFolder(ServicePath("set"), "wes.*");
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_THAT(entries.value(),
              ElementsAre(FolderEntry{"WES.F01", false}, FolderEntry{"wes.f02", false},
                          FolderEntry{"wes.f99", true}, FolderEntry{"wes.fsa", false},
                          FolderEntry{"wes.log", false}));
}

TEST_F(ListFolderTest, LinksAreTakenForWhatTheyLeadTo) {
  const std::filesystem::path set = dir_.path() / "set";
  std::filesystem::create_directory_symlink(set / "wes.f99", set / "folder.lnk");
  std::filesystem::create_symlink(set / "wes.fsa", set / "file.lnk");
  // A link that leads nowhere is still listed, as a file, and does not make the listing fail.
  std::filesystem::create_symlink(set / "missing", set / "dangling.lnk");
  const auto entries = ListFolder(ServicePath("set"), "*.lnk");
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_THAT(entries.value(),
              ElementsAre(FolderEntry{"dangling.lnk", false}, FolderEntry{"file.lnk", false},
                          FolderEntry{"folder.lnk", true}));
}

TEST_F(ListFolderTest, PatternsMatchIgnoringCase) {
  EXPECT_THAT(List("wes.f*"), ElementsAre("WES.F01", "wes.f02", "wes.f99", "wes.fsa"));
  // A question mark stands for exactly one character, and the 0 before it must match, which leaves
  // out "wes.f99".
  EXPECT_THAT(List("WES.F0?"), ElementsAre("WES.F01", "wes.f02"));
  EXPECT_THAT(List("msr.IMG"), ElementsAre("MSR.img"));
  EXPECT_THAT(List("*.part*"), ElementsAre("base.sfs.part01"));
  EXPECT_THAT(List("w?s.l?g"), ElementsAre("wes.log"));
  // The pattern must cover the whole name; a mere beginning matches nothing.
  EXPECT_THAT(List("wes.f"), IsEmpty());
  EXPECT_THAT(List("rootfs.sfs"), IsEmpty());
}

TEST_F(ListFolderTest, OnlyStarAndQuestionMarkAreWildcards) {
  // In shell patterns "[1]" would stand for the single character 1 and find "set1.img" instead.
  EXPECT_THAT(List("set[1].img"), ElementsAre("set[1].img"));
  // Each question mark needs a character of its own around the 1, so "set1.img" does not match.
  EXPECT_THAT(List("set?1?.img"), ElementsAre("set[1].img"));
}

// The two failures stay distinct: ENOENT when nothing is there, ENOTDIR when the path names a
// file.
TEST_F(ListFolderTest, MissingFolderOrFileIsAnError) {
  const auto missing = ListFolder(ServicePath("nowhere"), "*");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ENOENT);
  const auto file = ListFolder(ServicePath("set\\MSR.img"), "*");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), ENOTDIR);
}

}  // namespace
}  // namespace velmoran
