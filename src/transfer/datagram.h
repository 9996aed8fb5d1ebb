#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/udp_sender.h"
#include "state/counters.h"

namespace velmoran {

// The UDP datagrams the service sends to port 10081. Every one begins with a 49-byte header:
// type, 14 type-specific bytes, the flag byte 1 and the 33-byte file tag (32 hexadecimal digits
// and a zero byte). Integers are little-endian, written byte by byte.
inline constexpr size_t kHeaderSize = 49;
inline constexpr size_t kDatagramBufferSize = 12416;
inline constexpr size_t kMaxBlockSize = kDatagramBufferSize - kHeaderSize;  // 12367
inline constexpr size_t kFileTagBytes = 33;
inline constexpr size_t kFileTagOffset = 16;
inline constexpr size_t kFlagOffset = 15;

inline constexpr uint8_t kDatagramData = 1;
inline constexpr uint8_t kDatagramEnd = 255;
inline constexpr uint8_t kDatagramNotFound = 240;

// Data datagram fields.
inline constexpr size_t kFileSizeOffset = 1;
inline constexpr size_t kBlockIndexOffset = 5;
inline constexpr size_t kLengthOffset = 9;
inline constexpr size_t kChecksumOffset = 11;
// End datagram: the task number.
inline constexpr size_t kTaskNumberOffset = 1;

using HeaderDatagram = std::array<uint8_t, kHeaderSize>;

// The sum of the bytes, each unsigned, modulo 2^32.
uint32_t PayloadChecksum(std::span<const uint8_t> payload);

// Writes the header of a data datagram into the first 49 bytes of `datagram`, the checksum
// computed over the `length` payload bytes that follow it there.
void WriteDataHeader(std::span<uint8_t> datagram, uint32_t file_size, uint32_t block_index,
                     uint16_t length, std::string_view file_tag);

// The end datagram of a transfer of task `task_number`.
HeaderDatagram EndDatagram(uint16_t task_number, std::string_view file_tag);
// The datagram that tells clients the file cannot be read.
HeaderDatagram NotFoundDatagram(std::string_view file_tag);

// How one send went: whether the datagram went out whole and, when not, the system error
// (0: the system took fewer bytes).
struct SendOutcome {
  bool sent = false;
  int error = 0;
};

// Sends one datagram, once, and counts it: as `kind` when it went out whole, as a send error
// when it did not.
SendOutcome SendCounted(UdpSocket& socket, const Ipv4Endpoint& destination,
                        std::span<const uint8_t> datagram, DatagramKind kind, Counters& counters);

// A datagram as a client reads it. The payload views the received bytes.
struct DatagramFields {
  uint8_t type = 0;
  std::string_view file_tag;  // the tag field up to its zero byte
  // Data datagrams.
  uint32_t file_size = 0;
  uint32_t block_index = 0;
  uint32_t checksum = 0;
  std::span<const uint8_t> payload;  // the `Length` bytes behind the header
  // End datagrams.
  uint16_t task_number = 0;
};

// Reads a received datagram. Nothing when it is shorter than the header, its tag field has no
// zero byte, or a data datagram's `Length` runs past the bytes received. Other types are read
// as their header alone.
std::optional<DatagramFields> DecodeDatagram(std::span<const uint8_t> datagram);

// Little-endian fields, for readers of datagrams.
uint16_t ReadU16(std::span<const uint8_t> bytes, size_t offset);
uint32_t ReadU32(std::span<const uint8_t> bytes, size_t offset);

}  // namespace velmoran
