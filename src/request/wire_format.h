#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "platform/result.h"
#include "platform/socket.h"
#include "platform/wire_protocol.h"

namespace velmoran {

// The TCP request a client sends and the reply it gets: one request and at most one reply per
// connection. Integers on this wire are little-endian and assembled byte by byte. The request
// types, ports and group texts are in platform/wire_protocol.h.

// Reply codes (the first byte of every reply).
inline constexpr uint8_t kReplyGroup = 0x10;         // 24 bytes: listen to the group
inline constexpr uint8_t kReplyGroupPartial = 0x11;  // 24 bytes: as kReplyGroup, list cut short
inline constexpr uint8_t kReplyProgressAck = 0x12;   // 1 byte
inline constexpr uint8_t kReplyMember = 0x13;        // 24 bytes: already in the task
inline constexpr uint8_t kReplyGiveUp = 0xD0;        // 1 byte
inline constexpr uint8_t kReplyUnknownType = 0xD2;   // 1 byte
inline constexpr uint8_t kReplyFileNotExist = 0xF0;  // 1 byte

// The receive buffer, zeroed before each request, and the most one receive takes into it.
inline constexpr size_t kRequestBufferBytes = 12416;
inline constexpr size_t kMaxRequestBytes = 12288;
// The fixed part of a request; the missing block segment list follows it.
inline constexpr size_t kRequestHeaderBytes = 128;
// The path field at byte 16: at most 95 characters and a NUL.
inline constexpr size_t kRequestPathOffset = 16;
inline constexpr size_t kRequestPathBytes = 96;
inline constexpr size_t kRequestProtocolOffset = 15;

inline constexpr size_t kGroupReplyBytes = 24;

using RequestBuffer = std::array<uint8_t, kRequestBufferBytes>;

// The fixed part of a received request.
struct Request {
  uint8_t type = 0;
  uint8_t stage = 0;           // byte 1: a Progress report's stage, as sent
  uint32_t segment_count = 0;  // bytes 1..4: the list words a MemberResend or Resend announces
  uint8_t protocol = 0;        // byte 15: nonzero for current clients, 0 for old ones
  std::string path;            // the path field up to its NUL; empty when it has none
  int received_length = 0;     // what the receive returned; 0 when it failed
};

// Reads a request out of `buffer` (the zeroed receive buffer; bytes past its end read as 0).
// A path field without a NUL in its 96 bytes gives an empty path, which callers refuse.
Request DecodeRequest(std::span<const uint8_t> buffer, int received_length);

// The missing block segment list of a MemberResend or Resend request, after the length rule.
struct SegmentList {
  std::vector<uint32_t> words;  // the words in use
  uint32_t word_after = 0;      // the buffer word that follows them: pairs an odd last word
  bool truncated = false;       // the received length did not match the announced count
};

// Applies the length rule: a list request is expected to be 128 + 4 N bytes long. When the
// received length differs, logs "[Packet Lack]" and uses the words that arrived, (received -
// 128) / 4 of them (none when fewer than 132 bytes came), marking the list truncated.
// Call it where the list is turned into blocks: the log line and the truncated flag belong to
// a request whose list is used.
SegmentList DecodeSegmentList(std::span<const uint8_t> buffer, int received_length, Logger& logger);
// The same list without the log line, for a look at it that does not use it.
SegmentList ReadSegmentList(std::span<const uint8_t> buffer, int received_length);

// Sets the entry of every block the list names to 1. `protocol` nonzero: each word names
// blocks word >> 10 to (word >> 10) + (word & 0x3FF); zero: the words are (first, last) pairs,
// both ends included, and a pair whose first exceeds its last names nothing. Blocks at or past
// the end of the map (a task's BlockMap) are not marked.
void MarkMissingBlocks(const SegmentList& list, uint8_t protocol,
                       std::span<std::atomic<uint8_t>> block_map);
// The blocks below `block_count` that the list names, read as MarkMissingBlocks reads it; a
// block named twice counts twice, the sum never above `block_count`.
uint64_t CountMissingBlocks(const SegmentList& list, uint8_t protocol, size_t block_count);
// The blocks a list names, as the adaptive pace judges a round by: none for a list that fills a
// whole request (kMaxSegmentWords words). Such a list is the first of several (the rest follow
// as MemberResend requests), the client's blocks it names are a part of what it lost, and so
// many runs are the scattered losses of a lossy link rather than a pace it cannot take.
uint64_t PaceLossOf(const SegmentList& list, uint8_t protocol, size_t block_count);
// True when `list` fills a whole request: a current client sends the rest of such a list in
// MemberResend requests.
bool FillsARequest(const SegmentList& list, uint8_t protocol);

// A reply as it goes on the wire: 1 byte, or 24 bytes for the group replies.
class Reply {
 public:
  // kReplyProgressAck, kReplyGiveUp, kReplyUnknownType or kReplyFileNotExist.
  static Reply OneByte(uint8_t code);
  // kReplyGroup, kReplyGroupPartial or kReplyMember with the task's group address text; only
  // kReplyGroupPartial carries `received_length` (bytes 20..23, low byte first).
  static Reply Group(uint8_t code, std::string_view group_address_text, int received_length = 0);

