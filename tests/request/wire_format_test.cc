/*
 * Checks the request and reply wire format from both ends: requests laid out byte by byte are
 * decoded, lists of missing blocks are packed into words and marked back into a block map, and
 * replies are built, sent and read again. Helpers build the expected bytes, flags and log lines
 * independently, so that an encoder and decoder wrong in the same way still fail. Most tests are
 * tables whose case name goes into the failure trace. The last group runs over a real loopback TCP
 * connection, where a fixture holds both ends, a receive buffer and a captured log; Connect() must
 * come before its other helpers.
 */
#include "request/wire_format.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/task.h"
#include "support/log_capture.h"

namespace velmoran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A zeroed receive buffer holding a request: type, bytes 1..4, protocol, path field and list.
// `path` is written without a NUL of its own; the zeroed buffer ends it unless it fills the
// field.
std::vector<uint8_t> RequestBytes(uint8_t type, uint32_t bytes_1_to_4, uint8_t protocol,
                                  std::string_view path, const std::vector<uint32_t>& words = {}) {
  // Whatever is not written below stays zero, so a request without words has zeros where its list
  // would start.
  std::vector<uint8_t> buffer(kRequestBufferBytes, 0);
  buffer[0] = type;
  // Low byte first: 0x04030201 is stored as 01 02 03 04 in bytes 1 to 4. A progress request reads
  // its stage from the first of these, and the other types read a 32-bit word count from all four.
  for (size_t i = 0; i < 4; ++i)
    buffer[1 + i] = static_cast<uint8_t>(bytes_1_to_4 >> (8 * i));
  buffer[kRequestProtocolOffset] = protocol;
  std::copy(path.begin(), path.end(), buffer.begin() + kRequestPathOffset);
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t b = 0; b < 4; ++b)
      buffer[kRequestHeaderBytes + 4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  return buffer;
}

// A log line after its time stamp: the tag column, a blank and the text.
std::string LogBody(int line, std::string_view text) {
  // "SocketHandle(420)" has 17 characters, so 13 blanks pad the column to 30. The resize would
  // also cut a longer tag.
  std::string column = "SocketHandle(" + std::to_string(line) + ")";
  column.resize(30, ' ');
  return column + " " + std::string(text);
}

// One encoded buffer and the fields it must decode to. `expected` lists type, stage, segment
// count, protocol, path and received length in that order. Stage and count come from the same
// bytes, so a progress request with stage 3 also shows a count of 3.
struct DecodeCase {
  std::string name;
  std::vector<uint8_t> buffer;
  int received_length;
  Request expected;
};

