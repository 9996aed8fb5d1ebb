/*
 * Builds, sends and reads the service's UDP datagrams. The writers first fill the part shared by
 * all types (type, flag and zero-padded file tag), then the type-specific bytes through
 * little-endian helpers. DecodeDatagram reverses this and returns views into the received bytes,
 * so those must outlive its result. SendCounted makes one send attempt and records its outcome in
 * the shared counters. Buffer sizes are the callers' duty everywhere except in DecodeDatagram,
 * which checks them before it reads.
 */
#include "transfer/datagram.h"

#include <algorithm>
#include <cstring>

namespace velmoran {

namespace {

void WriteU16(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void WriteU32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Type, flag and file tag; the type-specific bytes stay as they are.
void WriteCommon(std::span<uint8_t> datagram, uint8_t type, std::string_view file_tag) {
  datagram[0] = type;
  datagram[kFlagOffset] = 1;
  // A longer tag is cut to 32 characters, so the fill below writes at least one zero byte, which
  // DecodeDatagram needs to find the tag's end. A 32-character tag ends at offset 48, the last
  // header byte, and that byte becomes the zero.
  const size_t tag_length = std::min(file_tag.size(), kFileTagBytes - 1);
  std::copy_n(file_tag.begin(), tag_length, datagram.begin() + kFileTagOffset);
  std::fill(datagram.begin() + static_cast<ptrdiff_t>(kFileTagOffset + tag_length),
            datagram.begin() + kHeaderSize, uint8_t{0});
}

}  // namespace

uint32_t PayloadChecksum(std::span<const uint8_t> payload) {
  // Eight bytes at a time: the even and the odd bytes of a word land in four 16-bit lanes,
  // each taking at most 2 x 255 per word, so the lanes are folded into the sum every 128 words
  // before they can overflow.
  constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FF;
  // 128 words add at most 128 x 510 = 65280 to a lane, which fits in 16 bits; 129 could reach
  // 65790 and carry into the next lane.
  constexpr size_t kWordsPerFold = 128;
  uint32_t sum = 0;
  size_t at = 0;
  const auto fold = [&sum](uint64_t lanes) {
    for (int lane = 0; lane < 4; ++lane)
      sum += static_cast<uint32_t>((lanes >> (16 * lane)) & 0xFFFF);
  };
  while (payload.size() - at >= 8) {
    uint64_t lanes = 0;
    for (size_t words = 0; words < kWordsPerFold && payload.size() - at >= 8; ++words, at += 8) {
      uint64_t word;
      // Copied because a payload behind the 49-byte header need not be aligned for a 64-bit read.
      // Byte order does not matter, as all lanes end up in one sum.
      std::memcpy(&word, payload.data() + at, sizeof(word));
      lanes += (word & kLowBytes) + ((word >> 8) & kLowBytes);
    }
    fold(lanes);
  }
  // The last 0 to 7 bytes, too few for a word.
  for (; at < payload.size(); ++at)
    sum += payload[at];
  return sum;
}

void WriteDataHeader(std::span<uint8_t> datagram, uint32_t file_size, uint32_t block_index,
                     uint16_t length, std::string_view file_tag) {
  WriteCommon(datagram, kDatagramData, file_tag);
  WriteU32(datagram, kFileSizeOffset, file_size);
  WriteU32(datagram, kBlockIndexOffset, block_index);
  WriteU16(datagram, kLengthOffset, length);
  // The payload must already be in place behind the header, since the checksum is read from there.
  WriteU32(datagram, kChecksumOffset, PayloadChecksum(datagram.subspan(kHeaderSize, length)));
}

HeaderDatagram EndDatagram(uint16_t task_number, std::string_view file_tag) {
  // Zeroed first, so the type-specific bytes after the task number go out as 0.
  HeaderDatagram datagram{};
  WriteCommon(datagram, kDatagramEnd, file_tag);
  WriteU16(datagram, kTaskNumberOffset, task_number);
  return datagram;
}

HeaderDatagram NotFoundDatagram(std::string_view file_tag) {
  HeaderDatagram datagram{};
  WriteCommon(datagram, kDatagramNotFound, file_tag);
  return datagram;
}

std::optional<DatagramFields> DecodeDatagram(std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeaderSize)
    return std::nullopt;
  const std::span<const uint8_t> tag_field = datagram.subspan(kFileTagOffset, kFileTagBytes);
  const auto tag_end = std::find(tag_field.begin(), tag_field.end(), uint8_t{0});
  if (tag_end == tag_field.end())
    return std::nullopt;
  DatagramFields fields;
  fields.type = datagram[0];
  // The tag is hexadecimal text; its bytes are viewed as characters.
  fields.file_tag = std::string_view(reinterpret_cast<const char*>(tag_field.data()),
                                     static_cast<size_t>(tag_end - tag_field.begin()));
  if (fields.type == kDatagramEnd)
    fields.task_number = ReadU16(datagram, kTaskNumberOffset);
  if (fields.type != kDatagramData)
    return fields;
  const uint16_t length = ReadU16(datagram, kLengthOffset);
  // The size check above keeps this subtraction from wrapping. Bytes beyond the length are left
  // out of the payload.
  if (datagram.size() - kHeaderSize < length)
    return std::nullopt;
  fields.file_size = ReadU32(datagram, kFileSizeOffset);
  fields.block_index = ReadU32(datagram, kBlockIndexOffset);
  // Handed over as received, not compared with the payload here.
  fields.checksum = ReadU32(datagram, kChecksumOffset);
  fields.payload = datagram.subspan(kHeaderSize, length);
  return fields;
}

uint16_t ReadU16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

uint32_t ReadU32(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t value = 0;
  // Widened before the shift: a byte of 128 or more shifted by 24 would not fit in a signed int.
  for (size_t i = 0; i < 4; ++i)
    value |= uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

SendOutcome SendCounted(UdpSocket& socket, const Ipv4Endpoint& destination,
                        std::span<const uint8_t> datagram, DatagramKind kind, Counters& counters) {
  const Result<size_t> sent = socket.SendTo(destination, datagram);
  if (sent.ok() && sent.value() == datagram.size()) {
    counters.CountDatagrams(kind, 1, datagram.size());
    return {true, 0};
  }
  counters.datagram_send_errors.fetch_add(1);
  return {false, sent.ok() ? 0 : sent.error()};
}

}  // namespace velmoran
