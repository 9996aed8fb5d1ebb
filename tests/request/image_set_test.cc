/*
 * Checks how image request paths are parsed and how the folder of an image set is classified,
 * counted and examined. A request path is split into a FileInfo, whose file name and folder then
 * feed the classification. Tests that need real files write them under a TempDir root, while the
 * parsing limits and the extension reading are tested on strings alone. Most tests are tables of
 * cases, and the cases that touch the disk each get a fresh root, so files of one case cannot
 * change the result of the next. Log lines and warning texts are compared word for word, so a
 * change of wording in the code under test has to be made here too.
 */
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
void PrintTo(const SetFile& file, std::ostream* out) {
  *out << "{" << file.name << ", kind " << static_cast<int>(file.kind) << ", index " << file.index
       << "}";
}

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads stay in velmoran,
// outside the unnamed namespace below. Otherwise a failed comparison would not use them.
void PrintTo(const SetWarning& warning, std::ostream* out) {
  *out << "{kind " << static_cast<int>(warning.kind) << ", \"" << warning.text << "\"}";
}

// The quotes make an empty SetName or FolderPath visible in a failure message.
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

// Only the join between root and relative path is a backslash; the rest keeps its '/'. A root of
// /tmp/a and firmware/T1 give /tmp/a\firmware/T1, the same mixed form that ParseRequestPath is
// expected to build.
std::string UnderRoot(const TempDir& dir, const std::string& relative) {
  return Root(dir) + '\\' + relative;
}

// Each case goes through both steps: the path is parsed, then the parsed name and folder are
// classified. This also covers records with an empty folder, which must still be classified by
// file name alone.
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
  // The image type follows the start of the path, so firmwareX counts as firmware while images is
  // kImageOther. A base.sfs or rootfs.sfs is a single-file set and MSR.img a multi-file set,
  // whatever else the folder holds. A file of index 1, such as wes.fsa, gives kSetKindMulti only
  // when no MSR.img lies beside it; this is why the same firmwareX request appears twice with
  // different files. Files of a higher index, such as wes.f03 with index 4, give kSetKindNone.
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
    // The files have to exist before ClassifyImageFile runs, because the answer for wes.fsa
    // depends on whether MSR.img is in the folder.
    for (const std::string& file : c.files)
      root.WriteFile(file, "x");
    // An empty folder must stay empty here: UnderRoot would turn it into the root plus a
    // backslash, which is not what a record without a folder holds.
    const FileInfo expected{c.set_name, c.file_name,
                            c.folder.empty() ? "" : UnderRoot(root, c.folder), c.image_type,
                            c.file_index};
    const FileInfo info = ParseRequestPath(c.path, Root(root));
    EXPECT_EQ(info, expected);
    EXPECT_EQ(ClassifyImageFile(info.FileName, info.FolderPath), c.set_kind);
  }
}

// The folder is 317 characters long: 305 for the root, one backslash and 11 for firmware/T1. The
// file name has 44 characters, more than FileNameFits accepts, yet parsing must not cut it, and
// its index is still read from the end of the name.
TEST(ImageSet, BuildsLongFolderPathsWholeAndKeepsLongFileNames) {
  const std::string root = "/srv/" + std::string(300, 'r');
  const std::string name = std::string(40, 'n') + ".f01";
  const FileInfo info = ParseRequestPath("firmware/T1/" + name, root);
  EXPECT_EQ(info.FolderPath, root + "\\firmware/T1");
  EXPECT_EQ(info.FileName, name);
  EXPECT_EQ(info.FileIndex, 2);
}

// The limit applies to the file name alone, not to the whole path, and holds as well for a path
// without folders. The cases sit on both sides of the edge, 31 and 32.
TEST(ImageSet, FileNamesFitUpToThirtyOneCharacters) {
  EXPECT_TRUE(FileNameFits(ParseRequestPath("firmware/T1/" + std::string(31, 'n'), "/root")));
  EXPECT_FALSE(FileNameFits(ParseRequestPath("firmware/T1/" + std::string(32, 'n'), "/root")));
  EXPECT_FALSE(FileNameFits(ParseRequestPath(std::string(32, 'n'), "/root")));
}

