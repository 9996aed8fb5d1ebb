// The adaptive pace through a real in-process service: a resend round in which most clients
// missed a broad share of the file lowers the schedule's pace, and its next file starts there.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wire_protocol.h"
#include "service/in_process_service.h"

namespace velmoran {
namespace {

using testing::AdvanceUntil;
using testing::GroupReply;
using testing::kClients;
using testing::ResendBytes;

class PaceIntegrationTest : public testing::InProcessService {};

TEST_F(PaceIntegrationTest, RoundOfBroadLossesLowersThePaceAndTheNextFileStartsAtIt) {
  // 8 datagrams a millisecond at most.
  WriteSettings({.broadcast_delay = 1, .delay_in_time = 8, .pace_adaptive = true});
  const std::string first = "firmware/T1/MSR.img";  // 3 blocks
  const std::string next = "firmware/T1/wes.fsa";
  constexpr size_t kNextSize = 6 * 1024;
  WriteImage(next, kNextSize);
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  for (const uint32_t client : kClients)
    ASSERT_EQ(Ask(client, kRequestNew, 0, first), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(first, 3000); }));
  // Every client missed 2 of the 3 blocks: one Resend task, its round judged before it sends.
  for (const uint32_t client : kClients)
    ASSERT_EQ(Send(client, ResendBytes(first, {0, 2})), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return BlocksSent(first)[2].size() == 2; }))
      << LogText();
  for (const uint32_t client : kClients)
    ASSERT_EQ(Ask(client, kRequestProgress, 1, first), std::vector<uint8_t>{kReplyProgressAck});
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return LogHas("File MSR.img has success send to all clients: 3");
  })) << LogText();

  // The next file's 6 blocks: at 4 a period, 4 go before the batch with the last one, which
  // seals the task; at 8 all 6 would go in that batch.
  std::atomic<int> sent_at_seal{-1};
  BetweenSteps([&](Seam::Step step, int) {
    if (step == Seam::Step::kSealed) {
      int unset = -1;
      sent_at_seal.compare_exchange_strong(unset, static_cast<int>(BlocksSent(next).size()));
    }
  });
  for (const uint32_t client : kClients)
    ASSERT_EQ(Ask(client, kRequestNew, 0, next), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(next, kNextSize); }));
  BetweenSteps(nullptr);
  const Schedule& schedule = host_.service()->tables().schedules[0];
  EXPECT_EQ(schedule.Pace(), (SchedulePace{4, 1, true})) << "kept for the schedule's later files";
  host_.ServiceCtrlHandler(kControlStop);

  EXPECT_EQ(sent_at_seal.load(), 4);
  const std::string log = LogText();
  EXPECT_EQ(testing::CountOf(log, "TransferFile(2470)"), 1U) << log;
  EXPECT_NE(log.find("Adaptive pace lowered from 8 to 4 datagrams every 1 ms: 3 of 3 clients "
                     "missed 10 % or more of the 3 blocks sent"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace velmoran
