#include "transfer/multicast_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <ostream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/digest.h"
#include "platform/fake_clock.h"
#include "platform/files.h"
#include "platform/recording_udp_sender.h"
#include "platform/wire_protocol.h"
#include "support/log_capture.h"
#include "support/task_states.h"
#include "support/temp_dir.h"
#include "transfer/datagram.h"

namespace velmoran {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Datagram = RecordingUdpSender::Datagram;

constexpr int kSlot = 6;
constexpr int32_t kSchedule = 3;
constexpr char kLabel[] = "Task 6";
constexpr char kFileTag[] = "00112233445566778899aabbccddeeff";
// Two different bytes make the byte order visible: the end datagram carries them as 02 01, and the
// log prints the number as 258.
constexpr uint16_t kTaskNumber = 0x0102;
constexpr int kEchoSlot = 9;
constexpr uint32_t kCurrentGroup = 0xEFC04154;  // 239.192.65.84
constexpr uint32_t kOldGroup = 0xE0000000;      // 224.0.0.0

// The fake clock as the sender sees it, with two things a test needs: a sleep that has to wait
// can end `overshoot_ms` late, as a real one does, and a hook can run once, just before the
// first sleep, to change the tables while the transfer is under way.
class SenderClock final : public Clock {
 public:
  explicit SenderClock(FakeClock& clock) : clock_(clock) {}

  void SetOvershoot(int64_t ms) { overshoot_ms_ = ms; }
  void OnFirstSleep(std::function<void()> hook) { on_first_sleep_ = std::move(hook); }

  LocalTime LocalNow() const override { return clock_.LocalNow(); }
  int64_t Counter() const override { return clock_.Counter(); }
  int64_t CounterFrequency() const override { return clock_.CounterFrequency(); }

  bool WaitFor(std::condition_variable_any& cv, Mutex& mutex, int64_t timeout_ms,
               std::stop_token stop, const std::function<bool()>& ready) override REQUIRES(mutex) {
    BeforeSleep();
    return clock_.WaitFor(
        cv, mutex, timeout_ms == kInfinite ? kInfinite : timeout_ms + overshoot_ms_, stop, ready);
  }

  bool SleepUntil(int64_t counter_deadline, std::stop_token stop) override {
    // The hook runs before the counter is read: one that advances the clock can carry it past the
    // deadline, and this sleep then gets no overshoot.
    BeforeSleep();
    if (clock_.Counter() >= counter_deadline)
      return clock_.SleepUntil(counter_deadline, stop);
    // The deadline is in counter ticks, so the milliseconds are converted first; that is exact
    // when the frequency is a multiple of 1000.
    return clock_.SleepUntil(counter_deadline + overshoot_ms_ * (CounterFrequency() / 1000), stop);
  }

  bool PollFor(int64_t timeout_ms, const std::function<bool(int real_ms)>& poll) override {
    // Polling is forwarded as it is: it neither runs the hook nor ends late.
    return clock_.PollFor(timeout_ms, poll);
  }

 private:
  void BeforeSleep() {
    // std::exchange empties the member before the call, so the hook runs once even if it leads to
    // another sleep.
    if (on_first_sleep_)
      std::exchange(on_first_sleep_, nullptr)();
  }