// The path field is 96 bytes and needs a NUL inside it, so 95 characters are the longest path. A
// path that fills the field decodes as empty, while the other fields are still read. An empty path
// in the result therefore covers both "none sent" and "not terminated".
TEST(DecodeRequest, ReadsTheFixedFields) {
  const std::string path_95(95, 'a');
  const std::string path_96(96, 'a');
  const std::vector<DecodeCase> cases = {
      {"progress with stage",
       RequestBytes(kRequestProgress, 3, 1, "firmware/T1/wes.f01"),
       128,
       {kRequestProgress, 3, 3, 1, "firmware/T1/wes.f01", 128}},
      {"count assembled low byte first",
       RequestBytes(kRequestResend, 0x04030201, 1, "a/b/c"),
       140,
       {kRequestResend, 0x01, 0x04030201, 1, "a/b/c", 140}},
      {"old client",
       RequestBytes(kRequestNew, 0, 0, "snapshot/S1/img.f02"),
       128,
       {kRequestNew, 0, 0, 0, "snapshot/S1/img.f02", 128}},
      {"empty path", RequestBytes(kRequestNew, 0, 1, ""), 128, {kRequestNew, 0, 0, 1, "", 128}},
      {"95 characters fit",
       RequestBytes(kRequestNew, 0, 1, path_95),
       128,
       {kRequestNew, 0, 0, 1, path_95, 128}},
      {"96 characters without a NUL are refused",
       RequestBytes(kRequestNew, 0, 1, path_96),
       128,
       {kRequestNew, 0, 0, 1, "", 128}},
      {"nothing received", std::vector<uint8_t>(kRequestBufferBytes, 0), 0, {0, 0, 0, 0, "", 0}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = DecodeRequest(c.buffer, c.received_length);
    EXPECT_EQ(request.type, c.expected.type);
    EXPECT_EQ(request.stage, c.expected.stage);
    EXPECT_EQ(request.segment_count, c.expected.segment_count);
    EXPECT_EQ(request.protocol, c.expected.protocol);
    EXPECT_EQ(request.path, c.expected.path);
    EXPECT_EQ(request.received_length, c.expected.received_length);
  }
}

// An announced word count set against the bytes that really arrived. `words_used` is what must
// survive of the list, and `log` is empty exactly when count and length agree.
struct LengthCase {
  std::string name;
  uint32_t announced;
  int received_length;
  size_t words_used;
  std::vector<std::string> log;
};

// The words used are the whole ones past the 128-byte header, whatever the count says: 134 bytes
// leave 6, which is one word. The logged loss is 128 + 4 * announced - received in signed 32-bit
// arithmetic, so 1 announced with 140 received gives 132 - 140 = -8. For a request shorter than
// the header the log shows the negative quotient, (100 - 128) / 4 = -7, yet the list is empty.
TEST(DecodeSegmentList, UsesTheWordsThatArrived) {
  const auto lack = [](std::string_view text) { return LogBody(420, text); };
  const std::vector<LengthCase> cases = {
      {"whole", 3, 140, 3, {}},
      {"empty list, whole", 0, 128, 0, {}},
      {"one word short",
       3,
       136,
       2,
       {lack("\t[Packet Lack] Only receive 136 bytes(Lost 4 bytes), MissingBlockSegment 3 => 2")}},
      {"more than announced",
       1,
       140,
       3,
       {lack("\t[Packet Lack] Only receive 140 bytes(Lost -8 bytes), MissingBlockSegment 1 => 3")}},
      {"part of a word",
       2,
       134,
       1,
       {lack("\t[Packet Lack] Only receive 134 bytes(Lost 2 bytes), MissingBlockSegment 2 => 1")}},
      {"header only",
       2,
       131,
       0,
       {lack("\t[Packet Lack] Only receive 131 bytes(Lost 5 bytes), MissingBlockSegment 2 => 0")}},
      {"shorter than the header",
       2,
       100,
       0,
       {lack("\t[Packet Lack] Only receive 100 bytes(Lost 36 bytes), MissingBlockSegment 2 => "
             "-7")}},
      // Huge counts are shown as the 32-bit values they are on the wire.
      {"count of all ones",
       0xFFFFFFFF,
       136,
       2,
       {lack(
           "\t[Packet Lack] Only receive 136 bytes(Lost -12 bytes), MissingBlockSegment -1 => 2")}},
      // 128 + 4 N wraps round to 136 in 32 bits; the request is still cut to what arrived.
      {"count whose 32-bit size matches",
       0x40000002,
       136,
       2,
       {lack("\t[Packet Lack] Only receive 136 bytes(Lost 0 bytes), MissingBlockSegment "
             "1073741826 => 2")}},
  };
  // The longest case receives 140 bytes, which is three words, so the fourth word must never show
  // up in a result.
  const std::vector<uint32_t> sent = {0x101, 0x102, 0x103, 0x104};
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer holds only what arrived; the rest stays zero.
    std::vector<uint8_t> buffer = RequestBytes(kRequestResend, c.announced, 1, "a/b/c", sent);
    // With 134 bytes received, this leaves the first word and the low half of the second. A
    // decoder that read past the received length would find zeros here, not the words that were
    // sent.
    std::fill(buffer.begin() + std::max(c.received_length, 0), buffer.end(), 0);
    testing::LogCapture log;
    const SegmentList list = DecodeSegmentList(buffer, c.received_length, log.logger());
    EXPECT_EQ(list.words, std::vector<uint32_t>(sent.begin(), sent.begin() + c.words_used));
    // The flag and the log line go together: a list is marked truncated in just those cases that
    // log a mismatch, including the one where more words arrived than were announced.
    EXPECT_EQ(list.truncated, !c.log.empty());
    EXPECT_EQ(log.Bodies(), c.log);
  }
}

// Loads the map's entries one by one into plain bytes, which can be compared as a vector and
// printed on failure.
std::vector<uint8_t> Marks(const BlockMap& map) {
  std::vector<uint8_t> marks;
  for (const auto& entry : map)
    marks.push_back(entry.load());
  return marks;
}

TEST(DecodeSegmentList, OddCountPairsWithTheBytesThatFollowTheList) {
  // An old client's pair (5, 9) cut after the low half of the 9: the first word is in use, and
  // the bytes of the second that did arrive end its pair.
  std::vector<uint8_t> buffer = RequestBytes(kRequestResend, 2, 0, "a/b/c", {5, 9});
  testing::LogCapture log;
  // 134 bytes are the header, the whole word 5 and two bytes of the next word. The 9 fits in its
  // low byte, so those two bytes and the zeros after them still read as 9.
  const SegmentList list = DecodeSegmentList(buffer, 134, log.logger());
  ASSERT_EQ(list.words, std::vector<uint32_t>{5});
  EXPECT_EQ(list.word_after, 9u);
  BlockMap map(12);
  // Protocol 0 reads words as pairs of first and last block. The lone 5 takes `word_after` as its
  // partner, so the blocks from 5 to 9 are marked.
  MarkMissingBlocks(list, 0, map);
  EXPECT_EQ(Marks(map), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0}));
}

