#include "file_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "log/logger.h"
#include "platform/fake_clock.h"
#include "platform/wire_protocol.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "transfer/datagram.h"
#include "transfer/file_tag.h"

namespace velmoran::client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The blocks a transfer of the fake service sends, marked as the service marks them.
using BlockMarks = std::vector<std::atomic<uint8_t>>;

constexpr char kPath[] = "firmware/T1/wes.f01";
// The service's address, the client's own, and another host's on the segment.
constexpr uint32_t kServiceAddress = 0x0AE70001;  // 10.231.0.1
constexpr uint32_t kClientAddress = 0x0AE7000B;   // 10.231.0.11
constexpr uint32_t kOtherHost = 0x0AE70063;       // 10.231.0.99

std::string Content(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>((i * 13 + size) % 256);
  return content;
}

// A data datagram as any sender may make one: block `index` of a file of `file_size` bytes,
// carrying `payload`.
std::vector<uint8_t> DataDatagram(uint32_t file_size, uint32_t index, const std::string& payload,
                                  const std::string& tag) {
  std::vector<uint8_t> datagram(kHeaderSize + payload.size(), 0);
  std::copy(payload.begin(), payload.end(), datagram.begin() + kHeaderSize);
  WriteDataHeader(datagram, file_size, index, static_cast<uint16_t>(payload.size()), tag);
  return datagram;
}

std::vector<uint8_t> Bytes(const HeaderDatagram& datagram) {
  return {datagram.begin(), datagram.end()};
}

// A datagram that reaches the client from `source`, sent to `destination`.
struct Delivered {
  std::vector<uint8_t> bytes;
  uint32_t source = kServiceAddress;
  uint32_t destination = 0;
};

// The service's side of one file in memory: it reads each request with the service's own
// decoders and queues the datagrams of the transfer it leads to, which Receive hands out, from
// the service's address to the group. Its clock passes only while the client waits: in
// Receive, when nothing is due, and in Pause.
class FakeService : public ServerLink {
 public:
  FakeService(std::string content, uint32_t block_size, uint8_t protocol)
      : content_(std::move(content)),
        block_size_(block_size),
        protocol_(protocol),
        group_(*ParseDottedQuad(protocol != 0 ? kCurrentGroupText : kOldGroupText)) {}

  uint32_t group() const { return group_; }

  // The reply code to request number n (from 0) when it should not be the usual one.
  std::map<size_t, uint8_t> reply_codes;
  // Blocks lost on the way in transfer number t (from 0).
  std::function<bool(int transfer, uint32_t block)> lost = [](int, uint32_t) { return false; };
  bool file_exists = true;
  // Datagrams of another file, put before each transfer's own.
  bool send_foreign_datagrams = false;
  // Copies of block 0 put before the first transfer, as the service repeats block 0 to an old
  // client while its transfer is pending.
  int pending_block0_copies = 0;
  // The first transfer begins this long after its request, as the service gathers clients.
  int64_t gathering_ms = 0;
  // False: no datagram reaches the client, as without a multicast route.
  bool datagrams_arrive = true;
  // Not-found datagrams lost on the way, the first ones.
  int lost_not_found = 0;
  // The error (ECONNREFUSED, ETIMEDOUT) request number n (from 0) fails with instead of
  // reaching the service; 0: the service closes its connection without a reply.
  std::map<size_t, int> link_errors;
  // Requests answered with the group that no transfer follows, as when the service adds the
  // client to a transfer that has sent its last block.
  std::set<size_t> silent_requests;
  // The address the transfers' datagrams come from, as a server whose multicast interface has
  // another address than the one the client asks.
  uint32_t send_from = kServiceAddress;
  // Datagrams that reach the client in the first transfer before its block k (the block count:
  // before its end datagrams), as another host or a faulty sender puts them on the segment.
  std::map<uint32_t, std::vector<Delivered>> injected;

  // What the client did.
  std::vector<Request> requests;
  std::vector<int64_t> request_ms;                 // when each request came, on the clock
  std::vector<std::vector<uint8_t>> resend_marks;  // per Resend: the blocks the service marks
  std::set<uint32_t> groups;
  int pauses = 0;

  FakeClock& clock() { return clock_; }

  // Another client's transfer of `path`, under way before the client asks: its blocks but the
  // lost ones 1 ms apart from now, then its end datagrams 5 ms apart, as the service sends them.
  void QueueOtherTransfer(const std::string& path, const std::set<uint32_t>& lost_blocks) {
    const std::string tag = FileTag(path);
    const uint32_t count = block_count();
    for (uint32_t block = 0; block < count; ++block) {
      if (!lost_blocks.contains(block))
        Queue(Block(block, tag), block);
    }
    const HeaderDatagram end = EndDatagram(99, tag);
    for (int copy = 1; copy <= 3; ++copy)
      Queue(Bytes(end), count - 1 + 5 * copy);
  }

  // Rounds up, so a short last block counts: 2500 bytes in blocks of 1024 give (2500 + 1023) /
  // 1024 = 3, and 2048 bytes give 2.
  uint32_t block_count() const {
    return static_cast<uint32_t>((content_.size() + block_size_ - 1) / block_size_);
  }