  FakeClock& clock_;
  int64_t overshoot_ms_ = 0;
  std::function<void()> on_first_sleep_;
};

// A log line after its time stamp: the tag column, then "[detail]text" or the text.
std::string Body(int line, const std::string& text, const std::string& detail = {}) {
  char column[64];
  // The tag is padded to 30 characters and a blank follows, so the text starts after 31
  // characters: "TransferFile(2460)" has 18 and gets 12 blanks of padding.
  std::snprintf(column, sizeof(column), "%-30s ",
                ("TransferFile(" + std::to_string(line) + ")").c_str());
  return column + (detail.empty() ? text : "[" + detail + "]" + text);
}

// A task log line after its time stamp.
std::string TaskBody(int line, const std::string& text, const std::string& detail = {}) {
  char label[32];
  std::snprintf(label, sizeof(label), "\t\t\t %-10s ", kLabel);
  // A task line has a blank after the bracketed detail, which Body does not add. The label is
  // padded to ten characters, so "Task 6" is followed by five blanks.
  return Body(line, label + (detail.empty() ? text : "[" + detail + "] " + text));
}

// Bytes 15..48 of every datagram: the flag, the file tag and its zero byte.
std::vector<uint8_t> FlagAndTag() {
  // One flag byte, 32 digits and the zero byte make 34 bytes, which takes the header from 15 to
  // 49. The zero is added as a char, because a string literal would end at it.
  const std::string bytes = '\x01' + std::string(kFileTag) + '\0';
  return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> EndBytes() {
  // The task number follows the type byte, low byte first; the rest up to the flag is zero.
  std::vector<uint8_t> bytes{0xFF, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> tail = FlagAndTag();
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// File bytes of every value, the high ones included, so that a signed checksum would differ.
std::string FileBytes(uint32_t size) {
  std::string bytes(size, '\0');
  // 131 is odd, so 256 consecutive indexes give 256 different bytes. The first is 7 and the second
  // 138, which is already negative as a signed char.
  for (uint32_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return bytes;
}

// Opens the task's file as the request's check does and keeps it on the task.
void KeepFile(Task& task) {
  MutexLock guard(task.lock);
  Result<ReadableFile> file = ReadableFile::Open(task.FilePath);
  ASSERT_TRUE(file.ok()) << task.FilePath;
  task.OpenedStamp = file->Stamp().value();
  task.File = std::make_shared<const ReadableFile>(std::move(file.value()));
}

class TransferFileTest : public ::testing::Test {
 protected:
  TransferFileTest() {
    // Sleeps advance the fake clock by themselves; the tests run on one thread, and nobody else
    // would move it.
    fake_clock_.SetAutoAdvance(true);
    tables_.CreateSemaphores();
    settings_.DataBlock = 1000;
    settings_.BroadcastDelay = 0;
    settings_.CompleteSend = 1;
    settings_.ResendSend = 1;
    // FillTask gives tasks this generation. A later call to AllocateSchedule leaves generation_
    // alone, which makes the task's copy out of date, and the tests of a slot taken again rely on
    // that.
    generation_ = AllocateSchedule();
  }

  // Takes schedule slot kSchedule again, with figures the transfer may change.
  uint64_t AllocateSchedule() {
    Schedule& schedule = tables_.schedules[kSchedule];
    schedule.Reset();
    const uint64_t generation = schedule.Describe(fake_clock_.LocalNow(), "firmware/T1", 3);
    SetFigures(schedule);
    // The slot is marked in use last, with release order, after its fields have been written.
    schedule.InUse.store(1, std::memory_order_release);
    return generation;
  }

  static void SetFigures(Schedule& schedule) {
    // The start values make changes visible: an estimate takes the maximum from 4 to 6 and the
    // loss rounds from 3 to 0, and sending time is added to 1.5.
    schedule.ClientMaxCount = 4;
    schedule.ClientCount = 6;
    schedule.LossRounds = 3;
    schedule.SendSeconds = 1.5;
    schedule.ClientsInPosition = 0;
  }

  // Writes a file of `size` bytes and fills task slot kSlot with it; `marks` holds one mark per
  // block (empty: every block marked).
  Task& FillTask(uint32_t size, int32_t new_protocol, std::vector<uint8_t> marks = {}) {
    content_ = FileBytes(size);
    Task& task = tables_.tasks[kSlot];
    {
      MutexLock guard(task.lock);
      task.FilePath = dir_.WriteFile("firmware/T1/MSR.img", content_).string();
      task.FileTag = kFileTag;
      task.GroupAddressText = new_protocol != 0 ? kCurrentGroupText : kOldGroupText;
    }
    KeepFile(task);
    task.FileSize = size;
    task.BlockCount = BlockCountOf(size, BlockSizeOf(new_protocol, settings_.DataBlock));
    task.BlockMap = BlockMap(task.BlockCount);
    for (uint32_t k = 0; k < task.BlockCount; ++k)
      task.BlockMap[k] = marks.empty() ? 1 : marks.at(k);
    task.NewProtocol = new_protocol;
    task.RequestType = kRequestNew;
    task.TaskNumber = kTaskNumber;
    task.ClientCount = 4;
    task.EchoSlot = kEchoSlot;
    task.ScheduleIndex = kSchedule;
    task.ScheduleGeneration = generation_;
    tables_.EchoSlots[kEchoSlot] = kEchoRunning;
    return task;
  }

  int Transfer(int32_t schedule_index = kSchedule) {
    return sender_.TransferFile(kLabel, schedule_index, kSlot);
  }

  std::vector<Datagram> OfType(uint8_t type) const {
    std::vector<Datagram> found;
    for (const Datagram& datagram : udp_.datagrams()) {
      if (!datagram.bytes.empty() && datagram.bytes[0] == type)
        found.push_back(datagram);
    }
    return found;
  }

  // The frequency is divided first, so it has to be at least 1000; a part below one millisecond is
  // dropped.
  int64_t Ms(int64_t counter) const { return counter / (fake_clock_.CounterFrequency() / 1000); }

  // The order of the members matters: sender_ is built from those above it and destroyed before
  // them.
  FakeClock fake_clock_;
  SenderClock clock_{fake_clock_};
  Tables tables_{fake_clock_};
  RecordingUdpSender udp_{fake_clock_};
  testing::LogCapture log_;
  testing::TempDir dir_;
  // Tests change this after sender_ has been built and expect the transfer to follow.
  Settings settings_ = Settings::BuiltIn();
  MulticastSender sender_{tables_, settings_, log_.logger(), clock_, udp_};
  std::string content_;
  uint64_t generation_ = 0;
};

// One file layout and the datagrams expected from it. The lists blocks and lengths run in
// parallel, with one entry per data datagram in sending order.
struct GeometryCase {
  std::string name;
  int32_t new_protocol;
  int32_t data_block;
  uint32_t file_size;
  std::vector<uint8_t> marks;  // empty: every block
  std::vector<uint32_t> blocks;
  std::vector<uint16_t> lengths;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// place of a dump of its bytes.
void PrintTo(const GeometryCase& c, std::ostream* out) {
  *out << c.name;
}

class TransferFileGeometry : public TransferFileTest,
                             public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(TransferFileGeometry, SendsEachMarkedBlockWithItsLengthPayloadAndChecksum) {
  const GeometryCase& c = GetParam();
  settings_.DataBlock = c.data_block;
  Task& task = FillTask(c.file_size, c.new_protocol, c.marks);
  const Ipv4Endpoint group{c.new_protocol != 0 ? kCurrentGroup : kOldGroup, 10081};

  EXPECT_EQ(Transfer(), 1);

  const uint32_t block_size = BlockSizeOf(c.new_protocol, c.data_block);
  const std::vector<Datagram> data = OfType(kDatagramData);
  ASSERT_EQ(data.size(), c.blocks.size());
  for (size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    const std::vector<uint8_t>& bytes = data[i].bytes;
    const uint16_t length = c.lengths[i];
    ASSERT_EQ(bytes.size(), kHeaderSize + length);
    EXPECT_EQ(data[i].destination, group);
    EXPECT_EQ(ReadU32(bytes, 1), c.file_size);
    EXPECT_EQ(ReadU32(bytes, 5), c.blocks[i]);
    EXPECT_EQ(ReadU16(bytes, 9), length);
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + 15, bytes.begin() + kHeaderSize),
                ElementsAreArray(FlagAndTag()));
    // The file's bytes of the block, and zeros where the file ends before the block does.
    const std::string file_part = content_.substr(c.blocks[i] * block_size, length);
    std::string payload = file_part;
    payload.resize(length, '\0');
    EXPECT_EQ(std::string(bytes.begin() + kHeaderSize, bytes.end()), payload);
    const uint32_t sum =
        std::accumulate(file_part.begin(), file_part.end(), uint32_t{0},
                        [](uint32_t total, char ch) { return total + static_cast<uint8_t>(ch); });
    EXPECT_EQ(ReadU32(bytes, 11), sum);
  }

  // The end datagrams follow the data: three for current clients, one for old ones.
  const std::vector<Datagram> all = udp_.datagrams();
  const size_t end_count = c.new_protocol != 0 ? 3 : 1;
  ASSERT_EQ(all.size(), data.size() + end_count);
  for (size_t i = data.size(); i < all.size(); ++i) {
    EXPECT_THAT(all[i].bytes, ElementsAreArray(EndBytes()));
    EXPECT_EQ(all[i].destination, group);
  }

  {
    MutexLock guard(task.lock);
    EXPECT_EQ(task.GroupAddress, group);
  }
  ASSERT_EQ(udp_.sockets().size(), 1U);
  EXPECT_EQ(udp_.sockets()[0].ttl, 1);
  EXPECT_EQ(udp_.sockets()[0].loop, 0);
  EXPECT_EQ(udp_.sockets()[0].bound, 0);
  EXPECT_EQ(udp_.open_sockets(), 0);
}

// A current client's file of `blocks` blocks of 1000 bytes (the last `last_length` long),
// marked where `marked` says: large enough that the sender reads it in several chunks.
GeometryCase ManyBlocks(std::string name, uint32_t blocks, uint16_t last_length,
                        const std::function<bool(uint32_t)>& marked) {
  // For 200 blocks with a last length of 500 the size is 199 * 1000 + 500 = 199500. The empty
  // lists are the marks, blocks and lengths, which the loop fills.
  GeometryCase c{std::move(name), 1, 1000, (blocks - 1) * 1000 + last_length, {}, {}, {}};
  for (uint32_t k = 0; k < blocks; ++k) {
    c.marks.push_back(marked(k) ? 1 : 0);
    if (marked(k)) {
      c.blocks.push_back(k);
      c.lengths.push_back(k == blocks - 1 ? last_length : 1000);
    }
  }
  return c;
}

// SparseRunsAcrossChunks leaves out the indexes with remainder 3 by 7 and those from 60 to 70.
// Index 59 has remainder 3 too, so the widest gap runs from 59 to 70. So has 199: the short last
// block is not sent there, and the expected lengths are all 1000.
INSTANTIATE_TEST_SUITE_P(
    Blocks, TransferFileGeometry,
    ::testing::Values(
        GeometryCase{"ExactMultipleCurrent", 1, 1000, 3000, {}, {0, 1, 2}, {1000, 1000, 1000}},
        GeometryCase{"ExactMultipleOld", 0, 1000, 17664, {}, {0, 1}, {8832, 8832}},
        // The last block carries 2336 file bytes and 6496 zeros, which add nothing to the sum.
        GeometryCase{
            "OldLastBlockFullLengthZeroFilled", 0, 1000, 20000, {}, {0, 1, 2}, {8832, 8832, 8832}},
        GeometryCase{"CurrentLastBlockShort", 1, 8832, 20000, {}, {0, 1, 2}, {8832, 8832, 2336}},
        GeometryCase{"OnlyMarkedBlocks", 1, 1000, 3500, {0, 1, 0, 1}, {1, 3}, {1000, 500}},
        ManyBlocks("ManyChunks", 200, 500, [](uint32_t) { return true; }),
        ManyBlocks("SparseRunsAcrossChunks", 200, 500,
                   [](uint32_t k) { return k % 7 != 3 && (k < 60 || k > 70); })),
    [](const ::testing::TestParamInfo<GeometryCase>& param_info) { return param_info.param.name; });

struct DigestCase {
  std::string name;
  int32_t new_protocol;
  uint8_t request_type;
  std::vector<uint8_t> marks;  // empty: every block
  int passes;
  bool digested;
};

// What the schedule's record says was sent: the SHA-256 of the file's bytes as a whole pass of
// a New task read them, padding of an old client's last block left out; a Resend task sends
// part of the file and digests nothing.
TEST_F(TransferFileTest, WholeFirstPassOfAScheduleNewTaskDigestsTheFileOnce) {
  const std::vector<DigestCase> cases = {
      {"a New task, current clients", 1, kRequestNew, {}, 1, true},
      {"a New task, old clients", 0, kRequestNew, {}, 1, true},
      {"two passes, digested once", 1, kRequestNew, {}, 2, true},
      {"a Resend task", 1, kRequestResend, {1, 0, 1}, 1, false},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    generation_ = AllocateSchedule();
    settings_.CompleteSend = c.passes;
    Task& task = FillTask(2500, c.new_protocol, c.marks);
    task.RequestType = c.request_type;
    CheckedFile pinned;
    pinned.size = 2500;
    {
      MutexLock guard(task.lock);
      task.FileInfo.FileName = "MSR.img";
      pinned.file = task.File;
      pinned.stamp = task.OpenedStamp;
    }
    Schedule& schedule = tables_.schedules[kSchedule];
    schedule.PinSet(generation_, {PinnedFile{"MSR.img", pinned, {}}});
    const size_t mark = log_.Bodies().size();

    EXPECT_EQ(Transfer(), 1);

    Digest expected = Digest::Sha256();
    expected.Update(content_);
    const std::string sha256 = expected.Hex();
    EXPECT_EQ(schedule.PinnedSet().at(0).sha256, c.digested ? sha256 : "");
    const std::vector<std::string> lines = log_.Bodies();
    EXPECT_EQ(std::count(lines.begin() + static_cast<ptrdiff_t>(mark), lines.end(),
                         TaskBody(2644, "SHA-256 of the file as sent: " + sha256)),
              c.digested ? 1 : 0);
  }
}

TEST_F(TransferFileTest, LastBlockIsNeverLongerThanTheBlockSize) {
  // A block map one entry short of the file: its last entry is not the file's last block.
  settings_.DataBlock = 12000;
  // 36000 bytes are three blocks of 12000, but the map is cut to two below. If the last entry's
  // length were the rest of the file, block 1 would get 24000 bytes, twice the block size.
  Task& task = FillTask(36000, 1);
  task.BlockCount = 2;
  task.BlockMap = BlockMap(2);
  for (auto& mark : task.BlockMap)
    mark = 1;

  EXPECT_EQ(Transfer(), 1);

  const std::vector<Datagram> data = OfType(kDatagramData);
  ASSERT_EQ(data.size(), 2U);
  for (const Datagram& datagram : data) {
    EXPECT_EQ(ReadU16(datagram.bytes, 9), 12000);
    EXPECT_EQ(datagram.bytes.size(), kHeaderSize + 12000);
  }
}

// Cases without data, either because no block is marked or because FastTerminal is set. The figure
// shown is the blocks counted divided by the passes, in whole numbers: FastTerminal counts one
// block, so one pass shows 1 and two passes show 1 / 2 = 0.
struct StatisticsCase {
  std::string name;
  uint8_t mark;
  int32_t fast_terminal;
  int32_t passes;
  int blocks_shown;
  std::string seconds;
};

void PrintTo(const StatisticsCase& c, std::ostream* out) {
  *out << c.name;
}

class TransferFileWithoutData : public TransferFileTest,
                                public ::testing::WithParamInterface<StatisticsCase> {};

TEST_P(TransferFileWithoutData, SendsOnlyTheEndDatagramsAndShowsBlocksPerPass) {
  const StatisticsCase& c = GetParam();
  settings_.CompleteSend = c.passes;
  // With a delay in force, a pause would show in the seconds. FastTerminal with two passes still
  // expects 0.000, so it takes no pause between them.
  settings_.BroadcastDelay = 1;
  Task& task = FillTask(3000, 1, {c.mark, c.mark, c.mark});
  task.FastTerminal = c.fast_terminal;

  EXPECT_EQ(Transfer(), 1);

  const std::vector<Datagram> all = udp_.datagrams();
  ASSERT_EQ(all.size(), 3U);
  for (const Datagram& datagram : all)
    EXPECT_THAT(datagram.bytes, ElementsAreArray(EndBytes()));
  // Without data the rates show as 0.00, even where no time has passed.
  char info[256];
  std::snprintf(info, sizeof(info),
                "[Transfer Info] Tag: TaskID:  258 Block: %10d, Sending time: %s seconds, "
                "Average rate: 0.00 MB/s, 0.00 Mbps",
                c.blocks_shown, c.seconds.c_str());
  EXPECT_THAT(log_.Bodies(),
              ElementsAreArray({TaskBody(2460, "$ START to send firmware data to 4 client(s)"),
                                TaskBody(2643, info)}));
}

INSTANTIATE_TEST_SUITE_P(
    EndOnly, TransferFileWithoutData,
    ::testing::Values(StatisticsCase{"EmptyBlockMap", 0, 0, 1, 0, "0.000"},
                      // The 1 ms between the passes is taken even without data.
                      StatisticsCase{"EmptyBlockMapTwoPasses", 0, 0, 2, 0, "0.001"},
                      StatisticsCase{"FastTerminalOnePass", 1, 1, 1, 1, "0.000"},
                      StatisticsCase{"FastTerminalTwoPasses", 1, 1, 2, 0, "0.000"}),
    [](const ::testing::TestParamInfo<StatisticsCase>& param_info) {
      // The name becomes part of the test's own name, so it has to be unique in the suite and made
      // of letters, digits and underscores.
      return param_info.param.name;
    });

// Expected times are readings of the fake clock in milliseconds, with order and data_ms in
// parallel. The first end datagram follows the data without a pause of its own; further ones come
// 5 ms apart.
struct PacingCase {
  std::string name;
  int32_t new_protocol;
  int32_t passes;
  int32_t delay;
  int32_t delay_in_time;
  int64_t overshoot_ms;  // each sleep that waits ends this late
  int64_t stall_ms;      // the clock jumps this far before the first pause
  uint32_t blocks;
  std::vector<uint32_t> order;
  std::vector<int64_t> data_ms;  // the clock at each data datagram
  std::vector<int64_t> end_ms;   // and at each end datagram
};

void PrintTo(const PacingCase& c, std::ostream* out) {
  *out << c.name;
}

class TransferFilePacing : public TransferFileTest,
                           public ::testing::WithParamInterface<PacingCase> {};

TEST_P(TransferFilePacing, PausesAsConfigured) {
  const PacingCase& c = GetParam();
  settings_.CompleteSend = c.passes;
  settings_.BroadcastDelay = c.delay;
  settings_.BroadcastDelayInTime = c.delay_in_time;
  clock_.SetOvershoot(c.overshoot_ms);
  // In the stall case the first sleep has its deadline at 2, but the hook moves the clock to 10
  // before the sleep looks at it.
  if (c.stall_ms > 0)
    clock_.OnFirstSleep([this, &c] { fake_clock_.Advance(c.stall_ms); });
  // The file is made of whole blocks, so the block count is exactly c.blocks under either
  // protocol.
  FillTask(c.blocks * BlockSizeOf(c.new_protocol, settings_.DataBlock), c.new_protocol);

  EXPECT_EQ(Transfer(), 1);

  std::vector<uint32_t> order;
  std::vector<int64_t> data_ms;
  for (const Datagram& datagram : OfType(kDatagramData)) {
    order.push_back(ReadU32(datagram.bytes, 5));
    data_ms.push_back(Ms(datagram.counter));
  }
  std::vector<int64_t> end_ms;
  for (const Datagram& datagram : OfType(kDatagramEnd))
    end_ms.push_back(Ms(datagram.counter));
  // The count behind the pauses runs on across passes. In the first case three datagrams leave at
  // 0 and the pass pause leads to 1; the fourth, block 0 again, leaves at 1 and brings the next
  // pause, so the last two leave at 2.
  EXPECT_THAT(order, ElementsAreArray(c.order));
  EXPECT_THAT(data_ms, ElementsAreArray(c.data_ms));
  EXPECT_THAT(end_ms, ElementsAreArray(c.end_ms));
}

// With overshoot the deadlines stay on a fixed grid of 2, 4, 6 and 8, and each sleep ends 1 ms
// later, at 3, 5, 7 and 9; sleeping 2 ms from each waking would give 3, 6, 9 and 12. After the
// stall, blocks 1 and 2 both leave at 10. Working off all missed deadlines at once would put
// blocks 3 and 4 there as well.
INSTANTIATE_TEST_SUITE_P(
    Pauses, TransferFilePacing,
    ::testing::Values(
        // clang-format off
        // 1 ms between the passes, then one pause after the 4th datagram.
        PacingCase{"TwoPassesPauseAfterEveryFourth", 1, 2, 1, 4, 0, 0, 3,
                   {0, 1, 2, 0, 1, 2}, {0, 0, 0, 1, 2, 2}, {2, 7, 12}},
        // Old clients: one pass, a pause after every datagram, whatever the settings say.
        PacingCase{"OldClientAfterEveryDatagram", 0, 2, 2, 4, 0, 0, 3,
                   {0, 1, 2}, {0, 2, 4}, {6}},
        PacingCase{"NoDelayOnlyThePassPause", 1, 2, 0, 4, 0, 0, 3,
                   {0, 1, 2, 0, 1, 2}, {0, 0, 0, 1, 1, 1}, {1, 6, 11}},
        // The pause between the passes is not made up by skipping the next pause.
        PacingCase{"PassPauseNotMadeUp", 1, 2, 1, 1, 0, 0, 2,
                   {0, 1, 0, 1}, {0, 1, 3, 4}, {5, 10, 15}},
        // Each sleep ends 1 ms late; the next one ends on time, so the lateness does not add up.
        PacingCase{"OvershootDoesNotAddUp", 0, 1, 2, 1, 1, 0, 4,
                   {0, 1, 2, 3}, {0, 3, 5, 7}, {9}},
        // Nor is a stall made up by a burst: one datagram goes out at once, then the pace
        // resumes.
        PacingCase{"StallNotMadeUpByABurst", 0, 1, 2, 1, 0, 10, 5,
                   {0, 1, 2, 3, 4}, {0, 10, 10, 12, 14}, {16}}),
    // clang-format on
    [](const ::testing::TestParamInfo<PacingCase>& param_info) { return param_info.param.name; });

// Smooth pacing: the 16 datagrams of each millisecond as two batches of 8, 500 us apart.
TEST_F(TransferFileTest, SmoothPacingSpreadsEachPeriodsDatagramsEvenly) {
  settings_.BroadcastDelay = 1;
  settings_.BroadcastDelayInTime = 16;
  settings_.PaceSmooth = true;
  FillTask(24 * settings_.DataBlock, 1);

  EXPECT_EQ(Transfer(), 1);

  std::vector<int64_t> microseconds;
  for (const Datagram& datagram : OfType(kDatagramData))
    microseconds.push_back(datagram.counter / (fake_clock_.CounterFrequency() / 1'000'000));
  std::vector<int64_t> expected;
  for (const int64_t at : {0, 500, 1000})
    expected.insert(expected.end(), 8, at);
  EXPECT_THAT(microseconds, ElementsAreArray(expected));
}

// A client that joined in time hears data of the transfer; one asking once the last data
// datagrams go out finds the task sealed and gets a task of its own.
TEST_F(TransferFileTest, SealsTheTaskJustBeforeItsLastDataDatagramsGoOut) {
  settings_.CompleteSend = 2;
  settings_.BroadcastDelay = 1;
  settings_.BroadcastDelayInTime = 1;  // one datagram a batch
  tables_.lifecycle.Create(kSlot, TaskDraft{}, kSchedule, generation_);
  testing::MoveTaskTo(tables_, kSlot, kTaskTransferring);
  FillTask(3000, 1);
  std::vector<size_t> sent_at_seal;
  tables_.seam.Install([&](Seam::Step step, int slot) {
    if (step == Seam::Step::kSealed && slot == kSlot)
      sent_at_seal.push_back(udp_.datagrams().size());
  });

  EXPECT_EQ(Transfer(), 1);
  tables_.seam.Install(nullptr);

  // Two passes of 3 blocks: sealed once, with 5 data datagrams out and the 6th to come.
  EXPECT_THAT(sent_at_seal, ::testing::ElementsAre(5U));
  EXPECT_EQ(OfType(kDatagramData).size(), 6U);
  EXPECT_EQ(tables_.tasks[kSlot].State.load(), kTaskSealed);
}

TEST_F(TransferFileTest, LogsTheStartTheTransferRateAndTheFirstFileEstimate) {
  // The rate comes from 2 * 3 * 1073 = 6438 bytes in 0.002 seconds, or 3219000 bytes a second;
  // divided by 1048576 that is 3.07, and times eight 24.56. The last block holds 952 file bytes
  // but counts as a full 1024. The block figure is per pass, so it shows 3 and not 6.
  settings_.DataBlock = 1024;
  settings_.CompleteSend = 2;
  settings_.BroadcastDelay = 1;
  settings_.BroadcastDelayInTime = 4;
  FillTask(3000, 1).BeginningFile = 1;

  EXPECT_EQ(Transfer(), 1);

  // 2 ms for 2 passes of 3 blocks of 1024 + 49 bytes.
  EXPECT_THAT(log_.Bodies(),
              ElementsAreArray(
                  {TaskBody(2460, "$ START to send firmware data to 4 client(s)"),
                   TaskBody(2643,
                            "[Transfer Info] Tag: TaskID:  258 Block:          3, Sending time: "
                            "0.002 seconds, Average rate: 3.07 MB/s, 24.56 Mbps"),
                   TaskBody(2659, "Maximum Clients: 6.", "Estimated 1st")}));
}

// When the schedule slot is taken again, if at all: between filling the task and starting the
// transfer, or from the first sleep within the transfer.
enum class Allocation { kKept, kTakenAgainBefore, kTakenAgainDuring };

// The index is what TransferFile receives, while the task itself names kSchedule. The flag written
// stands for the position count and the sending time, estimated for the client maximum, the loss
// rounds and the log line.
struct FiguresCase {
  std::string name;
  int32_t schedule_index;
  Allocation allocation;
  int32_t beginning_file;
  bool written;
  bool estimated;
};

void PrintTo(const FiguresCase& c, std::ostream* out) {
  *out << c.name;
}

class TransferFileFigures : public TransferFileTest,
                            public ::testing::WithParamInterface<FiguresCase> {};

TEST_P(TransferFileFigures, UpdateOnlyTheScheduleTheTaskBelongsTo) {
  const FiguresCase& c = GetParam();
  settings_.BroadcastDelay = 1;
  settings_.BroadcastDelayInTime = 1;
  Schedule& schedule = tables_.schedules[c.schedule_index];
  if (c.schedule_index != kSchedule)
    SetFigures(schedule);
  Task& task = FillTask(3000, 1);
  task.BeginningFile = c.beginning_file;
  task.ScheduleIndex = c.schedule_index;
  if (c.schedule_index != kSchedule)
    task.ScheduleGeneration = schedule.Generation.load();
  if (c.allocation == Allocation::kTakenAgainBefore)
    AllocateSchedule();
  if (c.allocation == Allocation::kTakenAgainDuring)
    clock_.OnFirstSleep([this] { AllocateSchedule(); });

  EXPECT_EQ(Transfer(c.schedule_index), 1);

  // 3 ms: a 1 ms pause after each of the 3 datagrams.
  EXPECT_EQ(schedule.ClientsInPosition, c.written ? 1 : 0);
  EXPECT_DOUBLE_EQ(schedule.SendSeconds, c.written ? 1.503 : 1.5);
  EXPECT_EQ(schedule.ClientMaxCount, c.estimated ? 6 : 4);
  EXPECT_EQ(schedule.LossRounds, c.estimated ? 0 : 3);
  const std::vector<std::string> bodies = log_.Bodies();
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(),
                       TaskBody(2659, "Maximum Clients: 6.", "Estimated 1st")),
            c.estimated ? 1 : 0);
}

// The pseudo schedules get the position count and the time but no estimate, even for a first file.
// A slot whose generation differs from the task's gets neither.
INSTANTIATE_TEST_SUITE_P(
    Schedules, TransferFileFigures,
    ::testing::Values(
        FiguresCase{"FirstFile", kSchedule, Allocation::kKept, 1, true, true},
        FiguresCase{"LaterFile", kSchedule, Allocation::kKept, 0, true, false},
        FiguresCase{"SinglePseudoSchedule", kSingleSchedule, Allocation::kKept, 1, true, false},
        FiguresCase{"OldPseudoSchedule", kOldSchedule, Allocation::kKept, 1, true, false},
        FiguresCase{"ScheduleTakenAgainBefore", kSchedule, Allocation::kTakenAgainBefore, 1, false,
                    false},
        FiguresCase{"ScheduleTakenAgainDuring", kSchedule, Allocation::kTakenAgainDuring, 1, false,
                    false}),
    [](const ::testing::TestParamInfo<FiguresCase>& param_info) { return param_info.param.name; });

TEST_F(TransferFileTest, CountsClientsInPositionOnlyForANewTransferToEveryClient) {
  // The field awaited becomes the schedule's ClientMaxCount. A transfer counts when its request is
  // new, awaited is above zero and the task has at least that many clients: 5 of 4 counts, while 3
  // of 4 and 4 of 0 do not.
  struct Case {
    uint8_t request_type;
    int32_t task_clients;
    int32_t expected;
    int32_t awaited = 4;
  };
  Schedule& schedule = tables_.schedules[kSchedule];
  // Five: one joined after the first file's estimate. None awaited: the first file itself.
  for (const Case& c : {Case{kRequestNew, 4, 1}, Case{kRequestNew, 3, 0}, Case{kRequestNew, 5, 1},
                        Case{kRequestResend, 4, 0}, Case{kRequestNew, 4, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.request_type) + " with " + std::to_string(c.task_clients) +
                 " of " + std::to_string(c.awaited));
    Task& task = FillTask(3000, 1);
    task.RequestType = c.request_type;
    task.ClientCount = c.task_clients;
    schedule.ClientMaxCount = c.awaited;
    // The cases share one schedule, so a count left by the case before would add to this one.
    schedule.ClientsInPosition = 0;
    EXPECT_EQ(Transfer(), 1);
    EXPECT_EQ(schedule.ClientsInPosition, c.expected);
  }
}

TEST_F(TransferFileTest, ReleasesTheNotifierAndDrainsTheSendingSemaphore) {
  FillTask(3000, 0);
  tables_.EchoSlots[kEchoSlot + 1] = kEchoRunning;
  // Counts left over here would let a later wait on this slot return at once, so the transfer has
  // to use them up. The neighbouring semaphore and echo entry are set as well, to show that the
  // transfer keeps to its own.
  ASSERT_TRUE(tables_.SendingSemaphore[kSlot]->Release(3));
  ASSERT_TRUE(tables_.SendingSemaphore[kSlot + 1]->Release(1));

  EXPECT_EQ(Transfer(), 1);

  EXPECT_EQ(tables_.EchoSlots[kEchoSlot], kEchoSending);
  EXPECT_EQ(tables_.EchoSlots[kEchoSlot + 1], kEchoRunning);
  // Wait(0) takes a count if there is one and does not block, so false means that none is left.
  EXPECT_FALSE(tables_.SendingSemaphore[kSlot]->Wait(0));
  EXPECT_TRUE(tables_.SendingSemaphore[kSlot + 1]->Wait(0));
}

TEST_F(TransferFileTest, EntryTheNotifierFreedItselfIsNotTouched) {
  // The notifier gave up (file or socket failure) and freed its entry, which a new job may
  // take: the transfer must neither mark a free entry sending nor release the new job.
  for (const int32_t entry : {kEchoFree, kEchoSending}) {
    FillTask(3000, 0);
    // Replaces the running state that FillTask has just set.
    tables_.EchoSlots[kEchoSlot] = entry;
    EXPECT_EQ(Transfer(), 1);
    EXPECT_EQ(tables_.EchoSlots[kEchoSlot], entry);
    EXPECT_EQ(tables_.tasks[kSlot].EchoSlot, -1) << "the transfer took the entry off the task";
  }
}

TEST_F(TransferFileTest, TaskWithoutNotifierLeavesTheDelayClientSlotsAlone) {
  // FillTask has still set the entry at kEchoSlot running, but the task no longer refers to it, so
  // it has to stay as it is.
  FillTask(3000, 0).EchoSlot = -1;

  EXPECT_EQ(Transfer(), 1);

  for (int slot = 0; slot < kEchoSlotCount; ++slot)
    EXPECT_EQ(tables_.EchoSlots[slot], slot == kEchoSlot ? kEchoRunning : kEchoFree) << slot;
}

TEST_F(TransferFileTest, MissingFileSendsOneNotFoundDatagramAndReleasesTheNotifier) {
  Task& task = FillTask(3000, 1);
  {
    MutexLock guard(task.lock);
    task.File.reset();
  }
  ASSERT_TRUE(tables_.SendingSemaphore[kSlot]->Release(2));

  EXPECT_EQ(Transfer(), 0);

  const std::vector<Datagram> all = udp_.datagrams();
  ASSERT_EQ(all.size(), 1U);
  std::vector<uint8_t> not_found{0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> tail = FlagAndTag();
  not_found.insert(not_found.end(), tail.begin(), tail.end());
  EXPECT_THAT(all[0].bytes, ElementsAreArray(not_found));
  EXPECT_EQ(all[0].destination, (Ipv4Endpoint{kCurrentGroup, 10081}));
  EXPECT_THAT(log_.Bodies(),
              ElementsAreArray({TaskBody(2434, "Can't not find download file!", "ERROR")}));
  EXPECT_EQ(tables_.EchoSlots[kEchoSlot], kEchoSending);
  // Nothing else of a transfer: the semaphore keeps its counts, the schedule its figures.
  EXPECT_TRUE(tables_.SendingSemaphore[kSlot]->Wait(0));
  EXPECT_TRUE(tables_.SendingSemaphore[kSlot]->Wait(0));
  EXPECT_FALSE(tables_.SendingSemaphore[kSlot]->Wait(0));
  EXPECT_EQ(tables_.schedules[kSchedule].ClientsInPosition, 0);
  EXPECT_DOUBLE_EQ(tables_.schedules[kSchedule].SendSeconds, 1.5);
  EXPECT_EQ(udp_.open_sockets(), 0);
}

TEST_F(TransferFileTest, SocketFailureLogsItsErrorAndSendsNothing) {
  struct Case {
    int open_error;
    int ttl_error;
    int loop_error;
    int line;
    std::string text;
    std::string error_text;
  };
  // The cases fail the socket, its TTL option and its loop option in turn. The codes are the Linux
  // errno values in hexadecimal: EMFILE is 24, EINVAL 22 and ENOPROTOOPT 92.
  for (const Case& c : {Case{EMFILE, 0, 0, 2393, "socket() Failed", "0x00000018"},
                        Case{0, EINVAL, 0, 2401, "Setsockopt() Failed", "0x00000016"},
                        Case{0, 0, ENOPROTOOPT, 2411, "Setsockopt() Failed", "0x0000005C"}}) {
    SCOPED_TRACE(c.line);
    // A log, recorder and sender of its own keep each case's checks to one transfer. The tables
    // are shared, so the wait on the semaphore below also takes back the count released in this
    // round.
    testing::LogCapture log;
    RecordingUdpSender udp(fake_clock_);
    udp.open_error = c.open_error;
    udp.ttl_error = c.ttl_error;
    udp.loop_error = c.loop_error;
    MulticastSender sender(tables_, settings_, log.logger(), clock_, udp);
    FillTask(3000, 1);
    ASSERT_TRUE(tables_.SendingSemaphore[kSlot]->Release(1));

    EXPECT_EQ(sender.TransferFile(kLabel, kSchedule, kSlot), 0);

    // The label stands inside the brackets here, so the line is built with Body and not with
    // TaskBody.
    EXPECT_THAT(
        log.Bodies(),
        ElementsAreArray({Body(c.line, c.text, "\t\t\t Task 6     Error code: " + c.error_text)}));
    EXPECT_THAT(udp.datagrams(), IsEmpty());
    // This holds for a failed option too, where the socket had already been opened.
    EXPECT_EQ(udp.open_sockets(), 0);
    // Unlike a missing file, a socket failure leaves the notifier running.
    EXPECT_EQ(tables_.EchoSlots[kEchoSlot], kEchoRunning);
    EXPECT_TRUE(tables_.SendingSemaphore[kSlot]->Wait(0));
    EXPECT_EQ(tables_.schedules[kSchedule].ClientsInPosition, 0);
  }
}

TEST_F(TransferFileTest, ShortSendIsTriedAtMostThreeTimesAndTheTransferGoesOn) {
  // The sends are numbered from 1, retries included. With 1, 2 and 3 short, block 0 uses up its
  // three attempts and is lost, and send 4 carries block 1. With 4 short as well, block 1 goes out
  // at send 5.
  struct Case {
    std::vector<int> short_sends;
    std::vector<uint32_t> attempts;  // the block of each data datagram sent
    int lost;
  };
  for (const Case& c : {Case{{1}, {0, 0, 1}, 0}, Case{{2}, {0, 1, 1}, 0},
                        Case{{1, 2, 3}, {0, 0, 0, 1}, 1}, Case{{1, 2, 3, 4}, {0, 0, 0, 1, 1}, 1}}) {
    SCOPED_TRACE(::testing::PrintToString(c.short_sends));
    testing::LogCapture log;
    RecordingUdpSender udp(fake_clock_);
    udp.short_sends = c.short_sends;
    MulticastSender sender(tables_, settings_, log.logger(), clock_, udp);
    FillTask(2000, 1);

    EXPECT_EQ(sender.TransferFile(kLabel, kSchedule, kSlot), 1);

    std::vector<uint32_t> attempts;
    for (const Datagram& datagram : udp.datagrams()) {
      if (datagram.bytes[0] == kDatagramData)
        attempts.push_back(ReadU32(datagram.bytes, 5));
    }
    EXPECT_THAT(attempts, ElementsAreArray(c.attempts));
    EXPECT_EQ(udp.datagrams().size(), c.attempts.size() + 3);
    const std::vector<std::string> bodies = log.Bodies();
    // The code is zero because the system took fewer bytes without reporting an error.
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(),
                         Body(2569, "Send length is different!", "Error code: 0x00000000")),
              static_cast<int>(c.short_sends.size()));
    // The log holds the start line, one line per short send, the statistics and, after a loss, a
    // summary. For n short sends the statistics are therefore at index n + 1. The summary speaks
    // of 5 datagrams: two blocks and three end datagrams.
    ASSERT_EQ(bodies.size(), c.short_sends.size() + 2 + (c.lost > 0 ? 1 : 0));
    // Each block counts once in the statistics, however many attempts it took.
    EXPECT_THAT(bodies[c.short_sends.size() + 1], HasSubstr("Block:          2,"));
    if (c.lost > 0) {
      EXPECT_EQ(bodies.back(), TaskBody(2645,
                                        "1 of 5 datagrams could not be sent (the system took "
                                        "fewer bytes): sending to the multicast group "
                                        "239.192.65.84 failed",
                                        "ERROR"));
    }
  }
}

// The sends of each block (by its index) and of the end datagrams, failed or not.
struct Attempts {
  std::vector<int> per_block;
  int end = 0;
};

// Relies on the recorder keeping failed sends as well. A block index outside the file makes at()
// throw, so a wrong header fails the test instead of writing past the vector.
Attempts AttemptsOf(const std::vector<Datagram>& datagrams, uint32_t blocks) {
  Attempts attempts{std::vector<int>(blocks, 0), 0};
  for (const Datagram& datagram : datagrams) {
    if (datagram.bytes[0] == kDatagramData)
      ++attempts.per_block.at(ReadU32(datagram.bytes, 5));
    else if (datagram.bytes[0] == kDatagramEnd)
      ++attempts.end;
  }
  return attempts;
}

struct UnsentCase {
  std::string name;
  int error;
  bool segmented;  // batches go as one all-or-nothing send
  int32_t new_protocol;
  uint32_t blocks;
  std::string error_text;  // as the log shows it
  std::string cause;       // before the group
  std::string remedy;      // after it
};

void PrintTo(const UnsentCase& c, std::ostream* out) {
  *out << c.name;
}

class TransferFileToAFailingNetwork : public TransferFileTest,
                                      public ::testing::WithParamInterface<UnsentCase> {};

TEST_P(TransferFileToAFailingNetwork, LogsAFewFailuresAndOneLineThatCountsThem) {
  const UnsentCase& c = GetParam();
  // No range of failing sends is set, so the error meets all of them, end datagrams included.
  udp_.send_error = c.error;
  udp_.segmented_batches = c.segmented;
  const uint32_t block_size = BlockSizeOf(c.new_protocol, settings_.DataBlock);
  Task& task = FillTask(c.blocks * block_size, c.new_protocol);

  EXPECT_EQ(Transfer(), 1);

  // Every datagram had its attempts, no more: three for a data datagram, one for an end one.
  const int end_datagrams = c.new_protocol != 0 ? 3 : 1;
  const Attempts attempts = AttemptsOf(udp_.datagrams(), c.blocks);
  EXPECT_THAT(attempts.per_block, ::testing::Each(3));
  EXPECT_EQ(attempts.end, end_datagrams);

  // However many datagrams fail, a handful of lines; the statistics line as ever, then the
  // count, the error and the remedy.
  const uint64_t lost = c.blocks + end_datagrams;
  // A datagram is lost once, after its last attempt: 5 blocks and 3 end datagrams make 8 lost,
  // although 5 * 3 + 3 = 18 sends failed.
  const std::string group = c.new_protocol != 0 ? kCurrentGroupText : kOldGroupText;
  const std::string summary = std::to_string(lost) + " of " + std::to_string(lost) +
                              " datagrams could not be sent (" + c.error_text + "): " + c.cause +
                              group + c.remedy;
  char info[256];
  // The block figure counts the blocks the transfer went through, even though none of them went
  // out.
  std::snprintf(info, sizeof(info),
                "[Transfer Info] Tag: TaskID:  258 Block: %10u, Sending time: 0.000 seconds, "
                "Average rate: 0.00 MB/s, 0.00 Mbps",
                c.blocks);
  char error_code[32];
  std::snprintf(error_code, sizeof(error_code), "Error code: 0x%08X",
                static_cast<unsigned>(c.error));
  std::vector<std::string> expected{TaskBody(2460, "$ START to send firmware data to 4 client(s)")};
  expected.insert(expected.end(), MulticastSender::kLoggedFailedSends,
                  Body(2569, "Send length is different!", error_code));
  expected.push_back(TaskBody(2643, info));
  expected.push_back(TaskBody(2645, summary, "ERROR"));
  EXPECT_THAT(log_.Bodies(), ElementsAreArray(expected));

  // Nothing counts as sent; every datagram counts as lost, in the service and on the task.
  const Counters& counters = tables_.counters;
  for (const DatagramKind kind : {DatagramKind::kData, DatagramKind::kEnd}) {
    EXPECT_EQ(counters.datagrams[static_cast<size_t>(kind)], 0U);
    EXPECT_EQ(counters.datagram_bytes[static_cast<size_t>(kind)], 0U);
  }
  EXPECT_EQ(counters.datagram_send_errors, lost);
  EXPECT_EQ(task.SendErrors, lost);
  EXPECT_EQ(task.LastSendError, c.error);
  EXPECT_EQ(task.SentDatagrams, 0U);

  const std::vector<Warnings::Warning> warnings = tables_.warnings.List();
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].kind, "send");
  EXPECT_EQ(warnings[0].subject, group);
  // The warning repeats the text of the log's summary, without the label and the ERROR mark.
  EXPECT_EQ(warnings[0].text, summary);
}