TEST(DecodeSegmentList, ALongestListStaysInsideTheBuffer) {
  // Every word that one receive can carry, and a count that names many more.
  std::vector<uint8_t> buffer = RequestBytes(kRequestResend, 0xFFFFFFFF, 1, "a/b/c");
  // The list area runs from byte 128 to byte 12288, which is 12160 bytes or 3040 words. Filling it
  // with ones makes a word read from beyond it stand out, since `word_after` must be 0.
  std::fill(buffer.begin() + kRequestHeaderBytes, buffer.begin() + kMaxRequestBytes, 0xFF);
  testing::LogCapture log;
  const SegmentList list = DecodeSegmentList(buffer, kMaxRequestBytes, log.logger());
  EXPECT_EQ(list.words.size(), 3040u);
  EXPECT_EQ(list.word_after, 0u);
  EXPECT_TRUE(list.truncated);
  // A caller that claims more than the buffer holds gets only the words inside it.
  std::vector<uint8_t> small(kRequestHeaderBytes + 8, 0);
  // The claimed 200 bytes would hold 18 words, but the buffer ends 8 bytes after the header. The
  // buffer's own size is therefore a second bound beside the received length.
  EXPECT_EQ(DecodeSegmentList(small, 200, log.logger()).words.size(), 2u);
}

// A decoded list and the blocks it must mark in a map of `block_count` entries. `word_after`
// matters for protocol 0 with an odd number of words, where it completes the last pair.
struct MarkCase {
  std::string name;
  uint8_t protocol;
  std::vector<uint32_t> words;
  uint32_t word_after;
  size_t block_count;
  std::vector<std::pair<size_t, size_t>> marked;  // inclusive ranges
};

// A current word holds the first block above its low 10 bits and the number of further blocks in
// them: 0xC05 is 3 << 10 | 5, so blocks 3 to 8. An old pair is first and last, both included, and
// names nothing when last is below first. Ranges are clipped to the map, and one that starts at or
// past its end is ignored, even with values near the top of 32 bits.
TEST(MarkMissingBlocks, MarksTheNamedBlocksInsideTheMap) {
  constexpr uint32_t kMax = 0xFFFFFFFF;
  const std::vector<MarkCase> cases = {
      {"current: 0xC05 is 3 and five more", 1, {0xC05}, 0, 16, {{3, 8}}},
      {"current: several words", 1, {0x000, 0x2801}, 0, 16, {{0, 0}, {10, 11}}},
      {"current: one word covers 1024 blocks", 1, {0x3FF}, 0, 1100, {{0, 1023}}},
      {"current: clipped at the end", 1, {(8 << 10) | 5}, 0, 10, {{8, 9}}},
      {"current: starts past the end", 1, {(10 << 10) | 3}, 0, 10, {}},
      {"current: largest word", 1, {kMax}, 0, 16, {}},
      {"old: (7, 7) is one block", 0, {7, 7}, 0, 16, {{7, 7}}},
      {"old: (9, 4) is nothing", 0, {9, 4}, 0, 16, {}},
      {"old: two pairs", 0, {1, 2, 12, 13}, 0, 16, {{1, 2}, {12, 13}}},
      {"old: odd count pairs with the word after", 0, {2}, 4, 16, {{2, 4}}},
      {"old: odd count at the end of the request", 0, {3}, 0, 16, {}},
      {"old: odd count, block 0", 0, {0}, 0, 16, {{0, 0}}},
      {"old: clipped at the end", 0, {14, 40}, 0, 16, {{14, 15}}},
      {"old: starts past the end", 0, {16, 20}, 0, 16, {}},
      {"old: huge last", 0, {13, kMax}, 0, 16, {{13, 15}}},
      {"old: huge first and last", 0, {kMax, kMax}, 0, 16, {}},
      {"empty map", 1, {0xC05}, 0, 0, {}},
  };
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> expected(c.block_count, 0);
    // The ranges include their last block, hence the + 1 for the end iterator.
    for (const auto& [first, last] : c.marked)
      std::fill(expected.begin() + first, expected.begin() + last + 1, 1);
    const SegmentList list{c.words, c.word_after, false};

    // Sized exactly, so that a write past the end shows under the address sanitizer.
    BlockMap map(c.block_count);
    MarkMissingBlocks(list, c.protocol, map);
    EXPECT_EQ(Marks(map), expected);
    // The count reads the list alike: no case names a block twice.
    EXPECT_EQ(CountMissingBlocks(list, c.protocol, c.block_count),
              static_cast<uint64_t>(std::count(expected.begin(), expected.end(), 1)));
  }
}

// A list with the maximum number of words cannot show whether still more blocks are missing, so it
// yields a pace loss of 0 even though CountMissingBlocks returns a number for it. The short list
// gives 6 + 1 = 7.
TEST(PaceLossOf, CountsAListThatFitsAndNotOneThatFillsAWholeRequest) {
  const SegmentList short_list{{0x005u, 0x2800u}, 0, false};  // blocks 0-5 and 10
  EXPECT_EQ(PaceLossOf(short_list, 1, 100), 7U);
  // Each word names block 0 alone, so the plain sum is the number of words, and the file size of
  // 100 caps it.
  const SegmentList full_list{std::vector<uint32_t>(kMaxSegmentWords, 0x000u), 0, false};
  EXPECT_EQ(CountMissingBlocks(full_list, 1, 100), 100U);
  EXPECT_EQ(PaceLossOf(full_list, 1, 100), 0U);
}