  uint8_t code() const { return static_cast<uint8_t>(bytes_[0]); }
  std::span<const char> bytes() const { return std::span(bytes_).first(size_); }

 private:
  Reply() = default;

  std::array<char, kGroupReplyBytes> bytes_{};
  size_t size_ = 1;
};

// One send of a whole reply.
using ReplySend = std::function<Status(std::span<const char>)>;

inline constexpr int kReplySendAttempts = 3;

// Sends `reply` with up to three attempts, each of its full length. After the third failure
// logs the reply kind's ERROR line (none for kReplyUnknownType). True when it went out.
bool SendReply(const ReplySend& send, const Reply& reply, Logger& logger);
// A reply is the last thing a connection carries: it goes out with the connection's close
// (TcpConnection::SendLast), which every caller makes right after.
bool SendReply(TcpConnection& connection, const Reply& reply, Logger& logger);

// Zeroes `buffer` and receives once, at most 12288 bytes, waiting at most `timeout_ms`.
// Returns the received length; 0 when the receive failed or the peer sent nothing, leaving
// the zeroed buffer (type 0, protocol 0).
int ReceiveRequest(TcpConnection& connection, RequestBuffer& buffer, int timeout_ms);

// The client's side: building requests and reading replies, the counterparts of the above.

// The most list words one request carries: what one receive takes in behind the fixed part.
inline constexpr size_t kMaxSegmentWords = (kMaxRequestBytes - kRequestHeaderBytes) / 4;
// The blocks one word of the current encoding covers at most, and the first block past the
// 22 bits it has for a segment's first block.
inline constexpr uint32_t kMaxBlocksPerWord = 1024;
inline constexpr uint64_t kCurrentEncodingBlockLimit = uint64_t{1} << 22;

// A Progress request for `path`: type 221, the stage in byte 1. Nothing when the path is
// empty, longer than 95 characters or holds a NUL.
std::optional<std::vector<uint8_t>> EncodeProgressRequest(uint8_t stage, uint8_t protocol,
                                                          std::string_view path);
// A New, Resend or MemberResend request for `path`: the word count in bytes 1..4, then the
// 128-byte fixed part is followed by the words. Nothing when the path cannot be sent (as
// above) or more than kMaxSegmentWords words are given.
std::optional<std::vector<uint8_t>> EncodeFileRequest(uint8_t type, uint8_t protocol,
                                                      std::string_view path,
                                                      std::span<const uint32_t> segment_words = {});

// Packs the blocks whose flag in `missing` is nonzero into list words, lowest blocks first, in
// the encoding `protocol` selects: nonzero, one word per run of at most 1024 blocks, (first <<
// 10) | (count - 1); zero, a (first, last) pair per run. At most `max_words` words (whole pairs
// for old clients); the blocks left over are asked for in a later request. A run that starts
// at block 2^22 or later cannot be named in the current encoding and is left out.
std::vector<uint32_t> PackMissingBlocks(std::span<const uint8_t> missing, uint8_t protocol,
                                        size_t max_words = kMaxSegmentWords);

// A reply as a client reads it.
struct ReplyFields {
  uint8_t code = 0;
  std::string group_address_text;  // the group replies: the text in bytes 1..19 up to its NUL
  uint32_t received_length = 0;    // kReplyGroupPartial: bytes 20..23
};

// Reads a reply. Nothing when no byte came, or a group reply came with fewer than 24 bytes.
// Any other code is read from its first byte alone.
std::optional<ReplyFields> DecodeReply(std::span<const uint8_t> bytes);

}  // namespace velmoran
