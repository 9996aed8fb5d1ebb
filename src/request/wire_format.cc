#include "request/wire_format.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace velmoran {

namespace {

constexpr std::string_view kTag = "SocketHandle";
constexpr const char* kErrorDetail = "ERROR";

constexpr int kPacketLackLine = 420;
constexpr int kGiveUpSendLine = 430;
constexpr int kFileNotExistSendLine = 432;
constexpr int kGroupSendLine = 434;

// The group reply is built in a slightly larger zeroed buffer; its first 24 bytes are sent.
constexpr size_t kGroupBuildBytes = 26;
constexpr size_t kReceivedLengthOffset = 20;

// A request path field holds at most 95 characters and its NUL.
constexpr size_t kMaxPathChars = kRequestPathBytes - 1;
// Where a list request's word count goes (bytes 1..4).
constexpr size_t kSegmentCountOffset = 1;
constexpr size_t kStageOffset = 1;

uint8_t ReadByte(std::span<const uint8_t> buffer, size_t offset) {
  return offset < buffer.size() ? buffer[offset] : 0;
}

uint32_t ReadWord(std::span<const uint8_t> buffer, size_t offset) {
  return static_cast<uint32_t>(ReadByte(buffer, offset)) |
         static_cast<uint32_t>(ReadByte(buffer, offset + 1)) << 8 |
         static_cast<uint32_t>(ReadByte(buffer, offset + 2)) << 16 |
         static_cast<uint32_t>(ReadByte(buffer, offset + 3)) << 24;
}

void WriteWord(std::span<uint8_t> buffer, size_t offset, uint32_t word) {
  for (size_t i = 0; i < 4; ++i)
    buffer[offset + i] = static_cast<uint8_t>(word >> (8 * i));
}

bool SendablePath(std::string_view path) {
  return !path.empty() && path.size() <= kMaxPathChars && path.find('\0') == std::string_view::npos;
}

// The zeroed 128-byte fixed part with type, protocol and path.
std::vector<uint8_t> FixedPart(uint8_t type, uint8_t protocol, std::string_view path) {
  std::vector<uint8_t> bytes(kRequestHeaderBytes, 0);
  bytes[0] = type;
  bytes[kRequestProtocolOffset] = protocol;
  std::copy(path.begin(), path.end(), bytes.begin() + kRequestPathOffset);
  return bytes;
}

// Calls mark(first, end) for the blocks [first, end) of each range the list names, clipped to
// `block_count`. 64-bit bounds keep first + count and last + 1 from wrapping.
template <typename Mark>
void ForEachNamedRange(const SegmentList& list, uint8_t protocol, size_t block_count, Mark mark) {
  const auto mark_clipped = [&](uint64_t first, uint64_t last) {
    if (first > last || first >= block_count)
      return;
    mark(static_cast<size_t>(first),
         static_cast<size_t>(std::min<uint64_t>(last + 1, block_count)));
  };
  const std::vector<uint32_t>& words = list.words;
  if (protocol != 0) {
    for (const uint32_t word : words) {
      const uint64_t first = word >> 10;
      mark_clipped(first, first + (word & 0x3FF));
    }
    return;
  }
  for (size_t i = 0; i < words.size(); i += 2) {
    const uint32_t last = i + 1 < words.size() ? words[i + 1] : list.word_after;
    mark_clipped(words[i], last);
  }
}

// The ERROR text logged when a reply could not be sent, with its line; null for silent kinds.
struct SendFailure {
  int line = 0;
  const char* text = nullptr;
};

SendFailure SendFailureOf(uint8_t code) {
  switch (code) {
    case kReplyGiveUp:
    case kReplyProgressAck:
      return {kGiveUpSendLine,
              "Could not send give up message that may cause client wait to receive."};
    case kReplyFileNotExist:
      return {kFileNotExistSendLine,
              "Could not send file not exist that may cause client wait to receive."};
    case kReplyGroup:
    case kReplyGroupPartial:
    case kReplyMember:
      return {kGroupSendLine,
              "Could not send Multicast IP Address that may cause client failed to receive."};
    default:
      return {};
  }
}

}  // namespace