// Counting adds up the words without looking for repeats: 6 + 6 gives 12 in a file of 16 blocks.
// The cap at the block count keeps the result possible for a file of 8, but it does not remove
// duplicates.
TEST(CountMissingBlocks, NeverCountsMoreThanTheFileHas) {
  // Blocks 0 to 5 named twice over, of a file of 8.
  const SegmentList list{{0x005, 0x005}, 0, false};
  EXPECT_EQ(CountMissingBlocks(list, 1, 16), 12U);
  EXPECT_EQ(CountMissingBlocks(list, 1, 8), 8U);
}

// Built from the range rather than from a C string, so the zero bytes inside a group reply are
// kept and compared.
std::string Bytes(const Reply& reply) {
  return std::string(reply.bytes().begin(), reply.bytes().end());
}

// A 24-byte reply: the code, the text, zeros, and the length word.
std::string GroupBytes(uint8_t code, std::string_view text, std::array<uint8_t, 4> length = {}) {
  // The code is byte 0, the text starts at byte 1 and the length word takes bytes 20 to 23. That
  // leaves 19 bytes for the text, and the longest dotted address needs 15.
  std::string bytes(kGroupReplyBytes, '\0');
  bytes[0] = static_cast<char>(code);
  // Replaces as many characters as it inserts, so the string keeps its 24 bytes and the zeros
  // after the text remain.
  bytes.replace(1, text.size(), text);
  for (size_t i = 0; i < 4; ++i)
    bytes[20 + i] = static_cast<char>(length[i]);
  return bytes;
}

TEST(Reply, OneByteRepliesAreTheCodeAlone) {
  for (const uint8_t code :
       {kReplyProgressAck, kReplyGiveUp, kReplyUnknownType, kReplyFileNotExist}) {
    EXPECT_EQ(Bytes(Reply::OneByte(code)), std::string(1, static_cast<char>(code)));
  }
  // The checks above use the constants on both sides and would pass with changed values. These
  // literals pin the codes that clients see on the wire.
  EXPECT_EQ(kReplyProgressAck, 0x12);
  EXPECT_EQ(kReplyGiveUp, 0xD0);
  EXPECT_EQ(kReplyUnknownType, 0xD2);
  EXPECT_EQ(kReplyFileNotExist, 0xF0);
}

// The length word is low byte first, so 0x3004 becomes 04 30 00 00. A received length passed with
// a code other than the partial one is dropped, and the word stays zero.
TEST(Reply, GroupRepliesCarryTheGroupText) {
  EXPECT_EQ(Bytes(Reply::Group(kReplyGroup, kCurrentGroupText)), GroupBytes(0x10, "239.192.65.84"));
  EXPECT_EQ(Bytes(Reply::Group(kReplyMember, kOldGroupText)), GroupBytes(0x13, "224.0.0.0"));
  // Only the partial reply carries the received length.
  EXPECT_EQ(Bytes(Reply::Group(kReplyGroup, kCurrentGroupText, 136)),
            GroupBytes(0x10, "239.192.65.84"));
  EXPECT_EQ(Bytes(Reply::Group(kReplyGroupPartial, kCurrentGroupText, 136)),
            GroupBytes(0x11, "239.192.65.84", {136, 0, 0, 0}));
  EXPECT_EQ(Bytes(Reply::Group(kReplyGroupPartial, kOldGroupText, 0x3004)),
            GroupBytes(0x11, "224.0.0.0", {0x04, 0x30, 0, 0}));
}

// The log tag and text depend on the reply code: 430 for give up and the progress acknowledgement,
// 432 for a missing file and 434 for the three group replies. An unknown-type reply is also tried
// three times but logs nothing when it fails.
TEST(SendReply, TriesThreeTimesThenLogsTheReplyKind) {
  constexpr std::string_view kGiveUpText =
      "[ERROR]Could not send give up message that may cause client wait to receive.";
  constexpr std::string_view kGroupText =
      "[ERROR]Could not send Multicast IP Address that may cause client failed to receive.";
  struct Case {
    Reply reply;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {Reply::OneByte(kReplyGiveUp), {LogBody(430, kGiveUpText)}},
      {Reply::OneByte(kReplyProgressAck), {LogBody(430, kGiveUpText)}},
      {Reply::OneByte(kReplyFileNotExist),
       {LogBody(432,
                "[ERROR]Could not send file not exist that may cause client wait to receive.")}},
      {Reply::Group(kReplyGroup, kCurrentGroupText), {LogBody(434, kGroupText)}},
      {Reply::Group(kReplyGroupPartial, kCurrentGroupText, 136), {LogBody(434, kGroupText)}},
      {Reply::Group(kReplyMember, kOldGroupText), {LogBody(434, kGroupText)}},
      {Reply::OneByte(kReplyUnknownType), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply.code()));
    testing::LogCapture log;
    int attempts = 0;
    // Stands in for the connection. It checks that each attempt is handed the whole reply again,
    // not a remainder, and then fails.
    const auto failing = [&](std::span<const char> data) {
      ++attempts;
      EXPECT_EQ(data.size(), c.reply.bytes().size());
      return Status::Error(EPIPE);
    };
    EXPECT_FALSE(SendReply(failing, c.reply, log.logger()));
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(log.Bodies(), c.log);
  }
}