  Result<std::optional<ReplyFields>> Exchange(std::span<const uint8_t> bytes) override {
    RequestBuffer buffer{};
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    const int length = static_cast<int>(bytes.size());
    const Request request = DecodeRequest(buffer, length);
    const size_t number = requests.size();
    requests.push_back(request);
    request_ms.push_back(clock_.ElapsedMs());
    if (const auto error = link_errors.find(number); error != link_errors.end()) {
      if (error->second == 0)
        return std::optional<ReplyFields>();
      return Status::Error(error->second);
    }
    const auto code = [&](uint8_t usual) {
      const auto found = reply_codes.find(number);
      return found == reply_codes.end() ? usual : found->second;
    };
    if (request.type == kRequestProgress)
      return Reply(code(kReplyProgressAck));
    if (!file_exists) {
      if (protocol_ != 0)
        return Reply(code(kReplyFileNotExist));
      if (lost_not_found > 0)
        --lost_not_found;
      else
        Queue(Bytes(NotFoundDatagram(FileTag(request.path))));
      return std::optional<ReplyFields>();
    }
    const uint8_t reply = code(kReplyGroup);
    if (reply != kReplyGroup)
      return Reply(reply);
    BlockMarks marks(block_count());
    if (request.type == kRequestNew) {
      for (auto& mark : marks)
        mark.store(1);
    } else {
      Logger logger(clock_, "");
      MarkMissingBlocks(DecodeSegmentList(buffer, length, logger), request.protocol, marks);
      std::vector<uint8_t>& recorded = resend_marks.emplace_back();
      for (const auto& mark : marks)
        recorded.push_back(mark.load());
    }
    if (!silent_requests.contains(number))
      QueueTransfer(request.path, marks);
    ReplyFields fields;
    fields.code = kReplyGroup;
    fields.group_address_text = protocol_ != 0 ? kCurrentGroupText : kOldGroupText;
    return std::optional<ReplyFields>(fields);
  }

  Status Join(uint32_t group) override {
    groups.insert(group);
    return Status::Ok();
  }

  Result<ReceivedDatagram> Receive(std::span<uint8_t> buffer, int timeout_ms) override {
    const int64_t now = clock_.ElapsedMs();
    if (queue_.empty() || queue_.front().due_ms > now + timeout_ms) {
      clock_.Advance(timeout_ms);
      return Status::Error(ETIMEDOUT);
    }
    clock_.Advance(std::max<int64_t>(0, queue_.front().due_ms - now));
    const Delivered datagram = std::move(queue_.front().datagram);
    queue_.pop_front();
    std::copy(datagram.bytes.begin(), datagram.bytes.end(), buffer.begin());
    return ReceivedDatagram{datagram.bytes.size(), datagram.source, datagram.destination};
  }

  // Counted apart from the time spent in Receive, so a test can tell a deliberate pause from
  // waiting for datagrams.
  void Pause(int milliseconds) override {
    ++pauses;
    clock_.Advance(milliseconds);
  }

 private:
  static std::optional<ReplyFields> Reply(uint8_t code) {
    ReplyFields fields;
    fields.code = code;
    return fields;
  }

  struct Queued {
    Delivered datagram;
    int64_t due_ms = 0;  // when it arrives, on the clock
  };

  // The service's datagram to the group.
  void Queue(std::vector<uint8_t> bytes, int64_t delay_ms = 0) {
    Deliver({std::move(bytes), send_from, group_}, delay_ms);
  }

  void Deliver(Delivered datagram, int64_t delay_ms = 0) {
    if (datagrams_arrive)
      queue_.push_back({std::move(datagram), clock_.ElapsedMs() + delay_ms});
  }

  // The marked blocks that are not lost, then the end datagram three times.
  void QueueTransfer(const std::string& path, const BlockMarks& marks) {
    const std::string tag = FileTag(path);
    const int transfer = transfers_++;
    const int64_t delay = transfer == 0 ? gathering_ms : 0;
    for (int copy = 0; transfer == 0 && copy < pending_block0_copies; ++copy)
      Queue(Block(0, tag));
    const auto inject = [&](uint32_t block) {
      const auto found = injected.find(block);
      for (size_t i = 0; transfer == 0 && found != injected.end() && i < found->second.size(); ++i)
        Deliver(found->second[i], delay);
    };
    for (uint32_t block = 0; block < marks.size(); ++block) {
      inject(block);
      if (send_foreign_datagrams)
        Queue(Block(block, FileTag("firmware/T1/other")));
      if (marks[block].load() != 0 && !lost(transfer, block))
        Queue(Block(block, tag), delay);
    }
    inject(static_cast<uint32_t>(marks.size()));
    const HeaderDatagram end = EndDatagram(static_cast<uint16_t>(transfer + 1), tag);
    for (int copy = 0; copy < 3; ++copy)
      Queue(Bytes(end), delay);
  }

  std::vector<uint8_t> Block(uint32_t block, const std::string& tag) const {
    const size_t offset = size_t{block} * block_size_;
    const size_t file_bytes = std::min<size_t>(block_size_, content_.size() - offset);
    const size_t length = protocol_ != 0 ? file_bytes : block_size_;
    std::vector<uint8_t> datagram(kHeaderSize + length, 0);
    std::copy_n(content_.begin() + static_cast<ptrdiff_t>(offset), file_bytes,
                datagram.begin() + kHeaderSize);
    WriteDataHeader(datagram, static_cast<uint32_t>(content_.size()), block,
                    static_cast<uint16_t>(length), tag);
    return datagram;
  }

  std::string content_;
  uint32_t block_size_;
  uint8_t protocol_;
  uint32_t group_;
  std::deque<Queued> queue_;
  // Counts the transfers begun, which is the number that `lost` is asked with.
  int transfers_ = 0;
  FakeClock clock_;
};

// The types in the order the requests came. Comparing the whole list also catches a request too
// many.
std::vector<uint8_t> RequestTypes(const FakeService& service) {
  std::vector<uint8_t> types;
  for (const Request& request : service.requests)
    types.push_back(request.type);
  return types;
}

// Builds marks to compare with resend_marks: Flags(5, {1, 2, 4}) gives 0, 1, 1, 0, 1. The block
// numbers must be below `count`.
std::vector<uint8_t> Flags(size_t count, const std::set<uint32_t>& set) {
  std::vector<uint8_t> flags(count, 0);
  for (const uint32_t block : set)
    flags[block] = 1;
  return flags;
}

