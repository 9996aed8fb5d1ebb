#include "set_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velmoran::client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(ParseTarget, TellsASetFromAFile) {
  EXPECT_EQ(ParseTarget("firmware/T1")->path, "firmware/T1");
  EXPECT_TRUE(ParseTarget("firmware/T1")->is_set);
  EXPECT_TRUE(ParseTarget("firmware/T1/")->is_set);
  EXPECT_EQ(ParseTarget("firmware/T1//")->path, "firmware/T1");
  EXPECT_FALSE(ParseTarget("snapshot/S1/wes.f01")->is_set);
  // Named as one file: a file of no set at the folder word's level, or a file of a set.
  EXPECT_FALSE(ParseTarget("firmware/recovery.img", true)->is_set);
  EXPECT_EQ(ParseTarget("firmware/recovery.img", true)->path, "firmware/recovery.img");
  EXPECT_FALSE(ParseTarget("firmware/T1/wes.f01", true)->is_set);
  EXPECT_FALSE(ParseTarget("firmware", true).has_value());
  for (const char* refused : {"", "/", "firmware", "/firmware/T1", "firmware//T1", "a/b/c/d",
                              "firmware/..", "firmware/./x", "firmware\\T1", "firmware/T\n1"}) {
    EXPECT_FALSE(ParseTarget(refused).has_value()) << refused;
  }
}

TEST(ContinuationFileName, HasTwoDigitsAtLeast) {
  EXPECT_EQ(ContinuationFileName(1), "wes.f01");
  EXPECT_EQ(ContinuationFileName(12), "wes.f12");
  // Two digits is a minimum width, so 100 is neither cut nor refused.
  EXPECT_EQ(ContinuationFileName(100), "wes.f100");
}

TEST(WalkIndexOf, CountsAsTheServiceCountsFileIndexes) {
  EXPECT_EQ(WalkIndexOf("MSR.img"), 0);
  // Index 0 is shared by three names, so an index alone does not tell which of them a set holds.
  EXPECT_EQ(WalkIndexOf("base.sfs"), 0);
  EXPECT_EQ(WalkIndexOf("rootfs.sfs"), 0);
  EXPECT_EQ(WalkIndexOf("wes.fsa"), 1);
  // A continuation's index is its number plus one, because the archive takes index 1: wes.f12
  // gives 13.
  EXPECT_EQ(WalkIndexOf("wes.f01"), 2);
  EXPECT_EQ(WalkIndexOf("wes.f12"), 13);
  EXPECT_EQ(WalkIndexOf("wes.f100"), 101);
  // A continuation has one accepted spelling, the one ContinuationFileName gives: wes.f1 and
  // wes.f001 are both refused in favour of wes.f01. Numbering starts at 1, and case matters.
  for (const char* refused : {"", "wes.f00", "wes.f1", "wes.f001", "wes.f01x", "wes.f-1", "msr.img",
                              "wes.f", "other.img"}) {
    EXPECT_FALSE(WalkIndexOf(refused).has_value()) << refused;
  }
}

// A set on the service: the names it has, and the status a fetch of each of them ends with.
struct WalkCase {
  std::string name;
  // A name left out of this map is answered as missing.
  std::map<std::string, FetchStatus> files;
  // Every name asked for, in order, including those that turn out to be missing.
  std::vector<std::string> fetched;
  // Missing names are left out here, but a file that failed is reported.
  std::vector<std::string> reported;
  bool ok;
  std::string end;
  // Empty when a single-file set completes and when no set is found; otherwise the name at which
  // the walk stopped.
  std::string ended_at;
  // Counts completed files of this walk alone: a failed file adds nothing, and neither do files
  // before first_index.
  int files_fetched;
  // Where the walk starts, in WalkIndexOf numbering: 3 starts at wes.f02, so with wes.f03 missing
  // one file is counted. On a resumed walk a missing first file is a failure, and the single-file
  // names are not tried even if base.sfs exists. It stays last so that rows starting at 0 can omit
  // it.
  int first_index = 0;
};