TEST(SendReply, StopsAtTheFirstAttemptThatSends) {
  testing::LogCapture log;
  int attempts = 0;
  // Fails on calls 1 and 2 and succeeds on call 3, the last one allowed. Earlier failures must
  // leave no log line once a later attempt gets through.
  const auto third_succeeds = [&](std::span<const char>) {
    return ++attempts < 3 ? Status::Error(EAGAIN) : Status::Ok();
  };
  EXPECT_TRUE(SendReply(third_succeeds, Reply::OneByte(kReplyGiveUp), log.logger()));
  EXPECT_EQ(attempts, 3);
  EXPECT_THAT(log.Bodies(), IsEmpty());
}

// Copies encoded request bytes into a zeroed receive buffer, as one receive would.
RequestBuffer Received(const std::vector<uint8_t>& bytes) {
  // The braces zero the buffer, which the path's NUL and the bytes after the list rely on. The
  // copy has no bounds check, so callers check the size of `bytes` first.
  RequestBuffer buffer{};
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  return buffer;
}

// Encodes as a client would and decodes as the server does, for both protocols and at the limits
// of path and list length. Words go through unchanged, since the encoder does not interpret them;
// the old list here has an even count, so its pairs are whole.
TEST(EncodeRequest, RoundTripsThroughTheServerDecoders) {
  struct Case {
    std::string name;
    uint8_t type;
    uint8_t stage;  // Progress only
    uint8_t protocol;
    std::string path;
    std::vector<uint32_t> words;
  };
  const std::vector<uint32_t> longest(kMaxSegmentWords, 0xC05);
  const std::vector<Case> cases = {
      {"progress", kRequestProgress, 2, 1, "firmware/T1/wes.f01", {}},
      {"new, current client", kRequestNew, 0, 1, "firmware/T1/MSR.img", {}},
      {"new, old client", kRequestNew, 0, 0, "snapshot/S1/base.sfs", {}},
      {"resend, current words", kRequestResend, 0, 1, "firmware/T1/wes.fsa", {0xC05, 0x2801}},
      {"resend, old pairs", kRequestResend, 0, 0, "firmware/T1/wes.fsa", {7, 7, 9, 12}},
      {"member resend", kRequestMemberResend, 0, 1, "firmware/T1/wes.f02", {0x3FF}},
      {"95-character path", kRequestNew, 0, 1, std::string(95, 'p'), {}},
      {"longest list", kRequestResend, 0, 1, "a/b/c", longest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::vector<uint8_t>> bytes =
        c.type == kRequestProgress ? EncodeProgressRequest(c.stage, c.protocol, c.path)
                                   : EncodeFileRequest(c.type, c.protocol, c.path, c.words);
    ASSERT_TRUE(bytes.has_value());
    // The encoded request is cut to its content: 128 bytes plus 4 per word, so two words make 136.
    // The decoder takes its list length from this size.
    ASSERT_EQ(bytes->size(), kRequestHeaderBytes + 4 * c.words.size());
    ASSERT_LE(bytes->size(), kMaxRequestBytes);
    const RequestBuffer buffer = Received(*bytes);
    const int length = static_cast<int>(bytes->size());
    const Request request = DecodeRequest(buffer, length);
    EXPECT_EQ(request.type, c.type);
    EXPECT_EQ(request.protocol, c.protocol);
    EXPECT_EQ(request.path, c.path);
    // A progress request carries its stage where the others carry the word count, so the checks of
    // count and list below do not apply to it.
    if (c.type == kRequestProgress) {
      EXPECT_EQ(request.stage, c.stage);
      continue;
    }
    EXPECT_EQ(request.segment_count, c.words.size());
    testing::LogCapture log;
    const SegmentList list = DecodeSegmentList(buffer, length, log.logger());
    EXPECT_EQ(list.words, c.words);
    EXPECT_FALSE(list.truncated);
    EXPECT_THAT(log.Bodies(), IsEmpty());
  }
}

// The encoders return no value rather than cutting the input. Refused are an empty path, a path of
// 96 characters, which leaves no room for the NUL, a path with a NUL inside, and a list one word
// over the maximum.
TEST(EncodeRequest, RefusesWhatARequestCannotCarry) {
  const std::vector<uint32_t> too_long(kMaxSegmentWords + 1, 1);
  EXPECT_FALSE(EncodeFileRequest(kRequestNew, 1, ""));
  EXPECT_FALSE(EncodeFileRequest(kRequestNew, 1, std::string(96, 'p')));
  // The explicit length of 5 keeps the NUL and the 'c' in the string; without it the path would
  // simply be "a/b".
  EXPECT_FALSE(EncodeFileRequest(kRequestNew, 1, std::string("a/b\0c", 5)));
  EXPECT_FALSE(EncodeFileRequest(kRequestResend, 1, "a/b/c", too_long));
  EXPECT_FALSE(EncodeProgressRequest(1, 1, ""));
  EXPECT_FALSE(EncodeProgressRequest(1, 1, std::string(96, 'p')));
}

// The block flags the server marks from `words`.
std::vector<uint8_t> MarkedBy(const std::vector<uint32_t>& words, uint8_t protocol,
                              size_t block_count) {
  // The list is given a `word_after` of 0, so an odd old list would end in the pair (first, 0).
  // Whole pairs, as PackMissingBlocks makes them, do not use it.
  BlockMap map(block_count);
  MarkMissingBlocks(SegmentList{words, 0, false}, protocol, map);
  return Marks(map);
}

// Expected flags for runs with both ends included. Nothing is clipped here, so each run must lie
// inside `block_count`.
std::vector<uint8_t> Flags(size_t block_count, const std::vector<std::pair<size_t, size_t>>& runs) {
  std::vector<uint8_t> flags(block_count, 0);
  for (const auto& [first, last] : runs)
    std::fill(flags.begin() + first, flags.begin() + last + 1, 1);
  return flags;
}

// Packing and then marking must give back the same flags, neither more nor fewer. The run lengths
// sit around the 1024 blocks one current word can name, the first plus 1023 more: 1025 blocks need
// a second word, and 2049 need a third.
TEST(PackMissingBlocks, TheServerMarksExactlyTheMissingBlocks) {
  std::vector<uint8_t> scattered(5000, 0);
  uint32_t seed = 7;
  for (uint8_t& flag : scattered) {
    // A generator with a fixed seed gives the same pattern on each run, so a failure can be
    // repeated. Unsigned overflow wraps by definition, and the upper bits are used because the low
    // bits of such a generator repeat after short periods.
    seed = seed * 1103515245 + 12345;
    flag = (seed >> 16) % 3 == 0 ? 1 : 0;
  }
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"none", Flags(40, {})},
      {"all", Flags(40, {{0, 39}})},
      {"first and last", Flags(40, {{0, 0}, {39, 39}})},
      {"a run of 1024", Flags(3000, {{5, 1028}})},
      {"a run of 1025", Flags(3000, {{5, 1029}})},
      {"a run of 2049 to the end", Flags(2100, {{51, 2099}})},
      {"scattered", scattered},
  };
  for (const auto& [name, missing] : cases) {
    for (const uint8_t protocol : {uint8_t{1}, uint8_t{0}}) {
      SCOPED_TRACE(name + (protocol != 0 ? ", current" : ", old"));
      const std::vector<uint32_t> words = PackMissingBlocks(missing, protocol);
      EXPECT_EQ(MarkedBy(words, protocol, missing.size()), missing);
    }
  }
  // The words themselves, for one run of six blocks.
  EXPECT_THAT(PackMissingBlocks(Flags(16, {{3, 8}}), 1), ElementsAre(0xC05u));
  EXPECT_THAT(PackMissingBlocks(Flags(16, {{3, 8}}), 0), ElementsAre(3u, 8u));
  // Blocks 0 to 1024 are 1025 blocks. The first word takes 0 to 1023, and the second names block
  // 1024 with no further blocks.
  EXPECT_THAT(PackMissingBlocks(Flags(2000, {{0, 1024}}), 1), ElementsAre(0x3FFu, 1024u << 10));
}