class FileFetchTest : public ::testing::Test {
 protected:
  FileFetchTest() { settings_.service_addresses = {kServiceAddress}; }

  // Hands the service's clock to the client. With a clock of its own, the client would never see
  // the time that passes in Receive and Pause.
  FetchResult Fetch(FakeService& service, uint8_t protocol) {
    settings_.protocol = protocol;
    return FetchFile(service, service.clock(), kPath, output(), settings_, progress_);
  }
  std::filesystem::path output() const { return dir_.path() / "wes.f01"; }
  // A failed fetch must leave neither the finished file nor the part file beside it.
  bool LeftNothing() const {
    return !std::filesystem::exists(output()) &&
           !std::filesystem::exists(output().string() + ".part");
  }

  testing::TempDir dir_;
  FetchSettings settings_;
  // Empty unless a test sets it, so FetchFile has to work without a callback.
  ProgressCallback progress_;
};

TEST_F(FileFetchTest, ReceivesTheWholeFileAndReportsItOnce) {
  struct Case {
    uint8_t protocol;
    size_t size;
    uint32_t block_size;
  };
  for (const Case& c : std::vector<Case>{
           {1, 2500, 1024}, {1, 2048, 1024}, {1, 10, 1024}, {0, 20000, 8832}, {0, 100, 8832}}) {
    SCOPED_TRACE(std::to_string(c.protocol) + "/" + std::to_string(c.size));
    const std::string content = Content(c.size);
    FakeService service(content, c.block_size, c.protocol);
    service.send_foreign_datagrams = true;
    const FetchResult result = Fetch(service, c.protocol);
    ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
    EXPECT_EQ(testing::ReadFileText(output()), content);
    EXPECT_FALSE(std::filesystem::exists(output().string() + ".part"));
    EXPECT_EQ(result.size, c.size);
    EXPECT_EQ(result.sha256, "");  // read back by the caller, at the end of its walk
    EXPECT_EQ(result.datagrams, service.block_count());
    EXPECT_EQ(result.block0_before_others, 1U);
    // A file of one block shows a current client only that block's length.
    EXPECT_EQ(result.block_size,
              c.protocol != 0 ? std::min<size_t>(c.block_size, c.size) : c.block_size);
    EXPECT_EQ(result.group, c.protocol != 0 ? kCurrentGroupText : kOldGroupText);
    EXPECT_EQ(result.resends, 0);
    EXPECT_EQ(result.message, "");
    ASSERT_THAT(RequestTypes(service), ElementsAre(kRequestNew, kRequestProgress));
    const Request& progress = service.requests[1];
    EXPECT_EQ(progress.stage, 1);
    EXPECT_EQ(progress.protocol, c.protocol);
    EXPECT_EQ(progress.path, kPath);
    EXPECT_EQ(service.requests[0].protocol, c.protocol);
    EXPECT_THAT(service.groups,
                ElementsAre(*ParseDottedQuad(c.protocol != 0 ? kCurrentGroupText : kOldGroupText)));
  }
}

TEST_F(FileFetchTest, AsksAgainForExactlyTheBlocksItMissed) {
  // Block 0 lost too: the block size is learnt from two others. The three end datagrams of
  // the first transfer are still queued when the Resend transfer begins.
  const std::set<uint32_t> lost = {0, 3, 4, 9, 10, 11, 12};
  for (const uint8_t protocol : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(protocol));
    const uint32_t block_size = protocol != 0 ? 1024 : 8832;
    // 13 full blocks and 5 more bytes make 14 blocks, so block 13 is the short one. The lost
    // blocks are a single one, a pair and a run of four, which the list in the Resend has to
    // express.
    const std::string content = Content(block_size * 13 + 5);
    FakeService service(content, block_size, protocol);
    service.lost = [&](int transfer, uint32_t block) {
      return transfer == 0 && lost.contains(block);
    };
    const FetchResult result = Fetch(service, protocol);
    ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
    EXPECT_EQ(testing::ReadFileText(output()), content);
    EXPECT_THAT(RequestTypes(service), ElementsAre(kRequestNew, kRequestResend, kRequestProgress));
    // Seen through the service's decoder, the one Resend must mark the seven lost blocks and no
    // others.
    EXPECT_THAT(service.resend_marks, ElementsAre(Flags(14, lost)));
    EXPECT_EQ(service.requests[1].protocol, protocol);
    EXPECT_EQ(result.resends, 1);
    // Seven blocks came in the first transfer and seven in the second.
    EXPECT_EQ(result.datagrams, 14U);
    // Block 0 came only in the Resend transfer, after other blocks.
    EXPECT_EQ(result.block0_before_others, 0U);
  }
}

// More lost runs than one request names: the rest of the list follows in MemberResend
// requests, every lost block asked for in the one round.
TEST_F(FileFetchTest, AsksForALongListInOneResendAndTheMemberResendsAfterIt) {
  const uint32_t blocks = 2 * kMaxSegmentWords + 40;  // every other one lost: 3060 runs
  const std::string content = Content(size_t{16} * blocks);
  FakeService service(content, 16, 1);
  service.lost = [](int transfer, uint32_t block) { return transfer == 0 && block % 2 == 1; };
  const FetchResult result = Fetch(service, 1);
  ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
  EXPECT_EQ(testing::ReadFileText(output()), content);
  // This fake sends each request's blocks as a transfer of its own, so the client may ask once
  // more after the first ends; the service merges the lists into one task.
  const std::vector<uint8_t> types = RequestTypes(service);
  ASSERT_GE(types.size(), 4U);
  EXPECT_THAT(std::vector<uint8_t>(types.begin(), types.begin() + 3),
              ElementsAre(kRequestNew, kRequestResend, kRequestMemberResend));
  EXPECT_EQ(types.back(), kRequestProgress);
  ASSERT_GE(service.resend_marks.size(), 2U);
  for (uint32_t block = 0; block < blocks; ++block) {
    const bool asked = service.resend_marks[0][block] == 1 || service.resend_marks[1][block] == 1;
    ASSERT_EQ(asked, block % 2 == 1) << block;
  }
  EXPECT_EQ(service.requests[1].segment_count, kMaxSegmentWords);
}