// The index is read from what follows the last dot: img and sfs give 0 in either letter case;
// otherwise the first character is skipped, a number is read and one is added. So f12 gives 13,
// and fsa gives 1 because "sa" holds no digits and counts as 0. A name without a dot gives -1.
TEST(ImageSet, FileIndexOfReadsTheExtension) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    std::string text;
    int32_t index;
  };
  // Number reading accepts leading blanks and a sign and stops at the first other character, so
  // "f1x2" gives 1 + 1 = 2 and "f-3" gives -3 + 1 = -2. Numbers too large for int32_t are held at
  // the range's ends: the big positive one must stay at kMax instead of overflowing when one is
  // added, while the negative one becomes kMin + 1.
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

// Builds the one log line expected from getLastFileIndex. The first column is padded to 30
// characters, so the 20 characters of the literal are followed by 10 spaces; the number in
// brackets is part of the compared text.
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
  // In the full set, wes.f05 gives the last index 5 + 1 = 6, and the sub-folder wes.f99 must not
  // raise it to 100. A base.sfs or rootfs.sfs in the folder fixes the result at one file and index
  // 0, even with wes.f02 beside it. A lone wes.fsa also gives 0, although FileIndexOf reads 1 from
  // its name. The last case shows that numbers are compared as numbers: wes.f10 gives 11, though
  // wes.f9 sorts after it as text.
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
    // Exactly one line is allowed. The capture is new for each case, and getFileCount takes no
    // logger, so the line comes from getLastFileIndex.
    EXPECT_THAT(log.Bodies(), ElementsAre(SearchLine(folder)));
  }
}

// The folder is never created. The search line must therefore be written before the listing fails,
// and -1 keeps a failed listing apart from a count of zero.
TEST(ImageSet, FolderThatCannotBeListedGivesMinusOneAfterTheSearchLine) {
  const TempDir root;
  // A name outside ASCII shows the wide text kept intact.
  const std::string folder = UnderRoot(root, "snapshot/\xC3\x9C-Bild");
  LogCapture log;
  EXPECT_EQ(getLastFileIndex(folder, log.logger()), -1);
  EXPECT_EQ(getFileCount(folder), -1);
  EXPECT_THAT(log.Bodies(), ElementsAre(SearchLine(folder)));
}

constexpr SetFileKind kPartition = SetFileKind::kPartitionImage;
constexpr SetFileKind kArchive = SetFileKind::kArchive;
constexpr SetFileKind kContinuation = SetFileKind::kContinuation;
constexpr SetFileKind kSingle = SetFileKind::kSingleFile;

// The set files of kDemoSet in the order the check reports them. Each index is the one FileIndexOf
// gives, so wes.f02 has 2 + 1 = 3. A change to either list needs the same change in the other.
const std::vector<SetFile> kDemoSetFiles = {{"MSR.img", kPartition, 0},
                                            {"wes.fsa", kArchive, 1},
                                            {"wes.f01", kContinuation, 2},
                                            {"wes.f02", kContinuation, 3}};
const std::vector<std::string> kDemoSet = {"MSR.img", "wes.fsa", "wes.f01", "wes.f02"};