Request DecodeRequest(std::span<const uint8_t> buffer, int received_length) {
  Request request;
  request.type = ReadByte(buffer, 0);
  request.stage = ReadByte(buffer, 1);
  request.segment_count = ReadWord(buffer, 1);
  request.protocol = ReadByte(buffer, kRequestProtocolOffset);
  request.received_length = received_length;
  std::array<char, kRequestPathBytes> field{};
  for (size_t i = 0; i < field.size(); ++i)
    field[i] = static_cast<char>(ReadByte(buffer, kRequestPathOffset + i));
  // A field that fills all 96 bytes has no end: refused like an empty one rather than read on.
  const auto end = std::find(field.begin(), field.end(), '\0');
  if (end != field.end())
    request.path.assign(field.begin(), end);
  return request;
}

SegmentList ReadSegmentList(std::span<const uint8_t> buffer, int received_length) {
  SegmentList list;
  const uint32_t announced = ReadWord(buffer, 1);
  const int64_t expected = static_cast<int64_t>(kRequestHeaderBytes) + 4 * int64_t{announced};
  int64_t count = announced;
  // Decided in 64 bits, so that a count whose 32-bit size wraps round to the received length
  // is still caught.
  if (expected != received_length) {
    count = (int64_t{received_length} - static_cast<int64_t>(kRequestHeaderBytes)) / 4;
    list.truncated = true;
  }
  const int64_t fits = buffer.size() > kRequestHeaderBytes
                           ? static_cast<int64_t>((buffer.size() - kRequestHeaderBytes) / 4)
                           : 0;
  const size_t used = static_cast<size_t>(std::clamp<int64_t>(count, 0, fits));
  list.words.reserve(used);
  for (size_t i = 0; i < used; ++i)
    list.words.push_back(ReadWord(buffer, kRequestHeaderBytes + 4 * i));
  list.word_after = ReadWord(buffer, kRequestHeaderBytes + 4 * used);
  return list;
}

SegmentList DecodeSegmentList(std::span<const uint8_t> buffer, int received_length,
                              Logger& logger) {
  SegmentList list = ReadSegmentList(buffer, received_length);
  if (list.truncated) {
    // The line shows the announced count and the loss as 32-bit values.
    const uint32_t announced = ReadWord(buffer, 1);
    const int64_t expected = static_cast<int64_t>(kRequestHeaderBytes) + 4 * int64_t{announced};
    const int64_t count =
        (int64_t{received_length} - static_cast<int64_t>(kRequestHeaderBytes)) / 4;
    const auto lost = static_cast<int32_t>(static_cast<uint32_t>(expected) -
                                           static_cast<uint32_t>(received_length));
    char text[1024];
    std::snprintf(text, sizeof(text),
                  "\t[Packet Lack] Only receive %d bytes(Lost %d bytes), MissingBlockSegment "
                  "%d => %d",
                  received_length, lost, static_cast<int32_t>(announced),
                  static_cast<int32_t>(count));
    logger.WriteLog(kTag, kPacketLackLine, text);
  }
  return list;
}

void MarkMissingBlocks(const SegmentList& list, uint8_t protocol,
                       std::span<std::atomic<uint8_t>> block_map) {
  ForEachNamedRange(list, protocol, block_map.size(), [&](size_t first, size_t end) {
    // The merge is published to the task thread by the merge semaphore, not by these stores.
    for (size_t block = first; block < end; ++block)
      block_map[block].store(1, std::memory_order_relaxed);
  });
}

uint64_t CountMissingBlocks(const SegmentList& list, uint8_t protocol, size_t block_count) {
  uint64_t count = 0;
  ForEachNamedRange(list, protocol, block_count,
                    [&](size_t first, size_t end) { count += end - first; });
  return std::min<uint64_t>(count, block_count);
}

uint64_t PaceLossOf(const SegmentList& list, uint8_t protocol, size_t block_count) {
  return list.words.size() >= kMaxSegmentWords ? 0
                                               : CountMissingBlocks(list, protocol, block_count);
}

bool FillsARequest(const SegmentList& list, uint8_t protocol) {
  return protocol != 0 && list.words.size() >= kMaxSegmentWords;
}

Reply Reply::OneByte(uint8_t code) {
  Reply reply;
  reply.bytes_[0] = static_cast<char>(code);
  reply.size_ = 1;
  return reply;
}