// ENETUNREACH and EPERM get a cause and a remedy of their own; EMSGSIZE stands for errors that get
// the general wording.
INSTANTIATE_TEST_SUITE_P(
    Errors, TransferFileToAFailingNetwork,
    ::testing::Values(
        UnsentCase{"NoRoute", ENETUNREACH, false, 1, 5, "Network is unreachable",
                   "no route to the multicast group ",
                   "; name the server's interface in Multicast_Interface or add a 224.0.0.0/4 "
                   "route"},
        // Far more datagrams than lines; whole batches fail at once.
        UnsentCase{"NoRouteSegmentedBatches", ENETUNREACH, true, 1, 1500, "Network is unreachable",
                   "no route to the multicast group ",
                   "; name the server's interface in Multicast_Interface or add a 224.0.0.0/4 "
                   "route"},
        UnsentCase{"FirewallOldClients", EPERM, false, 0, 4, "Operation not permitted",
                   "a firewall rule refuses datagrams to the multicast group ",
                   "; allow UDP to port 10081 in its output rules"},
        UnsentCase{"OtherError", EMSGSIZE, true, 1, 70, "Message too long",
                   "sending to the multicast group ", " failed"}),
    [](const ::testing::TestParamInfo<UnsentCase>& param_info) { return param_info.param.name; });