// When the word limit is too small for the ten runs, the lowest blocks are asked for and the rest
// are left out. The current encoding spends one word per run and the old one two, so a limit of 5
// gives two old pairs in 4 words and a limit of 1 gives none.
TEST(PackMissingBlocks, AsksForTheLowestBlocksWithinTheWordLimit) {
  // Every other block missing: one run per block.
  std::vector<uint8_t> missing(20, 0);
  for (size_t block = 0; block < missing.size(); block += 2)
    missing[block] = 1;
  struct Case {
    uint8_t protocol;
    size_t max_words;
    size_t words;
    std::vector<std::pair<size_t, size_t>> named;
  };
  const std::vector<Case> cases = {
      {1, 3, 3, {{0, 0}, {2, 2}, {4, 4}}},
      {0, 5, 4, {{0, 0}, {2, 2}}},  // whole pairs only
      {0, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + "/" + std::to_string(c.max_words));
    const std::vector<uint32_t> words = PackMissingBlocks(missing, c.protocol, c.max_words);
    EXPECT_EQ(words.size(), c.words);
    EXPECT_EQ(MarkedBy(words, c.protocol, missing.size()), Flags(missing.size(), c.named));
  }
}

// With 10 bits used for the run length, 22 bits remain for the first block of a current word. The
// limit applies to where a run starts, not where it ends: a run from the last nameable block
// reaches past it through its length bits.
TEST(PackMissingBlocks, LeavesOutRunsPastWhatTheCurrentEncodingNames) {
  constexpr size_t kLimit = kCurrentEncodingBlockLimit;
  std::vector<uint8_t> missing(kLimit + 3, 0);
  missing[5] = 1;
  missing[kLimit - 1] = missing[kLimit] = 1;  // starts below the limit: named whole
  missing[kLimit + 2] = 1;                    // starts at it: left out
  const std::vector<uint32_t> words = PackMissingBlocks(missing, 1);
  EXPECT_THAT(words, ElementsAre(5u << 10, static_cast<uint32_t>((kLimit - 1) << 10 | 1)));
  // Old clients name any block.
  EXPECT_EQ(MarkedBy(PackMissingBlocks(missing, 0), 0, missing.size()), missing);
}

