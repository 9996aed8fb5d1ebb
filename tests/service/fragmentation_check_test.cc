/*
 * Checks when FragmentationWarning speaks up and its exact text, over block sizes on both sides of
 * an MTU.
 */
#include "service/fragmentation_check.h"

#include <gtest/gtest.h>

namespace velmoran {
namespace {

// The derived numbers are passed in, not computed, so the test does not repeat the arithmetic it
// checks.
std::string Warned(int32_t block, int64_t bytes, int mtu, int fragments, int largest) {
  return "Data_Block " + std::to_string(block) + " makes datagrams of " + std::to_string(bytes) +
         " bytes, more than the MTU " + std::to_string(mtu) + " of eth0: each travels as " +
         std::to_string(fragments) +
         " fragments, and on a lossy link a client may never complete a file; keep Data_Block at " +
         std::to_string(largest) + " or below on this network.";
}

TEST(FragmentationWarning, WarnsWhenADataDatagramExceedsTheMtu) {
  struct Case {
    int32_t block;
    int mtu;
    std::optional<std::string> warning;
  };
  // For 8192 on 1500: 8192 + 77 = 8269 bytes; less the 20-byte IP header, 8249 bytes at 1480 a
  // fragment make 6, and 1500 - 77 = 1423 is the largest block.
  const Case cases[] = {
      {1423, 1500, std::nullopt},  // 1423 + 49 + 28 = 1500: one frame
      {1424, 1500, Warned(1424, 1501, 1500, 2, 1423)},
      {8192, 1500, Warned(8192, 8269, 1500, 6, 1423)},
      {8192, 9000, std::nullopt},
      {12367, 9000, Warned(12367, 12444, 9000, 2, 8923)},
      {1300, 1280, Warned(1300, 1377, 1280, 2, 1203)},
      {12367, 65536, std::nullopt},  // loopback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block) + " on " + std::to_string(c.mtu));
    EXPECT_EQ(FragmentationWarning(c.block, "eth0", c.mtu), c.warning);
  }
}

}  // namespace
}  // namespace velmoran