TEST_F(FileFetchTest, CountsTheCopiesOfBlockZeroBeforeTheTransfer) {
  const std::string content = Content(3 * 8832);
  FakeService service(content, 8832, 0);
  // Block 0 comes six times: five early copies and the one in the transfer itself.
  service.pending_block0_copies = 5;
  service.lost = [](int transfer, uint32_t block) { return transfer == 0 && block == 1; };
  const FetchResult result = Fetch(service, 0);
  ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
  EXPECT_EQ(testing::ReadFileText(output()), content);
  EXPECT_EQ(result.block0_before_others, 5U + 1U);
  // Repeated copies count as datagrams: five early ones, blocks 0 and 2 of the first transfer, and
  // block 1 from the Resend.
  EXPECT_EQ(result.datagrams, 5U + 2U + 1U);
  EXPECT_EQ(result.resends, 1);
}

TEST_F(FileFetchTest, LearnsTheBlockSizeFromBlockZeroWhenOneBlockCame) {
  const std::string content = Content(5000);
  FakeService service(content, 1024, 1);
  // Only block 3 gets through at first, and alone it does not settle the block size.
  service.lost = [](int transfer, uint32_t block) { return transfer == 0 && block != 3; };
  const FetchResult result = Fetch(service, 1);
  ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
  EXPECT_EQ(testing::ReadFileText(output()), content);
  // Without the block size the client cannot say which blocks it lacks, so it first asks for block
  // 0 alone. With 1024 known, the file has five blocks, and the second Resend names 1, 2 and 4.
  EXPECT_THAT(service.resend_marks, ElementsAre(Flags(5, {0}), Flags(5, {1, 2, 4})));
}

TEST_F(FileFetchTest, AsksForTheWholeFileAgainWhenNothingCame) {
  const std::string content = Content(3000);
  FakeService service(content, 1024, 1);
  // The data is lost but the end datagrams still arrive, so the client knows that a transfer took
  // place and need not wait out its time.
  service.lost = [](int transfer, uint32_t) { return transfer == 0; };
  const FetchResult result = Fetch(service, 1);
  ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
  // With no block seen, the client knows neither size nor count and has nothing to list in a
  // Resend. It makes a second New request, which is not counted among the resends.
  EXPECT_THAT(RequestTypes(service), ElementsAre(kRequestNew, kRequestNew, kRequestProgress));
  EXPECT_EQ(result.resends, 0);
}

TEST_F(FileFetchTest, GivesUpWhenTheRetriesRunOut) {
  FakeService service(Content(3000), 1024, 1);
  // Block 1 is lost in whatever transfer carries it, so no number of Resends can complete the
  // file.
  service.lost = [](int, uint32_t block) { return block == 1; };
  settings_.retries = 3;
  const FetchResult result = Fetch(service, 1);
  EXPECT_EQ(result.status, FetchStatus::kIncomplete);
  EXPECT_EQ(result.message, "1 of 3 blocks still missing after 3 resend requests");
  // Three retries mean three Resends after the New request. An incomplete file gets no Progress
  // report.
  EXPECT_THAT(RequestTypes(service),
              ElementsAre(kRequestNew, kRequestResend, kRequestResend, kRequestResend));
  EXPECT_TRUE(LeftNothing());
}

TEST_F(FileFetchTest, DroppedDatagramsCountAndAreAskedForAgain) {
  const std::string content = Content(10 * 1024);
  FakeService service(content, 1024, 1);
  int received = 0;
  // Drops every third datagram it is asked about: blocks 2, 5 and 8 of the first transfer. The
  // count runs on through the Resends, so a block sent again can be dropped again.
  settings_.drop = [&] { return ++received % 3 == 0; };
  const FetchResult result = Fetch(service, 1);
  ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
  EXPECT_EQ(testing::ReadFileText(output()), content);
  EXPECT_GE(result.resends, 1);
  // The drop function is to be asked once for each datagram counted, and a dropped one still
  // counts.
  EXPECT_EQ(result.datagrams, static_cast<uint64_t>(received));
}

TEST_F(FileFetchTest, AMemberReplyIsAskedAgainAfterAPause) {
  FakeService service(Content(3000), 1024, 1);
  service.lost = [](int transfer, uint32_t block) { return transfer == 0 && block == 2; };
  // Request 0 is the New one, so the first two Resends get the Member reply and the third is let
  // through.
  service.reply_codes = {{1, kReplyMember}, {2, kReplyMember}};
  const FetchResult result = Fetch(service, 1);
  ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
  EXPECT_THAT(RequestTypes(service), ElementsAre(kRequestNew, kRequestResend, kRequestResend,
                                                 kRequestResend, kRequestProgress));
  // Three Resend requests were made, but the count includes just the one that was granted.
  EXPECT_EQ(result.resends, 1);
  EXPECT_GE(service.pauses, 2);
}