// In a segmented batch each datagram takes a number, though the batch goes out or fails as a
// whole: six blocks are 1 to 6, and the first retry is 7. A range of 1 to 7 thus fails the batch
// and the first retry of block 0, which makes three attempts for block 0 and two for the others.
struct PartWayCase {
  std::string name;
  bool segmented;
  int fail_first;  // the sends that fail, counting from 1
  int fail_last;
  std::vector<int> attempts;  // per block
  uint64_t sent;              // data datagrams that went out
  uint64_t lost;              // datagrams lost, the end ones included
  int lines;                  // "Send length is different!"
};

void PrintTo(const PartWayCase& c, std::ostream* out) {
  *out << c.name;
}

class TransferFileBatchFailingPartWay : public TransferFileTest,
                                        public ::testing::WithParamInterface<PartWayCase> {};

TEST_P(TransferFileBatchFailingPartWay, CountsEachDatagramOnceAndRetriesOnlyTheLost) {
  const PartWayCase& c = GetParam();
  udp_.send_error = ENOBUFS;
  udp_.fail_first = c.fail_first;
  udp_.fail_last = c.fail_last;
  udp_.segmented_batches = c.segmented;
  // Six blocks in one batch, then three end datagrams.
  Task& task = FillTask(6000, 1);

  EXPECT_EQ(Transfer(), 1);

  EXPECT_THAT(AttemptsOf(udp_.datagrams(), 6).per_block, ElementsAreArray(c.attempts));
  const Counters& counters = tables_.counters;
  EXPECT_EQ(counters.datagrams[static_cast<size_t>(DatagramKind::kData)], c.sent);
  // The bytes include the header: three datagrams sent are 3 * 1049 = 3147.
  EXPECT_EQ(counters.datagram_bytes[static_cast<size_t>(DatagramKind::kData)],
            c.sent * (kHeaderSize + 1000));
  EXPECT_EQ(counters.datagram_send_errors, c.lost);
  EXPECT_EQ(task.SentDatagrams, c.sent);
  EXPECT_EQ(task.SendErrors, c.lost);
  const std::vector<std::string> bodies = log_.Bodies();
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(),
                       Body(2569, "Send length is different!", "Error code: 0x00000069")),
            c.lines);
  const std::string summary = TaskBody(2645,
                                       std::to_string(c.lost) +
                                           " of 9 datagrams could not be sent (No buffer space "
                                           "available): sending to the multicast group "
                                           "239.192.65.84 failed",
                                       "ERROR");
  // A block that goes out on a later attempt is not lost, so such a transfer logs its failed sends
  // but no summary.
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), summary), c.lost > 0 ? 1 : 0);
}

