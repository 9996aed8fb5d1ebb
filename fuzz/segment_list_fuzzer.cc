// The missing-block segment list: decoding a received request's list and marking its blocks in
// block maps of any size, in either encoding.
//
// Input: bytes 0..3 give the block count, byte 4 the protocol byte, the rest the received
// request as the dispatcher's receive leaves it in its buffer. The count is the 16-bit number
// in bytes 0..1 shifted right by byte 3 mod 16; when byte 3 is 0xFF, it lies within 2048 blocks
// of the current encoding's 2^22-block limit instead (rare, since such maps are slow to check).
// Checks that the marks are exactly the blocks the words name, and that packing the marked
// blocks with the client's encoder and marking them again gives them back.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/logger.h"
#include "platform/fake_clock.h"
#include "request/wire_format.h"
#include "state/task.h"

namespace velmoran {
namespace {

constexpr uint8_t kNearLimit = 0xFF;

void Check(bool holds) {
  if (!holds)
    std::abort();
}

// The blocks `list` names, written out word by word, clipped to the map.
std::vector<uint8_t> Expected(const SegmentList& list, uint8_t protocol, size_t block_count) {
  std::vector<uint8_t> expected(block_count, 0);
  const auto mark = [&](uint64_t first, uint64_t last) {
    for (uint64_t block = first; block <= last && block < block_count; ++block)
      expected[block] = 1;
  };
  if (protocol != 0) {
    for (const uint32_t word : list.words)
      mark(word >> 10, (word >> 10) + (word & 0x3FF));
  } else {
    for (size_t i = 0; i < list.words.size(); i += 2)
      mark(list.words[i], i + 1 < list.words.size() ? list.words[i + 1] : list.word_after);
  }
  return expected;
}

std::vector<uint8_t> Flags(const BlockMap& map) {
  std::vector<uint8_t> flags(map.size());
  for (size_t block = 0; block < map.size(); ++block)
    flags[block] = map[block].load();
  return flags;
}

}  // namespace
}  // namespace velmoran

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmoran;
  constexpr size_t kPrefix = 5;
  if (size < kPrefix || size - kPrefix > kMaxRequestBytes)
    return -1;
  const uint32_t count_bits = data[0] | data[1] << 8;
  const size_t block_count = data[3] == kNearLimit
                                 ? kCurrentEncodingBlockLimit - 2048 + count_bits % 4096
                                 : count_bits >> (data[3] % 16);
  const uint8_t protocol = data[4];
  const size_t received = size - kPrefix;

  static const FakeClock clock;
  static Logger logger(clock, "");
  RequestBuffer buffer{};
  std::memcpy(buffer.data(), data + kPrefix, received);
  const SegmentList list = DecodeSegmentList(buffer, static_cast<int>(received), logger);

  // The length rule: the announced words when the length matches, else those that arrived.
  const uint32_t announced =
      buffer[1] | buffer[2] << 8 | buffer[3] << 16 | static_cast<uint32_t>(buffer[4]) << 24;
  const bool matches = received == kRequestHeaderBytes + 4 * uint64_t{announced};
  Check(list.truncated == !matches);
  Check(list.words.size() ==
        (matches ? announced
                 : (received > kRequestHeaderBytes ? (received - kRequestHeaderBytes) / 4 : 0)));
  Check(list.words.size() <= kMaxSegmentWords);

  BlockMap map(block_count);
  MarkMissingBlocks(list, protocol, map);
  const std::vector<uint8_t> marked = Flags(map);
  Check(marked == Expected(list, protocol, block_count));

  // The client's packing of the marked blocks names them again, except what it leaves for a
  // later request: runs past the current encoding's reach, or past the words one request holds.
  const std::vector<uint32_t> words = PackMissingBlocks(marked, protocol);
  Check(words.size() <= kMaxSegmentWords);
  BlockMap again(block_count);
  MarkMissingBlocks(SegmentList{words, 0, false}, protocol, again);
  const std::vector<uint8_t> remarked = Flags(again);
  const bool room_left = words.size() + (protocol != 0 ? 1 : 2) <= kMaxSegmentWords;
  const size_t reach =
      protocol != 0 ? std::min<size_t>(block_count, kCurrentEncodingBlockLimit) : block_count;
  for (size_t block = 0; block < block_count; ++block) {
    Check(remarked[block] <= marked[block]);
    if (room_left && block < reach)
      Check(remarked[block] == marked[block]);
  }
  return 0;
}