TEST_F(FileFetchTest, AsksAtItsShareOfAnotherTransferAndKeepsNothingOfIt) {
  // Another client's transfer of 20 blocks, 1 ms apart from 0 ms, its end datagrams at 24, 29
  // and 34 ms; the request's own transfer follows them.
  struct Case {
    std::string name;
    double percent;
    bool other_transfer;
    std::set<uint32_t> lost;  // of the other transfer
    int64_t asked_ms;
    int ends_before_reply;
  };
  const std::vector<Case> cases = {
      {"at its last block", 100, true, {}, 19, 0},
      {"at half of it", 50, true, {}, 9, 0},
      {"at its first end datagram when its last block is lost", 100, true, {19}, 24, 1},
      {"after the wait when no other transfer comes", 100, false, {}, 5000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Content(20 * 1024 - 7);
    FakeService service(content, 1024, 1);
    if (c.other_transfer)
      service.QueueOtherTransfer(kPath, c.lost);
    settings_.ask_at_percent = c.percent;
    settings_.first_datagram_wait_ms = 5000;
    const FetchResult result = Fetch(service, 1);
    ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
    EXPECT_EQ(testing::ReadFileText(output()), content);
    ASSERT_FALSE(service.requests.empty());
    EXPECT_EQ(service.requests[0].type, kRequestNew);
    EXPECT_EQ(service.request_ms[0], c.asked_ms);
    EXPECT_EQ(result.ends_before_reply, c.ends_before_reply);
    if (c.percent == 100) {
      // Only the request's own transfer counts, and its end.
      EXPECT_THAT(RequestTypes(service), ElementsAre(kRequestNew, kRequestProgress));
      EXPECT_EQ(result.datagrams, 20U);
      EXPECT_EQ(result.block0_before_others, 1U);
    }
  }
}

TEST_F(FileFetchTest, TheEndOfTheTransferItListenedToDoesNotEndItsOwn) {
  // The service answers with the group and sends nothing more, as when it adds the client to
  // the transfer that has just sent its last block: the fetch waits for its own transfer and
  // fails, though that transfer's end datagrams came after the reply.
  FakeService service(Content(20 * 1024), 1024, 1);
  service.QueueOtherTransfer(kPath, {});
  service.silent_requests = {0};
  settings_.ask_at_percent = 100;
  settings_.first_datagram_wait_ms = 5000;
  const FetchResult result = Fetch(service, 1);
  EXPECT_EQ(result.status, FetchStatus::kFailed);
  EXPECT_THAT(result.message,
              ::testing::StartsWith("no datagram of the transfer arrived within 5 s"));
  EXPECT_THAT(RequestTypes(service), ElementsAre(kRequestNew));
  EXPECT_EQ(result.ends_before_reply, 0);
  EXPECT_TRUE(LeftNothing());
}

TEST_F(FileFetchTest, EndsAtTheServicesRefusal) {
  struct Case {
    std::string name;
    uint8_t protocol;
    bool file_exists;
    uint8_t reply;  // to the New request; 0 for the usual one
    FetchStatus status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing file", 1, false, 0, FetchStatus::kMissing, "the service has no such file (0xF0)"},
      {"old client's missing file", 0, false, 0, FetchStatus::kMissing,
       "the service cannot read the file (not-found datagram)"},
      {"given up", 1, true, kReplyGiveUp, FetchStatus::kGivenUp,
       "the service gave this client up (0xD0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(Content(3000), 1024, c.protocol);
    service.file_exists = c.file_exists;
    if (c.reply != 0)
      service.reply_codes = {{0, c.reply}};
    const FetchResult result = Fetch(service, c.protocol);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, c.message);
    // A refusal is final: the client neither repeats the request nor sends a Progress report.
    EXPECT_THAT(RequestTypes(service), ElementsAre(kRequestNew));
    EXPECT_TRUE(LeftNothing());
  }
}

TEST_F(FileFetchTest, AFullServiceIsAskedAgainLaterAndSaidSo) {
  std::vector<std::string> notices;
  settings_.notice = [&](const std::string& text) { notices.push_back(text); };
  // Two New requests and then a Resend answered 0xD2: each is made again 5 s later.
  FakeService service(Content(3000), 1024, 1);
  service.lost = [](int transfer, uint32_t block) { return transfer == 0 && block == 1; };
  // The refused requests 0 and 1 start no transfer, so request 2 begins transfer 0, where block 1
  // is lost. Request 3 is then the first Resend.
  service.reply_codes = {{0, kReplyUnknownType}, {1, kReplyUnknownType}, {3, kReplyUnknownType}};
  const FetchResult result = Fetch(service, 1);
  ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
  EXPECT_THAT(RequestTypes(service), ElementsAre(kRequestNew, kRequestNew, kRequestNew,
                                                 kRequestResend, kRequestResend, kRequestProgress));
  EXPECT_EQ(service.request_ms[1] - service.request_ms[0], 5000);
  EXPECT_EQ(service.request_ms[4] - service.request_ms[3], 5000);
  // The count goes on over the whole file: the Resend's refusal is the third, although a New
  // request was granted in between.
  EXPECT_THAT(
      notices,
      ElementsAre(std::string(kPath) +
                      ": the service's tables are full (0xD2); asking again in 5 s (1 of 12)",
                  std::string(kPath) +
                      ": the service's tables are full (0xD2); asking again in 5 s (2 of 12)",
                  std::string(kPath) +
                      ": the service's tables are full (0xD2); asking again in 5 s (3 of 12)"));

  // A service that stays full: the file fails after the last try, nothing left behind.
  notices.clear();
  // The fetch above succeeded and left its file, which would make the LeftNothing check below
  // fail.
  std::filesystem::remove(output());
  FakeService full(Content(3000), 1024, 1);
  // More refusals than the client has tries, so it is the client's own limit that ends the fetch.
  for (size_t n = 0; n < 20; ++n)
    full.reply_codes[n] = kReplyUnknownType;
  const FetchResult failed = Fetch(full, 1);
  EXPECT_EQ(failed.status, FetchStatus::kFailed);
  EXPECT_EQ(failed.message, "the service's tables stayed full (0xD2): asked 13 times, 5 s apart");
  EXPECT_EQ(full.requests.size(), 13U);
  // A notice announces another try, so the thirteenth and last refusal brings none: one first
  // request and twelve repeats.
  EXPECT_EQ(notices.size(), 12U);
  EXPECT_TRUE(LeftNothing());
}

TEST_F(FileFetchTest, ReportsACompletedFileAfterTheProgressDelay) {
  // The delay lies between the completed file and its Progress report. It passes on the fake
  // clock, not in real time.
  settings_.progress_delay_ms = 3000;
  const std::string content = Content(3000);
  FakeService service(content, 1024, 1);
  const FetchResult result = Fetch(service, 1);
  ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
  ASSERT_THAT(RequestTypes(service), ElementsAre(kRequestNew, kRequestProgress));
  // The transfer takes no time on this clock: the report comes the delay after the request.
  EXPECT_EQ(service.request_ms[1] - service.request_ms[0], 3000);
  EXPECT_EQ(testing::ReadFileText(output()), content);
}

TEST_F(FileFetchTest, PowersOffPartWayThroughAFile) {
  // Ten blocks; at 45 % the client stops after the fifth, also when blocks were lost and
  // come through a Resend.
  struct Case {
    std::string name;
    std::set<uint32_t> lost_first;
    std::vector<uint8_t> requests;
  };
  const std::vector<Case> cases = {
      {"plain transfer", {}, {kRequestNew}},
      {"after a Resend", {1, 2, 3, 4, 5, 6, 7, 8}, {kRequestNew, kRequestResend}},
  };
  // Of ten blocks the fourth makes 40 % and the fifth 50 %, so the fifth is the first to reach 45
  // %.
  settings_.stop_after_percent = 45;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(Content(10240), 1024, 1);
    // In the second case just blocks 0 and 9 survive the first transfer. Blocks 1, 2 and 3 of the
    // Resend bring the count to five, so the share is taken over the whole file and not over one
    // transfer.
    service.lost = [&](int transfer, uint32_t block) {
      return transfer == 0 && c.lost_first.contains(block);
    };
    const FetchResult result = Fetch(service, 1);
    EXPECT_EQ(result.status, FetchStatus::kPoweredOff);
    EXPECT_EQ(result.message, "stopped after 5 of 10 blocks, as --stop-after asks");
    // No Progress report and nothing more asked; the part file is gone.
    EXPECT_THAT(RequestTypes(service), ElementsAreArray(c.requests));
    EXPECT_TRUE(LeftNothing());
  }
}