TEST(WalkSet, FetchesTheFilesOfTheSetInUpdateOrderAndSaysWhereItEnded) {
  constexpr auto kDone = FetchStatus::kComplete;
  constexpr auto kBroken = FetchStatus::kIncomplete;
  const std::string kNoSuchFile = ": the service has no such file (0xF0)";
  const std::vector<WalkCase> cases = {
      {"partition image, archive, continuations",
       {{"MSR.img", kDone}, {"wes.fsa", kDone}, {"wes.f01", kDone}, {"wes.f02", kDone}},
       {"MSR.img", "wes.fsa", "wes.f01", "wes.f02", "wes.f03"},
       {"MSR.img", "wes.fsa", "wes.f01", "wes.f02"},
       true,
       "the set ends at wes.f03" + kNoSuchFile,
       "wes.f03",
       4},
      {"no partition image",
       {{"wes.fsa", kDone}, {"wes.f01", kDone}},
       {"MSR.img", "wes.fsa", "wes.f01", "wes.f02"},
       {"wes.fsa", "wes.f01"},
       true,
       "the set ends at wes.f02" + kNoSuchFile,
       "wes.f02",
       2},
      {"partition image alone",
       {{"MSR.img", kDone}},
       {"MSR.img", "wes.fsa"},
       {"MSR.img"},
       true,
       "the set ends at wes.fsa" + kNoSuchFile,
       "wes.fsa",
       1},
      // The service cannot list the set: a misnamed or missing continuation ends the walk as
      // the end of the set does, and the outcome names it.
      {"misnamed continuations",
       {{"MSR.img", kDone}, {"wes.fsa", kDone}, {"wes.f1", kDone}, {"wes.f2", kDone}},
       {"MSR.img", "wes.fsa", "wes.f01"},
       {"MSR.img", "wes.fsa"},
       true,
       "the set ends at wes.f01" + kNoSuchFile,
       "wes.f01",
       2},
      {"a missing continuation",
       {{"MSR.img", kDone}, {"wes.fsa", kDone}, {"wes.f01", kDone}, {"wes.f03", kDone}},
       {"MSR.img", "wes.fsa", "wes.f01", "wes.f02"},
       {"MSR.img", "wes.fsa", "wes.f01"},
       true,
       "the set ends at wes.f02" + kNoSuchFile,
       "wes.f02",
       3},
      {"single base.sfs",
       {{"base.sfs", kDone}},
       {"MSR.img", "wes.fsa", "base.sfs"},
       {"base.sfs"},
       true,
       "the set is the single file base.sfs",
       "",
       1},
      {"single rootfs.sfs",
       {{"rootfs.sfs", kDone}},
       {"MSR.img", "wes.fsa", "base.sfs", "rootfs.sfs"},
       {"rootfs.sfs"},
       true,
       "the set is the single file rootfs.sfs",
       "",
       1},
      {"a failed single file",
       {{"base.sfs", kBroken}},
       {"MSR.img", "wes.fsa", "base.sfs"},
       {"base.sfs"},
       false,
       "stopped at base.sfs (incomplete)",
       "base.sfs",
       0},
      {"a failed file ends the walk",
       {{"MSR.img", kDone}, {"wes.fsa", kDone}, {"wes.f01", kBroken}, {"wes.f02", kDone}},
       {"MSR.img", "wes.fsa", "wes.f01"},
       {"MSR.img", "wes.fsa", "wes.f01"},
       false,
       "stopped at wes.f01 (incomplete)",
       "wes.f01",
       2},
      // The service ended a transfer with a not-found datagram: the file was removed or
      // changed in place, which is no end of the set.
      {"an unreadable file ends the walk as failed",
       {{"MSR.img", kDone}, {"wes.fsa", FetchStatus::kUnreadable}, {"wes.f01", kDone}},
       {"MSR.img", "wes.fsa"},
       {"MSR.img", "wes.fsa"},
       false,
       "stopped at wes.fsa (unreadable)",
       "wes.fsa",
       1},
      {"a failed partition image ends the walk",
       {{"MSR.img", FetchStatus::kGivenUp}, {"wes.fsa", kDone}},
       {"MSR.img"},
       {"MSR.img"},
       false,
       "stopped at MSR.img (given up)",
       "MSR.img",
       0},
      {"no set",
       {},
       {"MSR.img", "wes.fsa", "base.sfs", "rootfs.sfs"},
       {},
       false,
       "the service has no image set firmware/T1 (none of MSR.img, wes.fsa, base.sfs, "
       "rootfs.sfs)",
       "",
       0},
      {"resumed at the archive",
       {{"MSR.img", kDone}, {"wes.fsa", kDone}, {"wes.f01", kDone}},
       {"wes.fsa", "wes.f01", "wes.f02"},
       {"wes.fsa", "wes.f01"},
       true,
       "the set ends at wes.f02" + kNoSuchFile,
       "wes.f02",
       2,
       1},
      {"resumed at a continuation",
       {{"MSR.img", kDone}, {"wes.fsa", kDone}, {"wes.f01", kDone}, {"wes.f02", kDone}},
       {"wes.f02", "wes.f03"},
       {"wes.f02"},
       true,
       "the set ends at wes.f03" + kNoSuchFile,
       "wes.f03",
       1,
       3},
      {"resumed at an archive the set lacks",
       {{"base.sfs", kDone}},
       {"wes.fsa"},
       {},
       false,
       "the service has no firmware/T1/wes.fsa",
       "wes.fsa",
       0,
       1},
      {"resumed beyond the set",
       {{"wes.fsa", kDone}, {"wes.f01", kDone}},
       {"wes.f02"},
       {},
       false,
       "the service has no firmware/T1/wes.f02",
       "wes.f02",
       0,
       3},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> fetched;
    std::vector<std::string> reported;
    const FetchOne fetch = [&](const std::string& path) {
      const std::string name = path.substr(std::string("firmware/T1/").size());
      fetched.push_back(name);
      const auto found = c.files.find(name);
      FetchResult result;
      result.status = found == c.files.end() ? FetchStatus::kMissing : found->second;
      if (result.status == FetchStatus::kMissing)
        result.message = "the service has no such file (0xF0)";
      return result;
    };
    const ReportFile report = [&](const std::string& path, const FetchResult&) {
      reported.push_back(path.substr(std::string("firmware/T1/").size()));
    };
    const WalkOutcome outcome = WalkSet("firmware/T1", c.first_index, fetch, report);
    EXPECT_THAT(fetched, ElementsAreArray(c.fetched));
    EXPECT_THAT(reported, ElementsAreArray(c.reported));
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.ended_at, c.ended_at);
    EXPECT_EQ(outcome.files_fetched, c.files_fetched);
  }
}

}  // namespace
}  // namespace velmoran::client
