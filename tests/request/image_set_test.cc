#include "request/image_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmoran {

// Readable failure messages for records.
void PrintTo(const FileInfo& info, std::ostream* out) {
  *out << "{SetName \"" << info.SetName << "\", FileName \"" << info.FileName << "\", FolderPath \""
       << info.FolderPath << "\", ImageType " << info.ImageType << ", FileIndex " << info.FileIndex
       << '}';
}

namespace {

using ::testing::ElementsAre;
using velmoran::testing::LogCapture;
using velmoran::testing::TempDir;

// The image root as the service names it, and a path under it in the form a FileInfo holds.
std::string Root(const TempDir& dir) {
  return dir.path().string();
}

std::string UnderRoot(const TempDir& dir, const std::string& relative) {
  return Root(dir) + '\\' + relative;
}

TEST(ImageSet, ParsesRequestPathsAndClassifiesTheirFiles) {
  struct Case {
    std::string path;
    std::vector<std::string> files;  // written under the image root first
    std::string set_name;
    std::string file_name;
    std::string folder;  // under the image root; empty when the record has no folder
    int32_t image_type;
    int32_t file_index;
    int32_t set_kind;
  };
  const Case cases[] = {
      {"firmware/T1/base.sfs",
       {},
       "T1",
       "base.sfs",
       "firmware/T1",
       kImageFirmware,
       0,
       kSetKindSingle},
      {"snapshot/S9/wes.f03", {}, "S9", "wes.f03", "snapshot/S9", kImageSnapshot, 4, kSetKindNone},
      {"Firmware/T1/MSR.img", {}, "T1", "MSR.img", "Firmware/T1", kImageFirmware, 0, kSetKindMulti},
      {"firmwareX/T1/wes.fsa",
       {"firmwareX/T1/wes.fsa", "firmwareX/T1/MSR.img"},
       "T1",
       "wes.fsa",
       "firmwareX/T1",
       kImageFirmware,
       1,
       kSetKindNone},
      {"firmwareX/T1/wes.fsa",
       {"firmwareX/T1/wes.fsa"},
       "T1",
       "wes.fsa",
       "firmwareX/T1",
       kImageFirmware,
       1,
       kSetKindMulti},
      // Letter case is ignored in the request and on disk.
      {"snapshot/S2/WES.FSA",
       {"snapshot/S2/WES.FSA", "snapshot/S2/msr.IMG"},
       "S2",
       "WES.FSA",
       "snapshot/S2",
       kImageSnapshot,
       1,
       kSetKindNone},
      {"SNAPSHOT/S1/ROOTFS.SFS",
       {},
       "S1",
       "ROOTFS.SFS",
       "SNAPSHOT/S1",
       kImageSnapshot,
       0,
       kSetKindSingle},
      // Only a file named exactly MSR.img is the partition image.
      {"firmware/T3/wes.fsa",
       {"firmware/T3/wes.fsa", "firmware/T3/MSR.img.old"},
       "T3",
       "wes.fsa",
       "firmware/T3",
       kImageFirmware,
       1,
       kSetKindMulti},
      {"firmware/T4/base.sfs.part01",
       {},
       "T4",
       "base.sfs.part01",
       "firmware/T4",
       kImageFirmware,
       1,
       kSetKindMulti},
      {"images/T5/wes.f01", {}, "T5", "wes.f01", "images/T5", kImageOther, 2, kSetKindNone},
      // Without exactly two '/' only the file name and the image type are filled.
      {"base.sfs", {}, "", "base.sfs", "", kImageOther, kNoFileIndex, kSetKindSingle},
      {"firmware/MSR.img", {}, "", "MSR.img", "", kImageFirmware, kNoFileIndex, kSetKindMulti},
      {"snapshot/S9/extra/wes.f01",
       {},
       "",
       "wes.f01",
       "",
       kImageSnapshot,
       kNoFileIndex,
       kSetKindNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const TempDir root;
    for (const std::string& file : c.files)
      root.WriteFile(file, "x");
    const FileInfo expected{c.set_name, c.file_name,
                            c.folder.empty() ? "" : UnderRoot(root, c.folder), c.image_type,
                            c.file_index};
    const FileInfo info = ParseRequestPath(c.path, Root(root));
    EXPECT_EQ(info, expected);
    EXPECT_EQ(ClassifyImageFile(info.FileName, info.FolderPath), c.set_kind);
  }
}

TEST(ImageSet, BuildsLongFolderPathsWholeAndKeepsLongFileNames) {
  const std::string root = "/srv/" + std::string(300, 'r');
  const std::string name = std::string(40, 'n') + ".f01";
  const FileInfo info = ParseRequestPath("firmware/T1/" + name, root);
  EXPECT_EQ(info.FolderPath, root + "\\firmware/T1");
  EXPECT_EQ(info.FileName, name);
  EXPECT_EQ(info.FileIndex, 2);
}

TEST(ImageSet, FileNamesFitUpToThirtyOneCharacters) {
  EXPECT_TRUE(FileNameFits(ParseRequestPath("firmware/T1/" + std::string(31, 'n'), "/root")));
  EXPECT_FALSE(FileNameFits(ParseRequestPath("firmware/T1/" + std::string(32, 'n'), "/root")));
  EXPECT_FALSE(FileNameFits(ParseRequestPath(std::string(32, 'n'), "/root")));
}

TEST(ImageSet, FileIndexOfReadsTheExtension) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    std::string text;
    int32_t index;
  };
  const Case cases[] = {
      {"wes.f01", 2},
      {"wes.f12", 13},
      {"base.sfs.part01", 1},  // read from "art01": no digits
      {"MSR.img", 0},
      {"base.sfs", 0},
      {"wes.fsa", 1},
      {"MSR.IMG", 0},
      {"ROOTFS.SFS", 0},
      {"WES.FSA", 1},
      {"WES.F05", 6},
      {"firmware/T1/wes.f03", 4},
      {"wes", -1},
      {"wes.log", 1},
      {"wes.", 1},
      {"wes.f 7", 8},
      {"wes.f\t+7", 8},
      {"wes.f-3", -2},
      {"wes.f1x2", 2},
      {"wes.f99999999999", kMax},
      {"wes.f-99999999999", kMin + 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileIndexOf(c.text), c.index) << c.text;
}

std::string SearchLine(const std::string& folder) {
  std::string column = "getLastFileIndex(80)";
  column.resize(30, ' ');
  return column + " [Search folder] " + folder + "\\*";
}

TEST(ImageSet, CountsSetFilesAndFindsTheLastIndex) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    int32_t count;
    int32_t last;
  };
  const Case cases[] = {
      {"full multi-file set and a sub-folder",
       {"MSR.img", "wes.fsa", "wes.f01", "wes.f02", "wes.f03", "wes.f04", "wes.f05"},
       {"wes.f99"},
       7,
       6},
      {"single-file name comes first", {"base.sfs", "wes.f01"}, {}, 1, 0},
      {"single-file name in upper case", {"ROOTFS.SFS", "wes.f01", "wes.f02"}, {}, 1, 0},
      {"only wes.fsa", {"wes.fsa"}, {}, 1, 0},
      {"stray wes.log", {"wes.fsa", "wes.log"}, {}, 1, 1},
      {"names in other letter case", {"msr.IMG", "WES.FSA", "Wes.F01"}, {}, 3, 2},
      {"highest number, not last name", {"wes.fsa", "wes.f9", "wes.f10"}, {}, 3, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir root;
    for (const std::string& file : c.files)
      root.WriteFile("firmware/T1/" + file, "x");
    for (const std::string& folder : c.folders)
      std::filesystem::create_directories(root.path() / "firmware/T1" / folder);
    const std::string folder = UnderRoot(root, "firmware/T1");
    LogCapture log;
    EXPECT_EQ(getFileCount(folder), c.count);
    EXPECT_EQ(getLastFileIndex(folder, log.logger()), c.last);
    EXPECT_THAT(log.Bodies(), ElementsAre(SearchLine(folder)));
  }
}

TEST(ImageSet, FolderThatCannotBeListedGivesMinusOneAfterTheSearchLine) {
  const TempDir root;
  // A name outside ASCII shows the wide text kept intact.
  const std::string folder = UnderRoot(root, "snapshot/\xC3\x9C-Bild");
  LogCapture log;
  EXPECT_EQ(getLastFileIndex(folder, log.logger()), -1);
  EXPECT_EQ(getFileCount(folder), -1);
  EXPECT_THAT(log.Bodies(), ElementsAre(SearchLine(folder)));
}

}  // namespace
}  // namespace velmoran