TEST_F(FileFetchTest, AnUnacknowledgedProgressReportLeavesTheFileComplete) {
  const std::string content = Content(3000);
  FakeService service(content, 1024, 1);
  // Request 1 is the Progress report. Any code other than the acknowledgement would do here.
  service.reply_codes = {{1, kReplyGiveUp}};
  const FetchResult result = Fetch(service, 1);
  // The file is already whole when the report is made, so a failed report adds a message but does
  // not change the status or remove the file.
  EXPECT_EQ(result.status, FetchStatus::kComplete);
  EXPECT_EQ(result.message, "the Progress report was not acknowledged");
  EXPECT_EQ(testing::ReadFileText(output()), content);
}

TEST_F(FileFetchTest, FailsAfterOneWaitWhenNoDatagramArrives) {
  // An old client is told of a missing file only by a datagram, so it asks once more.
  struct Case {
    uint8_t protocol;
    std::vector<uint8_t> requests;
    int64_t waited_ms;
    std::string message;
  };
  const std::string advice =
      " reached this client; check the multicast route/interface (a route for 224.0.0.0/4, "
      "--interface)";
  const std::vector<Case> cases = {
      {1,
       {kRequestNew},
       120000,
       "no datagram of the transfer arrived within 120 s: nothing sent to the group "
       "239.192.65.84" +
           advice},
      {0,
       {kRequestNew, kRequestNew},
       240000,
       "no datagram of the transfer arrived within 120 s, asked 2 times: nothing sent to the "
       "group 224.0.0.0" +
           advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.protocol));
    FakeService service(Content(3000), 1024, c.protocol);
    // The replies still get through, so the client knows its group and waits there in vain. Even
    // the end datagrams are missing, unlike in the test where just the blocks were lost.
    service.datagrams_arrive = false;
    const FetchResult result = Fetch(service, c.protocol);
    EXPECT_EQ(result.status, FetchStatus::kFailed);
    EXPECT_EQ(result.message, c.message);
    EXPECT_THAT(RequestTypes(service), ElementsAreArray(c.requests));
    // One full wait of 120 s for a request, thus 240 s for the old client's two, and no time spent
    // on anything else.
    EXPECT_EQ(service.clock().ElapsedMs(), c.waited_ms);
    EXPECT_TRUE(LeftNothing());
  }
}

TEST_F(FileFetchTest, AnOldClientAsksAgainWhenItsNotFoundDatagramIsLost) {
  FakeService service(Content(3000), 8832, 0);
  service.file_exists = false;
  // The first not-found datagram is lost, so the old client waits in vain, asks again, and is told
  // by the second one. A client that gave up after one wait would report a failure and not a
  // missing file.
  service.lost_not_found = 1;
  const FetchResult result = Fetch(service, 0);
  EXPECT_EQ(result.status, FetchStatus::kMissing);
  EXPECT_EQ(result.message, "the service cannot read the file (not-found datagram)");
  EXPECT_THAT(RequestTypes(service), ElementsAre(kRequestNew, kRequestNew));
}