Reply Reply::Group(uint8_t code, std::string_view group_address_text, int received_length) {
  // The code, then the group text NUL-terminated within 26 zeroed bytes (at most 24 of its
  // characters), of which the first 24 bytes are sent.
  std::array<char, kGroupBuildBytes> built{};
  built[0] = static_cast<char>(code);
  const size_t text_chars = std::min(group_address_text.size(), kGroupBuildBytes - 2);
  std::copy_n(group_address_text.begin(), text_chars, built.begin() + 1);
  if (code == kReplyGroupPartial) {
    const auto length = static_cast<uint32_t>(received_length);
    for (size_t i = 0; i < 4; ++i)
      built[kReceivedLengthOffset + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  Reply reply;
  std::copy_n(built.begin(), kGroupReplyBytes, reply.bytes_.begin());
  reply.size_ = kGroupReplyBytes;
  return reply;
}

bool SendReply(const ReplySend& send, const Reply& reply, Logger& logger) {
  for (int attempt = 0; attempt < kReplySendAttempts; ++attempt) {
    if (send(reply.bytes()).ok())
      return true;
  }
  if (const SendFailure failure = SendFailureOf(reply.code()); failure.text != nullptr)
    logger.WriteLog(kTag, failure.line, failure.text, kErrorDetail);
  return false;
}

bool SendReply(TcpConnection& connection, const Reply& reply, Logger& logger) {
  return SendReply([&](std::span<const char> data) { return connection.SendLast(data); }, reply,
                   logger);
}

int ReceiveRequest(TcpConnection& connection, RequestBuffer& buffer, int timeout_ms) {
  buffer.fill(0);
  // Bytes may be received through a char view of the buffer.
  const std::span<char> into(reinterpret_cast<char*>(buffer.data()), kMaxRequestBytes);
  const Result<size_t> received = connection.Receive(into, timeout_ms);
  return received.ok() ? static_cast<int>(received.value()) : 0;
}

std::optional<std::vector<uint8_t>> EncodeProgressRequest(uint8_t stage, uint8_t protocol,
                                                          std::string_view path) {
  if (!SendablePath(path))
    return std::nullopt;
  std::vector<uint8_t> bytes = FixedPart(kRequestProgress, protocol, path);
  bytes[kStageOffset] = stage;
  return bytes;
}

std::optional<std::vector<uint8_t>> EncodeFileRequest(uint8_t type, uint8_t protocol,
                                                      std::string_view path,
                                                      std::span<const uint32_t> segment_words) {
  if (!SendablePath(path) || segment_words.size() > kMaxSegmentWords)
    return std::nullopt;
  std::vector<uint8_t> bytes = FixedPart(type, protocol, path);
  WriteWord(bytes, kSegmentCountOffset, static_cast<uint32_t>(segment_words.size()));
  bytes.resize(kRequestHeaderBytes + 4 * segment_words.size());
  for (size_t i = 0; i < segment_words.size(); ++i)
    WriteWord(bytes, kRequestHeaderBytes + 4 * i, segment_words[i]);
  return bytes;
}

std::vector<uint32_t> PackMissingBlocks(std::span<const uint8_t> missing, uint8_t protocol,
                                        size_t max_words) {
  const size_t words_per_run = protocol != 0 ? 1 : 2;
  std::vector<uint32_t> words;
  size_t first = 0;
  while (words.size() + words_per_run <= max_words) {
    while (first < missing.size() && missing[first] == 0)
      ++first;
    if (first == missing.size() || (protocol != 0 && first >= kCurrentEncodingBlockLimit))
      break;
    // The run [first, end), cut at what one word covers in the current encoding.
    size_t end = first + 1;
    while (end < missing.size() && missing[end] != 0 &&
           (protocol == 0 || end - first < kMaxBlocksPerWord)) {
      ++end;
    }
    if (protocol != 0) {
      words.push_back(static_cast<uint32_t>(first << 10 | (end - first - 1)));
    } else {
      words.push_back(static_cast<uint32_t>(first));
      words.push_back(static_cast<uint32_t>(end - 1));
    }
    first = end;
  }
  return words;
}

std::optional<ReplyFields> DecodeReply(std::span<const uint8_t> bytes) {
  if (bytes.empty())
    return std::nullopt;
  ReplyFields reply;
  reply.code = bytes[0];
  if (reply.code != kReplyGroup && reply.code != kReplyGroupPartial && reply.code != kReplyMember)
    return reply;
  if (bytes.size() < kGroupReplyBytes)
    return std::nullopt;
  const std::span<const uint8_t> text = bytes.subspan(1, kReceivedLengthOffset - 1);
  reply.group_address_text.assign(text.begin(), std::find(text.begin(), text.end(), 0));
  if (reply.code == kReplyGroupPartial)
    reply.received_length = ReadWord(bytes, kReceivedLengthOffset);
  return reply;
}

}  // namespace velmoran
