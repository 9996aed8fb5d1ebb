/*
 * Pins down the text the client prints about files, progress and sets, both for people and as
 * JSON. The JSON is parsed back before its fields are compared, so key order and spacing are free,
 * while the lines for people must match to the character. Most of the expected texts build on one
 * sample result of a finished file.
 */
#include "fetch_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace velmoran::client {
namespace {

// Leaves `rejected` at its default and `message` empty, so tests that need either set it on their
// own copy.
FetchResult Complete() {
  FetchResult result;
  result.status = FetchStatus::kComplete;
  result.size = 262144;
  result.sha256 = std::string(64, 'a');
  result.group = "239.192.65.84";
  result.block_size = 1024;
  result.datagrams = 260;
  result.block0_before_others = 1;
  result.resends = 1;
  result.seconds = 1.5;
  return result;
}

TEST(JsonLine, CarriesTheFiguresOfTheFile) {
  const nlohmann::json complete =
      nlohmann::json::parse(JsonLine("firmware/T1/MSR.img", Complete()));
  EXPECT_EQ(complete["path"], "firmware/T1/MSR.img");
  EXPECT_EQ(complete["size"], 262144);
  EXPECT_EQ(complete["sha256"], std::string(64, 'a'));
  EXPECT_EQ(complete["group"], "239.192.65.84");
  EXPECT_EQ(complete["block_size"], 1024);
  EXPECT_EQ(complete["datagrams"], 260);
  EXPECT_EQ(complete["rejected"], 0);
  EXPECT_EQ(complete["block0_before_others"], 1);
  EXPECT_EQ(complete["resends"], 1);
  EXPECT_DOUBLE_EQ(complete["seconds"].get<double>(), 1.5);
  EXPECT_EQ(complete["status"], "complete");
  // The key is absent, not null, when there is nothing to report.
  EXPECT_FALSE(complete.contains("error"));

  FetchResult missing;
  missing.status = FetchStatus::kMissing;
  missing.message = "the service has no such \"file\"";
  // The tab in the path and the quotes in the message must be escaped: JSON allows neither raw
  // inside a string, so the parse below would fail.
  const std::string line = JsonLine("firmware/T1/x\ty", missing);
  // One result has to stay on one line so that a reader can split the output by lines.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const nlohmann::json parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["path"], "firmware/T1/x\ty");
  // A file that did not arrive has no digest, which is written as null rather than as an empty
  // string.
  EXPECT_TRUE(parsed["sha256"].is_null());
  EXPECT_EQ(parsed["status"], "missing");
  EXPECT_EQ(parsed["error"], "the service has no such \"file\"");

  FetchResult unreported = Complete();
  // The same field becomes "warning" on a complete file and "error" on one that failed, since here
  // the file itself is whole.
  unreported.message = "the Progress report was not acknowledged";
  EXPECT_EQ(nlohmann::json::parse(JsonLine("a/b/c", unreported))["warning"],
            "the Progress report was not acknowledged");
}

TEST(SummaryLine, SaysWhatCameOrWhatWentWrong) {
  EXPECT_EQ(SummaryLine("firmware/T1/MSR.img", Complete()),
            "firmware/T1/MSR.img: complete, 262144 bytes, 1.50 s, 260 datagrams, 1 resends, "
            "sha256 " +
                std::string(64, 'a'));
  FetchResult incomplete;
  incomplete.status = FetchStatus::kIncomplete;
  incomplete.message = "3 of 256 blocks still missing after 10 resend requests";
  EXPECT_EQ(SummaryLine("firmware/T1/wes.f01", incomplete),
            "firmware/T1/wes.f01: incomplete: 3 of 256 blocks still missing after 10 resend "
            "requests");
  // Rejected datagrams show where there were any.
  FetchResult with_rejected = Complete();
  // The rejected count stands between datagrams and resends, and is left out when it is 0, as in
  // the first case.
  with_rejected.rejected = 4;
  EXPECT_EQ(SummaryLine("firmware/T1/MSR.img", with_rejected),
            "firmware/T1/MSR.img: complete, 262144 bytes, 1.50 s, 260 datagrams, 4 rejected, 1 "
            "resends, sha256 " +
                std::string(64, 'a'));
  // A failed file has no list of figures, so the count follows the message in brackets.
  incomplete.rejected = 2;
  EXPECT_EQ(SummaryLine("firmware/T1/wes.f01", incomplete),
            "firmware/T1/wes.f01: incomplete: 3 of 256 blocks still missing after 10 resend "
            "requests (2 datagrams rejected)");
}

TEST(ProgressLine, ShowsShareRateAndBlocks) {
  // 1024 of 4096 bytes is 25 %, which fills 5 of the 20 places of the bar. The rate counts a
  // megabyte as 1,000,000 bytes, so 1.2e6 gives 1.20.
  EXPECT_EQ(ProgressLine("wes.fsa", {4096, 1, 4, 1024, 2.0}, 1.2e6),
            "wes.fsa [#####---------------]  25%  1.20 MB/s  1/4 blocks");
  EXPECT_EQ(ProgressLine("wes.fsa", {4096, 4, 4, 4096, 2.0}, 0),
            "wes.fsa [####################] 100%  0.00 MB/s  4/4 blocks");
  // With size and block count both 0 the share must come out as 0 % without a division by zero,
  // and the unknown count shows as "?".
  EXPECT_EQ(ProgressLine("MSR.img", {0, 1, 0, 1024, 0.1}, 0),
            "MSR.img [--------------------]   0%  0.00 MB/s  1/? blocks");
}

TEST(WaitingLine, SaysWhatTheClientWaitsForAndHowLong) {
  // Seconds are shown whole: 12.4 becomes 12.
  EXPECT_EQ(WaitingLine("MSR.img", 12.4),
            "MSR.img: waiting for the transfer: the service gathers clients first, 12 s");
}

TEST(SetEndLine, SaysWhereTheWalkEndedAndWhatItFetched) {
  const WalkOutcome ended{true, "the set ends at wes.f02: the service has no such file (0xF0)",
                          "wes.f02", 3};
  EXPECT_EQ(SetEndLine("firmware/T1", ended),
            "firmware/T1: the set ends at wes.f02: the service has no such file (0xF0); 3 files "
            "fetched");
  const nlohmann::json parsed = nlohmann::json::parse(SetEndJson("firmware/T1", ended));
  EXPECT_EQ(parsed["set"], "firmware/T1");
  EXPECT_EQ(parsed["ok"], true);
  EXPECT_EQ(parsed["end"], "the set ends at wes.f02: the service has no such file (0xF0)");
  EXPECT_EQ(parsed["ended_at"], "wes.f02");
  EXPECT_EQ(parsed["files_fetched"], 3);
  // Not to be taken for a file's line.
  EXPECT_FALSE(parsed.contains("path"));
  EXPECT_FALSE(parsed.contains("status"));

  // One file takes the singular, and an empty `ended_at` becomes null in the JSON.
  const WalkOutcome single{true, "the set is the single file base.sfs", "", 1};
  EXPECT_EQ(SetEndLine("snapshot/S1", single),
            "snapshot/S1: the set is the single file base.sfs; 1 file fetched");
  EXPECT_TRUE(nlohmann::json::parse(SetEndJson("snapshot/S1", single))["ended_at"].is_null());
}

}  // namespace
}  // namespace velmoran::client