// The three ways of failing, a refused connection, a timeout and a close without reply, are
// handled alike: up to three tries in all. In the last case the third try succeeds, and the
// earlier errors must leave no trace in the message.
TEST_F(FileFetchTest, ARequestTheServiceCannotTakeIsMadeTwiceMore) {
  struct Case {
    std::string name;
    std::map<size_t, int> link_errors;
    FetchStatus status;
    std::string message;
    std::vector<uint8_t> requests;
  };
  const std::vector<Case> cases = {
      {"refused three times",
       {{0, ECONNREFUSED}, {1, ECONNREFUSED}, {2, ECONNREFUSED}},
       FetchStatus::kFailed,
       "the service could not be asked: Connection refused (3 tries)",
       {kRequestNew, kRequestNew, kRequestNew}},
      {"unanswered three times",
       {{0, ETIMEDOUT}, {1, ETIMEDOUT}, {2, ETIMEDOUT}},
       FetchStatus::kFailed,
       "the service could not be asked: Connection timed out (3 tries)",
       {kRequestNew, kRequestNew, kRequestNew}},
      {"closed without a reply three times",
       {{0, 0}, {1, 0}, {2, 0}},
       FetchStatus::kFailed,
       "the service could not be asked: it closed the connection without a reply (3 tries)",
       {kRequestNew, kRequestNew, kRequestNew}},
      {"refused twice",
       {{0, ECONNREFUSED}, {1, ETIMEDOUT}},
       FetchStatus::kComplete,
       "",
       {kRequestNew, kRequestNew, kRequestNew, kRequestProgress}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(Content(3000), 1024, 1);
    service.link_errors = c.link_errors;
    const FetchResult result = Fetch(service, 1);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, c.message);
    EXPECT_THAT(RequestTypes(service), ElementsAreArray(c.requests));
    // A second apart.
    EXPECT_EQ(service.pauses, 2);
    // The transfer and the failing requests take no time on this clock, so these two seconds are
    // the two pauses.
    EXPECT_EQ(service.clock().ElapsedMs(), 2000);
  }
}

TEST_F(FileFetchTest, ReportsTheWaitOnceASecondUntilTheTransferBegins) {
  const std::string content = Content(3000);
  FakeService service(content, 1024, 1);
  // The first datagram is due after 3.5 s, so whole seconds pass at 1, 2 and 3, and a fourth
  // report would come after the transfer had begun.
  service.gathering_ms = 3500;
  std::vector<double> waited;
  size_t blocks_reported = 0;
  // The callback serves both the wait and the blocks, and `waiting` tells them apart. Once a block
  // has been reported, no more waiting may be.
  progress_ = [&](const FetchProgress& now) {
    if (now.waiting) {
      EXPECT_EQ(blocks_reported, 0U) << "a wait reported after a block";
      waited.push_back(now.waited_seconds);
    } else {
      ++blocks_reported;
    }
  };
  const FetchResult result = Fetch(service, 1);
  ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
  EXPECT_EQ(testing::ReadFileText(output()), content);
  // An exact comparison is possible because the fake clock moves in whole milliseconds by the
  // amounts asked for.
  EXPECT_THAT(waited, ElementsAre(1.0, 2.0, 3.0));
  // 3000 bytes in blocks of 1024 are three blocks, so at least three reports are due; more are
  // allowed.
  EXPECT_GE(blocks_reported, 3U);
}