// Takes the first list by value, so kDemoSet itself stays unchanged between cases.
std::vector<std::string> With(std::vector<std::string> files,
                              const std::vector<std::string>& more) {
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

// These helpers spell out the whole warning text, since both kind and text are compared. Here the
// asked name is the two-digit form: wes.f1 is on disk, but clients ask for wes.f01.
SetWarning ChainBreak(const std::string& name, const std::string& asked) {
  return {SetWarningKind::kChainBreak, name + " breaks the chain of set files: clients ask for " +
                                           asked + ", so " + name + " is never sent"};
}
SetWarning LetterCase(const std::string& name, const std::string& asked) {
  return {SetWarningKind::kLetterCase, name + " differs from " + asked +
                                           " only in letter case: clients ask for " + asked +
                                           ", so " + name + " is never sent"};
}
// The caller passes the verb along with the names, because one missing file needs "is missing" and
// a range needs "are missing".
SetWarning Missing(const std::string& missing, const std::string& next) {
  return {SetWarningKind::kMissingFile,
          missing + ": clients stop there, so " + next + " and the files after it are never sent"};
}
SetWarning Stray(const std::string& text) {
  return {SetWarningKind::kStrayFile, text};
}
SetWarning Unrequestable(const std::string& text) {
  return {SetWarningKind::kCannotBeRequested, text};
}

// Runs CheckImageSet on each folder and compares files and warnings as ordered lists. It then asks
// getFileCount and getLastFileIndex about the same folder, so the check cannot drift from the
// numbers reported elsewhere.
TEST(ImageSet, CheckFindsTheSetFilesAndOneDoubtForEachFileThatBreaksTheSet) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<SetFile> set_files;
    std::vector<SetWarning> warnings;
  };
  // 35 characters, over the limit of 31. Its extension still starts with f01, and it is expected
  // to be counted, so it gets the warning about requests and not the one about stray files.
  const std::string long_name = "wes.f01-copy-made-before-the-update";
  // A file that breaks the naming, such as wes.f1 or WES.F01, is left out of set_files, but one
  // after a gap stays in: wes.f03 keeps index 4 although wes.f02 is missing. In the wider gap,
  // indexes 2 and 6 leave 3 to 5 open, which are wes.f02 to wes.f04. Next to wes.fsa, wes.log has
  // the same index 1 and raises no doubt; next to a lone MSR.img, index 0, it does. Warnings are
  // expected in name order, not in the order of writing. The case with wes.f01 and WES.F01 needs a
  // file system that tells letter case apart.
  const std::vector<Case> cases = {
      {"sound multi-file set beside a README", With(kDemoSet, {"README"}), kDemoSetFiles, {}},
      {"sound set without a partition image",
       {"wes.fsa", "wes.f01"},
       {{"wes.fsa", kArchive, 1}, {"wes.f01", kContinuation, 2}},
       {}},
      {"partition image alone", {"MSR.img"}, {{"MSR.img", kPartition, 0}}, {}},
      {"base.sfs alone", {"base.sfs"}, {{"base.sfs", kSingle, 0}}, {}},
      {"rootfs.sfs alone", {"rootfs.sfs"}, {{"rootfs.sfs", kSingle, 0}}, {}},
      {"a stray name that changes no count",
       {"wes.fsa", "wes.log"},
       {{"wes.fsa", kArchive, 1}},
       {}},
      {"continuation numbers without their leading zero",
       {"MSR.img", "wes.fsa", "wes.f1", "wes.f2"},
       {{"MSR.img", kPartition, 0}, {"wes.fsa", kArchive, 1}},
       {ChainBreak("wes.f1", "wes.f01"), ChainBreak("wes.f2", "wes.f02")}},
      {"a continuation number with too many zeros",
       With(kDemoSet, {"wes.f003"}),
       kDemoSetFiles,
       {ChainBreak("wes.f003", "wes.f03")}},
      {"a gap of one file",
       {"MSR.img", "wes.fsa", "wes.f01", "wes.f03"},
       {{"MSR.img", kPartition, 0},
        {"wes.fsa", kArchive, 1},
        {"wes.f01", kContinuation, 2},
        {"wes.f03", kContinuation, 4}},
       {Missing("wes.f02 is missing", "wes.f03")}},
      {"a gap of three files",
       {"wes.fsa", "wes.f01", "wes.f05"},
       {{"wes.fsa", kArchive, 1}, {"wes.f01", kContinuation, 2}, {"wes.f05", kContinuation, 6}},
       {Missing("wes.f02 to wes.f04 are missing", "wes.f05")}},
      {"no wes.fsa before the continuation files",
       {"MSR.img", "wes.f01"},
       {{"MSR.img", kPartition, 0}, {"wes.f01", kContinuation, 2}},
       {Missing("wes.fsa is missing", "wes.f01")}},
      {"stray copies counted as set files",
       With(kDemoSet, {"wes.f01.bak", "wes.fsa.old", "MSR.img.orig"}),
       kDemoSetFiles,
       {Stray("MSR.img.orig is not a file of the set, yet \"Total Files\" counts it"),
        Stray("wes.f01.bak is not a file of the set, yet \"Total Files\" counts it"),
        Stray("wes.fsa.old is not a file of the set, yet \"Total Files\" counts it")}},
      {"a stray copy that raises the last file index too",
       With(kDemoSet, {"wes.f01.x9"}),
       kDemoSetFiles,
       {Stray("wes.f01.x9 is not a file of the set, yet \"Total Files\" counts it, and it raises "
              "the last file index to 10")}},
      {"a stray name that raises only the last file index",
       {"MSR.img", "wes.log"},
       {{"MSR.img", kPartition, 0}},
       {Stray("wes.log is not a file of the set, yet it raises the last file index to 1")}},
      {"a set file twice, in two letter cases",
       With(kDemoSet, {"WES.F01"}),
       kDemoSetFiles,
       {LetterCase("WES.F01", "wes.f01")}},
      {"the partition image in capitals",
       {"MSR.IMG", "wes.fsa"},
       {{"wes.fsa", kArchive, 1}},
       {LetterCase("MSR.IMG", "MSR.img")}},
      {"a single file in capitals", {"BASE.SFS"}, {}, {LetterCase("BASE.SFS", "base.sfs")}},
      {"multi-file set files beside a single file",
       {"rootfs.sfs", "MSR.img", "wes.f01"},
       {{"rootfs.sfs", kSingle, 0}},
       {Stray("MSR.img is never sent: the folder's base.sfs or rootfs.sfs makes it a single-file "
              "set"),
        Stray("wes.f01 is never sent: the folder's base.sfs or rootfs.sfs makes it a single-file "
              "set")}},
      {"a counted name longer than a request takes",
       With(kDemoSet, {long_name}),
       kDemoSetFiles,
       {Unrequestable(long_name +
                      " is counted as a set file but cannot be requested: its name is longer "
                      "than 31 characters")}},
      {"a counted name with a control character",
       With(kDemoSet, {"wes.f03\t"}),
       kDemoSetFiles,
       {Unrequestable("wes.f03\t is counted as a set file but cannot be requested: its name or "
                      "its set's path holds a backslash or a control character")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir root;
    for (const std::string& file : c.files)
      root.WriteFile("firmware/T1/" + file, "x");
    // A folder with a set file's name is added to every case. Were it taken for a file, it would
    // show up in the counts and bring warnings the cases do not expect.
    std::filesystem::create_directories(root.path() / "firmware/T1/wes.f99");
    const ImageSetCheck check = CheckImageSet(Root(root), "firmware/T1");
    EXPECT_TRUE(check.listed);
    EXPECT_EQ(check.files, c.set_files);
    EXPECT_EQ(check.warnings, c.warnings);
    EXPECT_EQ(check.left_off, 0U);
    // The counts are the ones the clients are told.
    const std::string folder = UnderRoot(root, "firmware/T1");
    LogCapture log;
    EXPECT_EQ(check.file_count, getFileCount(folder));
    EXPECT_EQ(check.last_file_index, getLastFileIndex(folder, log.logger()));
  }
}

// The file name itself is short and sound, so the single warning can come only from the length of
// the path.
TEST(ImageSet, CheckNamesSetFilesWhoseRequestPathIsTooLong) {
  const TempDir root;
  // "firmware/" + 80 characters + "/wes.fsa" is 97 characters; a request carries 95.
  const std::string set_path = "firmware/" + std::string(80, 's');
  root.WriteFile(set_path + "/wes.fsa", "x");
  const ImageSetCheck check = CheckImageSet(Root(root), set_path);
  EXPECT_THAT(check.warnings,
              ElementsAre(Unrequestable("wes.fsa cannot be requested: its request path " +
                                        set_path + "/wes.fsa is longer than 95 characters")));
}

// Each copy earns one stray warning, so 70 arise; with 64 kept, 6 are left off. The cap must not
// touch the file count, which is the 70 copies plus wes.fsa. The number of copies has to stay
// above kMaxWarnings for the test to reach the cap.
TEST(ImageSet, CheckKeepsSixtyFourDoubtsAndCountsTheRest) {
  const TempDir root;
  root.WriteFile("firmware/T1/wes.fsa", "x");
  for (int copy = 0; copy < 70; ++copy)
    root.WriteFile("firmware/T1/wes.fsa.old" + std::to_string(copy), "x");
  const ImageSetCheck check = CheckImageSet(Root(root), "firmware/T1");
  EXPECT_EQ(check.warnings.size(), ImageSetCheck::kMaxWarnings);
  EXPECT_EQ(check.left_off, 70 - ImageSetCheck::kMaxWarnings);
  EXPECT_EQ(check.file_count, 71);
}

// A folder that does not exist is reported through listed alone, without a warning, so callers
// have to look at that flag before they read an empty result as a set without doubts.
TEST(ImageSet, CheckOfAFolderThatCannotBeListedFindsNothing) {
  const TempDir root;
  const ImageSetCheck check = CheckImageSet(Root(root), "firmware/none");
  EXPECT_FALSE(check.listed);
  EXPECT_THAT(check.files, ::testing::IsEmpty());
  EXPECT_THAT(check.warnings, ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmoran
