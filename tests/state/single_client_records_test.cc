/*
 * Tests the per-client record of requests for one path in a row: when a request is refused, when a
 * record expires and how much of the path is kept. Each test feeds calls and ageing passes to a
 * fresh object, then compares the results or the full list of records.
 */
#include "state/single_client_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Ipv4Endpoint kClient{0x0A000105, 50123};
constexpr Ipv4Endpoint kOther{0x0A000106, 50124};
constexpr char kPath[] = "firmware/T1/MSR.img";
constexpr char kOtherPath[] = "firmware/T1/wes.fsa";

// `kClient` asks for `kPath` in calls 0, 1, 3 and 4, so call 5 is its fifth and is refused, as is
// each repeat after it. A change of path sets the count back to 1.
TEST(SingleClientRecords, RefusesTheFifthLoneRequestForOnePathInARow) {
  struct Call {
    const char* path;
    Ipv4Endpoint address;
    int refuse;
  };
  const std::vector<Call> calls = {
      {kPath, kClient, 0},
      {kPath, kClient, 0},
      {kPath, kOther, 0},  // another client keeps its own count
      {kPath, kClient, 0},
      {kPath, {kClient.address, 1}, 0},  // the address alone names the client
      {kPath, kClient, 1},
      {kPath, kClient, 1},
      {"FIRMWARE/T1/MSR.img", kClient, 0},  // another path, by letter case too, starts over
      {"FIRMWARE/T1/MSR.img", kClient, 0},
      {kOtherPath, kClient, 0},
      {kOtherPath, kClient, 0},
      {kOtherPath, kClient, 0},
      {kOtherPath, kClient, 0},
      {kOtherPath, kClient, 1},
      {kPath, kOther, 0},
  };
  SingleClientRecords records;
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(records.CheckSingleClient(calls[i].path, calls[i].address), calls[i].refuse)
        << "call " << i;
  records.Clear();
  EXPECT_THAT(records.Records(), IsEmpty());
}

// With N standing for `kSingleClientPasses`, both records begin at N and N - 1 passes run in all.
// `kClient` ends at 1, as its repeat restored nothing; `kOther` was set back to N halfway and ends
// at N / 2 + 1.
TEST(SingleClientRecords, ExpiresAPathAfterItsCountdownWhichOnlyANewPathRestores) {
  SingleClientRecords records;
  records.CheckSingleClient(kPath, kClient);
  records.CheckSingleClient(kPath, kOther);
  for (int pass = 0; pass < kSingleClientPasses / 2; ++pass)
    records.Age();
  records.CheckSingleClient(kPath, kClient);      // a repeat: countdown goes on
  records.CheckSingleClient(kOtherPath, kOther);  // a new path: countdown starts again
  for (int pass = kSingleClientPasses / 2; pass < kSingleClientPasses - 1; ++pass)
    records.Age();
  EXPECT_THAT(records.Records(),
              ElementsAre(SingleClientRecord{kClient, 2, kPath, 1},
                          SingleClientRecord{kOther, 1, kOtherPath, kSingleClientPasses / 2 + 1}));

  records.Age();
  EXPECT_THAT(records.Records(),
              ElementsAre(SingleClientRecord{kOther, 1, kOtherPath, kSingleClientPasses / 2}));
  // The expired record is gone, so this request opens a new one at the end of the list, with count
  // 1 and a full countdown.
  EXPECT_EQ(records.CheckSingleClient(kPath, kClient), 0);
  EXPECT_EQ(records.Records().back(), (SingleClientRecord{kClient, 1, kPath, kSingleClientPasses}));
}

// The path has 309 characters, of which the last 50 are dropped.
TEST(SingleClientRecords, KeepsAtMost259CharactersOfAPath) {
  const std::string long_path = "firmware/" + std::string(300, 'x');
  SingleClientRecords records;
  records.CheckSingleClient(long_path, kClient);
  EXPECT_EQ(records.Records().at(0).Path, long_path.substr(0, 259));
}

}  // namespace
}  // namespace velmoran