// Builds replies with the server's own code and decodes them as a client. One-byte replies give an
// empty address text, and a received length comes back for the partial reply alone: 136 passed
// with the plain group code reads as 0.
TEST(DecodeReply, ReadsWhatTheServerSends) {
  const auto decode = [](const Reply& reply) {
    const std::span<const char> bytes = reply.bytes();
    // Reply bytes are `char` and the decoder takes unsigned bytes; codes such as 0xD0 keep their
    // bit pattern in this conversion.
    const std::vector<uint8_t> wire(bytes.begin(), bytes.end());
    return DecodeReply(wire);
  };
  for (const uint8_t code :
       {kReplyProgressAck, kReplyGiveUp, kReplyUnknownType, kReplyFileNotExist}) {
    const std::optional<ReplyFields> reply = decode(Reply::OneByte(code));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, code);
    EXPECT_EQ(reply->group_address_text, "");
  }
  struct Case {
    uint8_t code;
    std::string text;
    int received_length;
    uint32_t expected_length;
  };
  for (const Case& c : std::vector<Case>{{kReplyGroup, kCurrentGroupText, 136, 0},
                                         {kReplyMember, kOldGroupText, 0, 0},
                                         {kReplyGroupPartial, kCurrentGroupText, 136, 136},
                                         {kReplyGroupPartial, "255.255.255.255", 0x3004, 0x3004}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const std::optional<ReplyFields> reply =
        decode(Reply::Group(c.code, c.text, c.received_length));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, c.code);
    EXPECT_EQ(reply->group_address_text, c.text);
    EXPECT_EQ(reply->received_length, c.expected_length);
  }
  EXPECT_FALSE(DecodeReply({}));
  // A group code promises 24 bytes. With 4 the decoder must refuse the reply rather than return
  // the part of the address it has.
  const std::vector<uint8_t> cut_group = {kReplyGroup, '2', '3', '9'};
  EXPECT_FALSE(DecodeReply(cut_group));
}

// The loopback address in host byte order; Connect() converts it with htonl.
constexpr uint32_t kLoopback = 0x7F000001;
// Upper bound in milliseconds for the server side's accept and receive calls.
constexpr int kWaitMs = 2000;

// A server connection and a plain client socket over loopback TCP.
class WireLoopbackTest : public ::testing::Test {
 protected:
  // Connects a client and accepts it on the server side.
  void Connect() {
    // Port 0 lets the system choose a free port, which is read back from the listener below, so
    // test runs do not collide.
    auto listener = TcpListener::Listen(0, 5);
    // A failed ASSERT leaves this helper but not the test that called it. The tests therefore wrap
    // Connect() in ASSERT_NO_FATAL_FAILURE, without which they would go on with an empty
    // `connection_`.
    ASSERT_TRUE(listener.ok()) << listener.error();
    client_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client_.valid()) << errno;
    // Client reads give up after a while instead of hanging a failed test.
    const timeval timeout{2, 0};
    setsockopt(client_.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener->port());
    address.sin_addr.s_addr = htonl(kLoopback);
    // The kernel completes the handshake from the listen queue before Accept is called, so one
    // thread can play both sides.
    ASSERT_EQ(connect(client_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0)
        << errno;
    auto accepted = listener->Accept(kWaitMs);
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    // Replaces a connection left from an earlier call, which lets a test call Connect() once per
    // loop pass.
    connection_.emplace(std::move(accepted.value()));
  }

