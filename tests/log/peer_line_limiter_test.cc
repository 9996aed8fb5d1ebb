#include "log/peer_line_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/fake_clock.h"

namespace velmoran {
namespace {

constexpr uint32_t kFirst = 0x0A000001;   // 10.0.0.1
constexpr uint32_t kSecond = 0x0A000002;  // 10.0.0.2

// Lines of one second: how many of each address, in turn, and what the limiter decides.
struct SecondCase {
  const char* name;
  uint32_t first_lines;
  uint32_t second_lines;
  uint32_t written_first;
  uint32_t written_second;
  // What the first call of the next second hands back.
  std::vector<PeerLineLimiter::LeftOut> left_out;
};

TEST(PeerLineLimiter, WritesTheFirstLinesOfEachAddressInASecondAndCountsTheRest) {
  constexpr uint32_t kRate = 5;
  const SecondCase cases[] = {
      {"both below the rate", 4, 1, 4, 1, {}},
      {"both at the rate", kRate, kRate, kRate, kRate, {}},
      {"one above the rate", 12, 3, kRate, 3, {{kFirst, 7}}},
      {"both above the rate", 6, 1000, kRate, kRate, {{kFirst, 1}, {kSecond, 995}}},
  };
  for (const SecondCase& test : cases) {
    SCOPED_TRACE(test.name);
    FakeClock clock;
    PeerLineLimiter limiter(clock, kRate);
    std::vector<PeerLineLimiter::LeftOut> ended;
    uint32_t written_first = 0;
    uint32_t written_second = 0;
    // Interleaved, half of them in the second's last millisecond: nothing is handed back
    // within it.
    const uint32_t lines = std::max(test.first_lines, test.second_lines);
    for (uint32_t i = 0; i < lines; ++i) {
      if (i == lines / 2)
        clock.Advance(999);
      if (i < test.first_lines)
        written_first += limiter.Admit(kFirst, ended) ? 1 : 0;
      EXPECT_TRUE(ended.empty());
      if (i < test.second_lines)
        written_second += limiter.Admit(kSecond, ended) ? 1 : 0;
      EXPECT_TRUE(ended.empty());
    }
    EXPECT_EQ(written_first, test.written_first);
    EXPECT_EQ(written_second, test.written_second);

    // The next second starts afresh for both, and hands back the counts once.
    clock.Advance(1);
    EXPECT_TRUE(limiter.Admit(kSecond, ended));
    EXPECT_EQ(ended, test.left_out);
    EXPECT_TRUE(limiter.Admit(kFirst, ended));
    EXPECT_TRUE(ended.empty());
  }
}

// A client that keeps below the rate loses no line however long it goes on, and a second
// without lines in between hands nothing back.
TEST(PeerLineLimiter, NeverLeavesOutALineOfAnAddressBelowTheRate) {
  FakeClock clock;
  PeerLineLimiter limiter(clock);
  std::vector<PeerLineLimiter::LeftOut> ended;
  for (int second = 0; second < 20; ++second) {
    for (uint32_t i = 0; i < PeerLineLimiter::kLinesPerSecond; ++i) {
      EXPECT_TRUE(limiter.Admit(kFirst, ended)) << second << " " << i;
      EXPECT_TRUE(ended.empty());
      clock.Advance(1000 / PeerLineLimiter::kLinesPerSecond - 1);
    }
    clock.Advance(1000 -
                  (1000 / PeerLineLimiter::kLinesPerSecond - 1) * PeerLineLimiter::kLinesPerSecond);
  }
}

}  // namespace
}  // namespace velmoran