constexpr int kEverySendAfter = std::numeric_limits<int>::max();

// In FromTheFourth, blocks 3 to 5 fail three times each and the three end datagrams once, which is
// 12 failures, of which 6 are logged. The datagrams lost are 3 + 3 = 6. A lost segmented batch
// gives one line, not one per block.
INSTANTIATE_TEST_SUITE_P(
    Batches, TransferFileBatchFailingPartWay,
    ::testing::Values(
        // Three go out; from the fourth on every send fails.
        PartWayCase{"FromTheFourth", false, 4, kEverySendAfter, {1, 1, 1, 3, 3, 3}, 3, 6, 6},
        // The second block goes out at its third attempt; the batch goes on behind it.
        PartWayCase{"TwoFailedAttempts", false, 2, 3, {1, 3, 1, 1, 1, 1}, 6, 0, 2},
        // One send for the whole batch fails: each block is tried again on its own.
        PartWayCase{"SegmentedBatchLost", true, 1, 1, {2, 2, 2, 2, 2, 2}, 6, 0, 1},
        PartWayCase{"SegmentedBatchAndARetryLost", true, 1, 7, {3, 2, 2, 2, 2, 2}, 6, 0, 2}),
    [](const ::testing::TestParamInfo<PartWayCase>& param_info) { return param_info.param.name; });