  void ClientSends(std::string_view bytes) {
    ASSERT_EQ(send(client_.fd(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
  }

  // Everything the client reads up to the end of the stream, or nullopt when it does not end.
  std::optional<std::string> ClientReadsToEnd() {
    std::string received;
    std::array<char, 256> chunk{};
    // TCP may deliver a reply in pieces, so reading goes on until recv returns 0. The bound on the
    // loop stops a stream that never ends, and a timeout or error counts as no end.
    for (int i = 0; i < 100; ++i) {
      const ssize_t n = recv(client_.fd(), chunk.data(), chunk.size(), 0);
      if (n == 0)
        return received;
      if (n < 0)
        return std::nullopt;
      received.append(chunk.data(), static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  // Closes the client so that the server's side is reset rather than closed in order.
  void ClientResets() {
    // Lingering switched on with a time of zero makes close drop the connection with a reset
    // instead of the usual orderly end.
    const linger abort{1, 0};
    setsockopt(client_.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    client_ = Socket();
  }

  testing::LogCapture log_;
  Socket client_;
  std::optional<TcpConnection> connection_;
  RequestBuffer buffer_{};
};

TEST_F(WireLoopbackTest, ReceivesTheRequestIntoAZeroedBuffer) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Dirties the buffer first, so that the checks for zeros prove that ReceiveRequest clears it.
  buffer_.fill(0xEE);
  const std::vector<uint8_t> sent = RequestBytes(kRequestNew, 0, 1, "firmware/T1/MSR.img");
  // Sends the header alone out of the full-size buffer. The zeros behind it in `sent` are not
  // transmitted, but the comparison below still covers them and must find them in the received
  // buffer too.
  ClientSends(std::string_view(reinterpret_cast<const char*>(sent.data()), kRequestHeaderBytes));
  ASSERT_EQ(ReceiveRequest(*connection_, buffer_, kWaitMs), 128);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer_.begin()));
  EXPECT_TRUE(
      std::all_of(buffer_.begin() + 128, buffer_.end(), [](uint8_t byte) { return byte == 0; }));
  const Request request = DecodeRequest(buffer_, 128);
  EXPECT_EQ(request.type, kRequestNew);
  EXPECT_EQ(request.protocol, 1);
  EXPECT_EQ(request.path, "firmware/T1/MSR.img");
}

TEST_F(WireLoopbackTest, ReceivesAtMost12288Bytes) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Nothing reads while this is sent, so the send relies on the socket buffers to take it all. The
  // fill byte is not zero, so a byte written past the returned length would show.
  ClientSends(std::string(kRequestBufferBytes + 100, '\x7F'));
  const int received = ReceiveRequest(*connection_, buffer_, kWaitMs);
  // One receive may return any part of the stream, so the test checks a range and not an exact
  // length.
  EXPECT_GT(received, 0);
  EXPECT_LE(received, static_cast<int>(kMaxRequestBytes));
  EXPECT_TRUE(std::all_of(buffer_.begin() + received, buffer_.end(),
                          [](uint8_t byte) { return byte == 0; }));
}

TEST_F(WireLoopbackTest, NothingReceivedReadsAsAZeroedRequest) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  buffer_.fill(0xEE);
  // Closes the client before it has sent anything, so the server sees the end of the stream and
  // receives 0 bytes.
  client_ = Socket();
  EXPECT_EQ(ReceiveRequest(*connection_, buffer_, kWaitMs), 0);
  const Request request = DecodeRequest(buffer_, 0);
  EXPECT_EQ(request.type, 0);
  EXPECT_EQ(request.protocol, 0);
  EXPECT_TRUE(std::all_of(buffer_.begin(), buffer_.end(), [](uint8_t byte) { return byte == 0; }));
}

TEST_F(WireLoopbackTest, ClientReadsTheReplyThenTheEnd) {
  for (const Reply& reply :
       {Reply::OneByte(kReplyGiveUp), Reply::Group(kReplyGroupPartial, kCurrentGroupText, 136)}) {
    SCOPED_TRACE(static_cast<int>(reply.code()));
    ASSERT_NO_FATAL_FAILURE(Connect());
    SendReply(*connection_, reply, log_.logger());
    // Ends the stream for the client. With the connection left open, ClientReadsToEnd() would run
    // into its timeout and return no value.
    connection_->Close();
    EXPECT_EQ(ClientReadsToEnd(), Bytes(reply));
  }
  EXPECT_THAT(log_.Bodies(), IsEmpty());
}

TEST_F(WireLoopbackTest, ResetPeerFailsEveryAttemptAndLogsOnce) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ClientResets();
  // The server learns of the reset on its receive.
  EXPECT_EQ(ReceiveRequest(*connection_, buffer_, kWaitMs), 0);
  // All three attempts fail on the broken connection, yet one line is expected: the failure is
  // logged once after the last attempt, not for each one.
  SendReply(*connection_, Reply::Group(kReplyGroup, kCurrentGroupText), log_.logger());
  connection_->Close();
  EXPECT_THAT(log_.Bodies(),
              ElementsAre(LogBody(434,
                                  "[ERROR]Could not send Multicast IP Address that may "
                                  "cause client failed to receive.")));
}

}  // namespace
}  // namespace velmoran
