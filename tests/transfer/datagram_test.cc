#include "transfer/datagram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmoran {
namespace {

using ::testing::ElementsAreArray;

constexpr char kFileTag[] = "0123456789abcdef0123456789abcdef";

// The 49-byte header as clients parse it: `type_bytes` are bytes 0..14, then the flag and the
// tag with its zero byte.
std::vector<uint8_t> Header(std::array<uint8_t, 15> type_bytes) {
  std::vector<uint8_t> header(type_bytes.begin(), type_bytes.end());
  header.push_back(1);
  const std::string tag = kFileTag;
  header.insert(header.end(), tag.begin(), tag.end());
  header.push_back(0);
  return header;
}

TEST(PayloadChecksum, SumsTheBytesAsUnsignedValues) {
  const std::array<uint8_t, 2> ff_01{0xFF, 0x01};
  EXPECT_EQ(PayloadChecksum(ff_01), 256U);
  const std::array<uint8_t, 4> high{0x80, 0x80, 0xFF, 0xFF};
  EXPECT_EQ(PayloadChecksum(high), 0x2FEU);
  EXPECT_EQ(PayloadChecksum({}), 0U);
}

TEST(PayloadChecksum, EqualsTheBytewiseSumForEveryLengthAndAlignment) {
  // The sum is taken a word at a time: lengths around the word size, unaligned starts, and the
  // largest block of 0xFF bytes (the lanes must not overflow).
  std::vector<uint8_t> bytes(kMaxBlockSize + 8);
  uint32_t seed = 12345;
  for (uint8_t& byte : bytes) {
    seed = seed * 1103515245 + 12345;
    byte = static_cast<uint8_t>(seed >> 16);
  }
  const auto bytewise = [](std::span<const uint8_t> payload) {
    uint32_t sum = 0;
    for (const uint8_t byte : payload)
      sum += byte;
    return sum;
  };
  for (const size_t offset : {0, 1, 3, 7}) {
    for (const size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 1023, 1024, 1025, 8832, 12367}) {
      const std::span<const uint8_t> payload(bytes.data() + offset, length);
      EXPECT_EQ(PayloadChecksum(payload), bytewise(payload)) << offset << "+" << length;
    }
  }
  const std::vector<uint8_t> all_ones(kMaxBlockSize, 0xFF);
  EXPECT_EQ(PayloadChecksum(all_ones), 0xFFu * kMaxBlockSize);
}

TEST(WriteDataHeader, PutsEveryFieldAtItsOffsetLowByteFirst) {
  // Stale bytes everywhere, so that a header byte left unwritten shows.
  std::vector<uint8_t> datagram(kHeaderSize + 4, 0xAA);
  datagram[kHeaderSize] = 0xFF;
  datagram[kHeaderSize + 1] = 0x01;
  WriteDataHeader(datagram, 0x04030201, 0x08070605, 2, kFileTag);

  EXPECT_THAT(std::vector<uint8_t>(datagram.begin(), datagram.begin() + kHeaderSize),
              ElementsAreArray(Header({0x01,                     // type
                                       0x01, 0x02, 0x03, 0x04,   // file size
                                       0x05, 0x06, 0x07, 0x08,   // block index
                                       0x02, 0x00,               // length
                                       0x00, 0x01, 0x00, 0x00})  // checksum 256
                               ));
  // The checksum covers the `length` payload bytes only; the payload itself is left alone.
  EXPECT_THAT(std::vector<uint8_t>(datagram.begin() + kHeaderSize, datagram.end()),
              ElementsAreArray({0xFF, 0x01, 0xAA, 0xAA}));
}

TEST(WriteDataHeader, ChecksumOfAFullBlockIsTheSumModulo2To32) {
  std::vector<uint8_t> datagram(kDatagramBufferSize, 0xFF);
  WriteDataHeader(datagram, 1, 0, static_cast<uint16_t>(kMaxBlockSize), kFileTag);
  EXPECT_EQ(ReadU16(datagram, kLengthOffset), kMaxBlockSize);
  EXPECT_EQ(ReadU32(datagram, kChecksumOffset), 255U * kMaxBlockSize);
}

TEST(EndDatagram, CarriesTheTaskNumberLowByteFirstAndZerosElsewhere) {
  const HeaderDatagram datagram = EndDatagram(0x1234, kFileTag);
  EXPECT_THAT(datagram,
              ElementsAreArray(Header({0xFF, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
}

TEST(NotFoundDatagram, HasOnlyTypeFlagAndTag) {
  const HeaderDatagram datagram = NotFoundDatagram(kFileTag);
  EXPECT_THAT(datagram, ElementsAreArray(Header({0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
}

TEST(DecodeDatagram, ReadsEveryDatagramTheSenderWrites) {
  // A data datagram as the sender builds it: header written over the payload in place.
  std::vector<uint8_t> data(kHeaderSize + 3, 0);
  data[kHeaderSize] = 0xFF;
  data[kHeaderSize + 1] = 0x01;
  data[kHeaderSize + 2] = 0x7F;
  WriteDataHeader(data, 70000, 0x01020304, 3, kFileTag);
  const std::optional<DatagramFields> block = DecodeDatagram(data);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, kDatagramData);
  EXPECT_EQ(block->file_tag, kFileTag);
  EXPECT_EQ(block->file_size, 70000U);
  EXPECT_EQ(block->block_index, 0x01020304U);
  EXPECT_THAT(std::vector<uint8_t>(block->payload.begin(), block->payload.end()),
              ElementsAreArray({0xFF, 0x01, 0x7F}));
  EXPECT_EQ(block->checksum, PayloadChecksum(block->payload));

  const HeaderDatagram end = EndDatagram(0x1234, kFileTag);
  const std::optional<DatagramFields> ended = DecodeDatagram(end);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->type, kDatagramEnd);
  EXPECT_EQ(ended->task_number, 0x1234);
  EXPECT_EQ(ended->file_tag, kFileTag);

  const HeaderDatagram not_found = NotFoundDatagram(kFileTag);
  const std::optional<DatagramFields> missing = DecodeDatagram(not_found);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->type, kDatagramNotFound);
  EXPECT_EQ(missing->file_tag, kFileTag);
}

TEST(DecodeDatagram, RefusesDatagramsThatDoNotHoldWhatTheyAnnounce) {
  std::vector<uint8_t> data(kHeaderSize + 8, 0);
  WriteDataHeader(data, 8, 0, 8, kFileTag);
  ASSERT_TRUE(DecodeDatagram(data).has_value());
  // The payload cut short of its Length.
  EXPECT_FALSE(DecodeDatagram(std::span(data).first(kHeaderSize + 7)).has_value());
  // Shorter than the header.
  const HeaderDatagram end = EndDatagram(1, kFileTag);
  EXPECT_FALSE(DecodeDatagram(std::span(end).first(kHeaderSize - 1)).has_value());
  // A tag field without its zero byte.
  HeaderDatagram untagged = end;
  untagged[kHeaderSize - 1] = 'x';
  EXPECT_FALSE(DecodeDatagram(untagged).has_value());
}

TEST(DatagramFields, ReadBackLittleEndian) {
  const std::array<uint8_t, 6> bytes{0x00, 0x78, 0x56, 0x34, 0x12, 0xFF};
  EXPECT_EQ(ReadU16(bytes, 1), 0x5678U);
  EXPECT_EQ(ReadU16(bytes, 4), 0xFF12U);
  EXPECT_EQ(ReadU32(bytes, 1), 0x12345678U);
  EXPECT_EQ(ReadU32(bytes, 2), 0xFF123456U);
}

}  // namespace
}  // namespace velmoran