TEST_F(FileFetchTest, TakesOnlyTheServicesDatagramsToTheGroupThatFitTheFile) {
  // Five blocks of 1024 bytes, the last of 404, from the service; one datagram more reaches the
  // client before block `before` of the transfer. It is rejected and changes nothing: the file
  // comes whole from the one transfer, and no datagram is asked for again.
  const std::string content = Content(4500);
  const std::string tag = FileTag(kPath);
  const uint32_t group = *ParseDottedQuad(kCurrentGroupText);
  struct Case {
    std::string name;
    uint32_t before;
    Delivered datagram;
  };
  const std::vector<Case> cases = {
      {"a whole file of 5 bytes from another host",
       0,
       {DataDatagram(5, 0, "forge", tag), kOtherHost, group}},
      {"the same from the service's address, sent to this host",
       0,
       {DataDatagram(5, 0, "forge", tag), kServiceAddress, kClientAddress}},
      {"an empty file from another host", 0, {DataDatagram(0, 0, "", tag), kOtherHost, group}},
      {"a 4 GiB file from another host, ahead of the transfer",
       0,
       {DataDatagram(0xFFFFFFFF, 0, std::string(1024, 'x'), tag), kOtherHost, group}},
      {"another size",
       1,
       {DataDatagram(0xFFFFFFFF, 1, std::string(1024, 'x'), tag), kServiceAddress, group}},
      {"a block beyond the count",
       1,
       {DataDatagram(4500, 5, std::string(1024, 'x'), tag), kServiceAddress, group}},
      {"a length neither full nor the rest of the file",
       1,
       {DataDatagram(4500, 2, std::string(1000, 'x'), tag), kServiceAddress, group}},
      {"the last block's length on another block",
       1,
       {DataDatagram(4500, 1, std::string(404, 'x'), tag), kServiceAddress, group}},
      {"a bad checksum",
       1,
       {[&] {
          std::vector<uint8_t> corrupt = DataDatagram(4500, 2, content.substr(2048, 1024), tag);
          corrupt[kHeaderSize] ^= 0x01;
          return corrupt;
        }(),
        kServiceAddress, group}},
      {"a not-found datagram from another host",
       2,
       {Bytes(NotFoundDatagram(tag)), kOtherHost, group}},
      {"an end datagram sent to this host",
       2,
       {Bytes(EndDatagram(7, tag)), kServiceAddress, kClientAddress}},
      {"an end datagram to a group not joined for the file",
       2,
       {Bytes(EndDatagram(7, tag)), kServiceAddress, *ParseDottedQuad("239.192.65.99")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(output());
    FakeService service(content, 1024, 1);
    service.injected[c.before] = {c.datagram};
    const FetchResult result = Fetch(service, 1);
    ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
    EXPECT_EQ(testing::ReadFileText(output()), content);
    EXPECT_EQ(result.size, content.size());
    EXPECT_EQ(result.block_size, 1024U);
    EXPECT_EQ(result.datagrams, 5U);
    EXPECT_EQ(result.rejected, 1U);
    EXPECT_THAT(RequestTypes(service), ElementsAre(kRequestNew, kRequestProgress));
  }
}

TEST_F(FileFetchTest, DatagramsOfTheFileFromAnotherAddressAreNamedWhenNothingElseCame) {
  // The service's multicast leaves from another address of the server than the one asked:
  // nothing is taken until that address is named too (--data-source).
  const std::string content = Content(3000);
  const uint32_t data_source = 0x0AE80001;  // 10.232.0.1
  FakeService service(content, 1024, 1);
  service.send_from = data_source;
  settings_.first_datagram_wait_ms = 5000;
  const FetchResult refused = Fetch(service, 1);
  EXPECT_EQ(refused.status, FetchStatus::kFailed);
  EXPECT_EQ(refused.message,
            "no datagram of the transfer arrived within 5 s: datagrams of the file came from "
            "10.232.0.1, not from the service's address, and were not taken; if the service's "
            "multicast leaves from that address, name it with --data-source");
  EXPECT_EQ(refused.datagrams, 0U);
  EXPECT_EQ(refused.rejected, 3U + 3U);
  EXPECT_TRUE(LeftNothing());

  FakeService named(content, 1024, 1);
  named.send_from = data_source;
  settings_.service_addresses = {kServiceAddress, data_source};
  const FetchResult result = Fetch(named, 1);
  ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
  EXPECT_EQ(testing::ReadFileText(output()), content);
  EXPECT_EQ(result.rejected, 0U);
}

TEST_F(FileFetchTest, ANotFoundDatagramDuringTheTransferFailsTheFile) {
  // The service ends a transfer so when the file was removed or changed in place. Only an old
  // client's not-found datagram in answer to its request, before anything of the file, says
  // that the service has no such file (EndsAtTheServicesRefusal).
  struct Case {
    std::string name;
    uint8_t protocol;
    uint32_t before;
  };
  const std::vector<Case> cases = {
      {"current client, before the first block", 1, 0},
      {"current client, part-way", 1, 2},
      {"old client, part-way", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(Content(5000), c.protocol != 0 ? 1024 : 1000, c.protocol);
    service.injected[c.before] = {
        {Bytes(NotFoundDatagram(FileTag(kPath))), kServiceAddress, service.group()}};
    const FetchResult result = Fetch(service, c.protocol);
    EXPECT_EQ(result.status, FetchStatus::kUnreadable);
    EXPECT_EQ(FetchStatusName(result.status), "unreadable");
    EXPECT_EQ(result.message,
              "the service ended the transfer with a not-found datagram: the file was removed, "
              "changed in place or could not be read");
    EXPECT_THAT(RequestTypes(service), ElementsAre(kRequestNew));
    EXPECT_TRUE(LeftNothing());
  }
}

TEST_F(FileFetchTest, AnEmptyFileIsCompleteOnceItsBlockZeroAndThenItsEndCame) {
  // A file of no bytes has no blocks: the service's block 0 of size 0 says so, and the end
  // datagram of the task that follows it completes the file. End datagrams alone do not tell
  // an empty file from one whose every block was lost.
  struct Case {
    std::string name;
    std::vector<Delivered> before_end;
    FetchStatus status;
    std::string message;
  };
  const std::string tag = FileTag(kPath);
  const uint32_t group = *ParseDottedQuad(kCurrentGroupText);
  const std::vector<Case> cases = {
      {"block 0 of size 0, then the end",
       {{DataDatagram(0, 0, "", tag), kServiceAddress, group}},
       FetchStatus::kComplete,
       ""},
      {"the end alone", {}, FetchStatus::kFailed, "nothing of the file arrived"},
      {"block 0 of size 0 from another host, then the end",
       {{DataDatagram(0, 0, "", tag), kOtherHost, group}},
       FetchStatus::kFailed,
       "nothing of the file arrived"},
      {"block 0 of size 0, then an end from another host",
       {{DataDatagram(0, 0, "", tag), kServiceAddress, group}},
       FetchStatus::kIncomplete,
       "the file has no bytes, and no end datagram of its transfer followed"},
  };
  settings_.retries = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(output());
    FakeService service("", 1024, 1);
    if (c.status == FetchStatus::kIncomplete)
      service.send_from = kOtherHost;
    service.injected[0] = c.before_end;
    const FetchResult result = Fetch(service, 1);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, c.message);
    if (c.status == FetchStatus::kComplete) {
      EXPECT_EQ(testing::ReadFileText(output()), "");
      EXPECT_THAT(RequestTypes(service), ElementsAre(kRequestNew, kRequestProgress));
    } else {
      EXPECT_TRUE(LeftNothing());
    }
  }
}

TEST_F(FileFetchTest, ALinkPlantedAtThePartFileIsReplacedNotFollowed) {
  const std::string content = Content(3000);
  const std::filesystem::path target = dir_.path() / "precious";
  std::ofstream(target) << "keep me";
  std::filesystem::create_symlink(target, output().string() + ".part");
  FakeService service(content, 1024, 1);
  const FetchResult result = Fetch(service, 1);
  ASSERT_EQ(result.status, FetchStatus::kComplete) << result.message;
  EXPECT_EQ(testing::ReadFileText(target), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(output()));
  EXPECT_EQ(testing::ReadFileText(output()), content);
}

}  // namespace
}  // namespace velmoran::client
