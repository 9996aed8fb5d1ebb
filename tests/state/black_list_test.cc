/*
 * Checks a list that blocks client addresses for a countdown measured in calls to Age(). The tests
 * add endpoints, call Age() by hand so no real time passes, and compare the entries and the
 * captured log lines with the expected ones. Each test gets a fresh list and log capture, so
 * nothing carries over.
 */
#include "state/black_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace velmoran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Body(std::string_view tag, int line, std::string_view text) {
  return testing::LogBody(tag, line, text);
}

constexpr Ipv4Endpoint kClient{0x0A000105, 50123};  // 10.0.1.5
constexpr Ipv4Endpoint kOther{0x0A000106, 50124};   // 10.0.1.6

class BlackListTest : public ::testing::Test {
 protected:
  // Must be declared before black_list_, whose initializer uses its logger.
  testing::LogCapture log_;
  BlackList black_list_{log_.logger()};
};

TEST_F(BlackListTest, ListsAnAddressOnceWhateverItsPort) {
  EXPECT_FALSE(black_list_.IsBlackListed(kClient.address));
  EXPECT_EQ(black_list_.addClientToBlackList(kClient), 1);
  // The same address with another port returns 0, keeps the first entry's port and logs nothing.
  EXPECT_EQ(black_list_.addClientToBlackList({kClient.address, 1}), 0);
  EXPECT_TRUE(black_list_.IsBlackListed(kClient.address));
  EXPECT_FALSE(black_list_.IsBlackListed(kOther.address));
  EXPECT_THAT(black_list_.Entries(), ElementsAre(BlackListEntry{kClient, kBlackListPasses}));
  EXPECT_THAT(log_.Bodies(), ElementsAre(Body("addClientToBlackList", 568,
                                              "[Black List] Block client: 10.0.1.5        in 2 "
                                              "hours.")));
  black_list_.Clear();
  EXPECT_FALSE(black_list_.IsBlackListed(kClient.address));
}

TEST_F(BlackListTest, ReleasesEntryInTheLastPassOfItsCountdown) {
  black_list_.addClientToBlackList(kClient);
  black_list_.Age();
  black_list_.addClientToBlackList(kOther);
  // Runs kBlackListPasses - 2 times. With the pass above, kClient has aged kBlackListPasses - 1
  // times and has 1 left; kOther, added one pass later, has 2.
  for (int pass = 2; pass < kBlackListPasses; ++pass)
    black_list_.Age();
  EXPECT_THAT(black_list_.Entries(),
              ElementsAre(BlackListEntry{kClient, 1}, BlackListEntry{kOther, 2}));
  EXPECT_EQ(log_.Bodies().size(), 2U);

  black_list_.Age();  // the first entry's 720000th pass
  EXPECT_FALSE(black_list_.IsBlackListed(kClient.address));
  EXPECT_TRUE(black_list_.IsBlackListed(kOther.address));
  black_list_.Age();
  EXPECT_THAT(black_list_.Entries(), IsEmpty());
  EXPECT_THAT(
      log_.Bodies(),
      ElementsAre(::testing::_, ::testing::_,
                  Body("TaskManager", 489, "[Black List] Release client: 10.0.1.5       "),
                  Body("TaskManager", 489, "[Black List] Release client: 10.0.1.6       ")));
}

}  // namespace
}  // namespace velmoran