TEST_F(TransferFileTest,
       SendWarningIsRaisedByATransferThatLostDatagramsAndClearedByOneThatLostNone) {
  // Raised first, this warning stands at index 0, and it has to survive both transfers: raising
  // and clearing go by the group as well as by the kind.
  tables_.warnings.Raise("send", "224.0.0.0", "another group's");
  udp_.send_error = ENETUNREACH;
  FillTask(3000, 1);
  EXPECT_EQ(Transfer(), 1);
  ASSERT_EQ(tables_.warnings.List().size(), 2U);
  EXPECT_EQ(tables_.warnings.List()[1].subject, kCurrentGroupText);

  // The route is back.
  udp_.send_error = 0;
  // The first transfer took the echo entry off the task, so the slot is filled again.
  FillTask(3000, 1);
  const size_t lines_before = log_.Bodies().size();
  EXPECT_EQ(Transfer(), 1);

  const std::vector<Warnings::Warning> warnings = tables_.warnings.List();
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].subject, "224.0.0.0");
  // The transfer that lost nothing logs what it always has: its start and its statistics.
  EXPECT_EQ(log_.Bodies().size(), lines_before + 2);
  // The counters run on over both transfers: the second sent three blocks, and the first lost
  // three blocks and three end datagrams.
  EXPECT_EQ(tables_.counters.datagrams[static_cast<size_t>(DatagramKind::kData)], 3U);
  EXPECT_EQ(tables_.counters.datagram_send_errors, 6U);
}

TEST_F(TransferFileTest, UnsentNotFoundDatagramIsCountedAndReported) {
  udp_.send_error = ENETUNREACH;
  Task& task = FillTask(3000, 1);
  {
    MutexLock guard(task.lock);
    task.File.reset();
  }

  EXPECT_EQ(Transfer(), 0);

  EXPECT_THAT(
      log_.Bodies(),
      ElementsAreArray({TaskBody(2434, "Can't not find download file!", "ERROR"),
                        Body(2569, "Send length is different!", "Error code: 0x00000065"),
                        TaskBody(2645,
                                 "1 of 1 datagrams could not be sent (Network is unreachable): no "
                                 "route to the multicast group 239.192.65.84; name the server's "
                                 "interface in Multicast_Interface or add a 224.0.0.0/4 route",
                                 "ERROR")}));
  EXPECT_EQ(tables_.counters.datagrams[static_cast<size_t>(DatagramKind::kNotFound)], 0U);
  EXPECT_EQ(tables_.counters.datagram_send_errors, 1U);
  EXPECT_EQ(task.SendErrors, 1U);
  EXPECT_EQ(tables_.warnings.List().size(), 1U);
}

}  // namespace
}  // namespace velmoran
