#include "state/client_rounds.h"

#include <gtest/gtest.h>

namespace velmoran {
namespace {

constexpr uint32_t kClient = 0x0A000001;
constexpr int32_t kFile = 2;

// A Resend that repeats within its round (the client asked again as the task's member) is the
// same round: it adds no stalled round. A list as long as the one before, or longer, adds one.
TEST(ClientRounds, CountsOneStalledRoundPerRoundWhoseListDidNotShrink) {
  ClientRounds rounds;
  for (const uint16_t task : {4, 7, 9, 12})
    rounds.Opened(kFile, task);
  rounds.Served(kClient, kFile, 4, std::nullopt);  // the New transfer
  rounds.Served(kClient, kFile, 7, 30);
  rounds.Served(kClient, kFile, 7, 30);
  EXPECT_EQ(rounds.StalledRounds(kClient, kFile), 0);
  rounds.Served(kClient, kFile, 9, 31);
  EXPECT_EQ(rounds.StalledRounds(kClient, kFile), 1);
  rounds.Served(kClient, kFile, 12, 3);
  EXPECT_EQ(rounds.StalledRounds(kClient, kFile), 1);
  // A task that is no round of the file, and another file, count nothing.
  rounds.Served(kClient, kFile, 5, 50);
  rounds.Served(kClient, kFile + 1, 12, 50);
  EXPECT_EQ(rounds.StalledRounds(kClient, kFile), 1);
  EXPECT_EQ(rounds.StalledRounds(kClient, kFile + 1), 0);
}

// Silent before a round: asked nothing for the file in the round before it, nor since.
TEST(ClientRounds, ClientIsSilentOnlyThroughAWholeEarlierRound) {
  ClientRounds rounds;
  for (const uint16_t task : {4, 7, 9})
    rounds.Opened(kFile, task);
  rounds.Served(kClient, kFile, 4, std::nullopt);
  EXPECT_FALSE(rounds.SilentBefore(kClient, kFile, 4));  // no round before the first
  EXPECT_FALSE(rounds.SilentBefore(kClient, kFile, 7));  // it asked in the round before
  EXPECT_TRUE(rounds.SilentBefore(kClient, kFile, 9));
  EXPECT_TRUE(rounds.SilentBefore(kClient + 1, kFile, 7));  // never asked for the file
  rounds.Served(kClient, kFile, 9, 20);
  EXPECT_FALSE(rounds.SilentBefore(kClient, kFile, 9));  // asked again: it counts again
  EXPECT_FALSE(rounds.SilentBefore(kClient, kFile, 5));  // no round of the file
}

// Silent in the file's latest round, as the next file's gathering asks.
TEST(ClientRounds, ClientIsSilentInTheLatestRoundWhenItAskedNothingInIt) {
  ClientRounds rounds;
  EXPECT_FALSE(rounds.SilentInLatestRound(kClient, kFile));  // the file had no round
  for (const uint16_t task : {4, 7})
    rounds.Opened(kFile, task);
  rounds.Served(kClient, kFile, 4, std::nullopt);
  rounds.Served(kClient + 1, kFile, 7, 20);
  EXPECT_TRUE(rounds.SilentInLatestRound(kClient, kFile));
  EXPECT_FALSE(rounds.SilentInLatestRound(kClient + 1, kFile));
  EXPECT_TRUE(rounds.SilentInLatestRound(kClient + 2, kFile));  // never asked for the file
  rounds.Opened(kFile, 9);
  EXPECT_TRUE(rounds.SilentInLatestRound(kClient + 1, kFile));  // a newer round it is not in
}

}  // namespace
}  // namespace velmoran
