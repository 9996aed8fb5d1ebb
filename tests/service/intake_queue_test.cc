/*
 * Checks that IntakeQueue hands connections out in the order they were appended, also to a
 * consumer on another thread that has to wait for them, and that a stop request ends such a wait.
 * The connections hold no open socket; the tests tell them apart by peer port.
 */
#include "service/intake_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmoran {
namespace {

TcpConnection ConnectionFrom(uint16_t port) {
  return TcpConnection(Socket(), {0x7F000001, port});
}

TEST(IntakeQueue, HandsOutConnectionsInAcceptOrderAndEndsEmpty) {
  IntakeQueue queue;
  EXPECT_TRUE(queue.empty());
  queue.Append(ConnectionFrom(1));
  queue.Append(ConnectionFrom(2));
  EXPECT_FALSE(queue.empty());
  EXPECT_EQ(queue.Take({})->peer().port, 1);
  EXPECT_EQ(queue.Take({})->peer().port, 2);
  EXPECT_TRUE(queue.empty());
  // After running empty the next append is taken as usual.
  queue.Append(ConnectionFrom(3));
  EXPECT_EQ(queue.Take({})->peer().port, 3);
  EXPECT_TRUE(queue.empty());
}

TEST(IntakeQueue, TakeWaitsForTheProducer) {
  IntakeQueue queue;
  auto taken = std::async(std::launch::async, [&] { return queue.Take({})->peer().port; });
  // Running into the timeout is the pass here: Take must still be blocked while nothing has been
  // appended.
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  queue.Append(ConnectionFrom(7));
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 7);
}

TEST(IntakeQueue, StopEndsAWaitingTake) {
  IntakeQueue queue;
  std::stop_source stop;
  auto taken =
      std::async(std::launch::async, [&] { return queue.Take(stop.get_token()).has_value(); });
  // The request may come before or after the other thread enters Take; either way the result must
  // be empty.
  stop.request_stop();
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(taken.get());
}

TEST(IntakeQueue, ManyProducedConnectionsArriveInOrder) {
  IntakeQueue queue;
  constexpr uint16_t kCount = 2000;
  std::jthread producer([&] {
    for (uint16_t port = 1; port <= kCount; ++port)
      queue.Append(ConnectionFrom(port));
  });
  // Runs while the producer is still appending, so Take can meet both an empty and a filled queue.
  for (uint16_t port = 1; port <= kCount; ++port)
    ASSERT_EQ(queue.Take({})->peer().port, port);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace velmoran
