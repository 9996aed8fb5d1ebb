/*
 * Tests the jobs that send single datagrams to old clients: one "file not found" notice, or the
 * first block of a file repeated until the transfer begins. Most tests call Run on their own
 * thread, with a fake clock stepping through the job's sleeps and a recording sender keeping each
 * datagram. Between the job and the recorder sits a hooked sender, which lets a test change the
 * shared tables right after a chosen datagram. A delay-client job watches its entry in EchoSlots:
 * it repeats while the entry is kEchoRunning, ends once it turns kEchoSending, and leaves it
 * kEchoFree. The tests with Start use real threads, so they wait for a state before they check it.
 */
#include "transfer/single_echo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/recording_udp_sender.h"
#include "platform/wire_protocol.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waiter.h"
#include "transfer/datagram.h"
#include "transfer/file_tag.h"

namespace velmoran {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::Waiter;

// The slots differ so that a mix-up of task and entry shows. Both numbers are also written out as
// "5:3" in the expected log lines and have to change with them.
constexpr int kTaskSlot = 5;
constexpr int kEchoSlot = 3;
constexpr uint32_t kLocalAddress = 0x0A000105;  // 10.0.1.5
// Serves just to build the file tag. The bytes come from a file in the harness's temporary folder,
// which the task names in its FilePath.
constexpr char kPath[] = "firmware/T1/MSR.img";
// Any group but the not-found one shows that the task's group is used.
constexpr uint32_t kTaskGroup = 0xEFC04154;                               // 239.192.65.84
constexpr Ipv4Endpoint kNotFoundDestination{0xE0000000, kMulticastPort};  // 224.0.0.0
constexpr size_t kBlock = kOldProtocolBlockSize;

using testing::WaitUntil;

// A log line's body as the notifier writes it.
std::string Body(int line, const std::string& text) {
  return testing::LogBody("SingleEcho", line, text);
}

std::string StartLine() {
  return Body(1914, "\t\t\t\t\t\t Task 5:3 delay client start.");
}
std::string EndLine() {
  return Body(1928, "\t\t\t\t\t\t Task 5:3 delay client end.");
}

// Forwards to a recording sender and calls `after_send` with the count sent so far after each
// datagram, on the sending thread: the test's hook into the moments between two sends.
class HookedUdpSender final : public UdpSender {
 public:
  explicit HookedUdpSender(UdpSender& inner) : inner_(inner) {}

  // Called without a lock on the thread that sends, so set it before the job starts and clear it
  // after the job has ended.
  std::function<void(int)> after_send;

  Result<std::unique_ptr<UdpSocket>> Open() override {
    Result<std::unique_ptr<UdpSocket>> opened = inner_.Open();
    // An error from the inner sender passes through as it is, so the open failures set on the
    // recorder reach the notifier.
    if (!opened.ok())
      return opened;
    return std::unique_ptr<UdpSocket>(std::make_unique<Socket>(*this, std::move(opened.value())));
  }

 private:
  // Owns the recorder's socket, so closing this one closes that one too, and the tests can count
  // the sockets left open. The owner is held by reference and has to outlive its sockets.
  class Socket final : public UdpSocket {
   public:
    Socket(HookedUdpSender& owner, std::unique_ptr<UdpSocket> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    Status SetMulticastTtl(uint8_t ttl) override { return inner_->SetMulticastTtl(ttl); }
    Status SetMulticastLoop(bool on) override { return inner_->SetMulticastLoop(on); }
    Status SetMulticastInterface(int index, uint32_t address) override {
      return inner_->SetMulticastInterface(index, address);
    }
    Status Bind(uint32_t address) override { return inner_->Bind(address); }
    Result<size_t> SendTo(const Ipv4Endpoint& destination,
                          std::span<const uint8_t> datagram) override {
      // The datagram goes to the recorder first, so the hook already finds it there. The hook runs
      // whatever the result was, so failed sends count towards `sends_` as well.
      Result<size_t> sent = inner_->SendTo(destination, datagram);
      if (owner_.after_send)
        owner_.after_send(++sends_);
      return sent;
    }

   private:
    HookedUdpSender& owner_;
    std::unique_ptr<UdpSocket> inner_;
    // Counts per socket: a newly opened one starts again from 1.
    int sends_ = 0;
  };

  UdpSender& inner_;
};

// The notifier with its fakes, and an old client's task in slot kTaskSlot holding entry
// kEchoSlot, as the dispatcher leaves them.
struct EchoHarness {
  // The task and the entry are linked from both sides: the task names entry 3 and the entry is
  // marked running. A job that ends has to undo both, which the tests check as kEchoFree and -1.
  // The task is created with the schedule's current generation.
  EchoHarness() {
    tables.lifecycle.Create(kTaskSlot, TaskDraft{.NewProtocol = 0}, kOldSchedule,
                            tables.schedules[kOldSchedule].Generation.load());
    Task& task = tables.tasks[kTaskSlot];
    task.FilePath = (dir.path() / "MSR.img").string();
    task.FileTag = FileTag(kPath);
    task.GroupAddressText = DottedQuad(kTaskGroup);
    task.EchoSlot = kEchoSlot;
    tables.EchoSlots[kEchoSlot] = kEchoRunning;
  }
  // Releases every job, so that none outlives a failed test.
  ~EchoHarness() { ReleaseAll(); }

  // Entries come before the clock: a job woken from its sleep then finds its release and ends,
  // where the other order could let it send again first.
  void ReleaseAll() {
    for (std::atomic<int32_t>& entry : tables.EchoSlots)
      entry = kEchoSending;
    clock().SetAutoAdvance(true);
  }

  FakeClock& clock() { return log.clock(); }

  // Writes the task's file and keeps it open on the task, as the request's check does.
  void WriteFile(const std::string& content) {
    Task& task = tables.tasks[kTaskSlot];
    dir.WriteFile("MSR.img", content);
    // The size in the datagram comes from this field, not from the open file, so it has to follow
    // the content.
    task.FileSize = static_cast<uint32_t>(content.size());
    // The file handle of the task is replaced under the task's lock.
    MutexLock guard(task.lock);
    Result<ReadableFile> file = ReadableFile::Open(task.FilePath);
    ASSERT_TRUE(file.ok());
    task.File = std::make_shared<const ReadableFile>(std::move(file.value()));
  }

  // The tag and both slots match what the constructor put into the task, so that the job finds its
  // own entry.
  EchoJob DelayClientJob() const {
    return {.Kind = EchoKind::kDelayClient,
            .LocalAddress = {kLocalAddress, 40000},
            .FileTag = FileTag(kPath),
            .TaskSlot = kTaskSlot,
            .EchoSlot = kEchoSlot};
  }

  // Runs a delay-client job on this thread with the clock stepping through its sleeps; the
  // transfer begins (the entry turns 2) after the `release_after`-th datagram. A job that does
  // not end then is stopped after 100 datagrams.
  std::vector<RecordingUdpSender::Datagram> RunReleasedAfter(int release_after) {
    std::stop_source stop;
    // The hook refers to the local stop source, so it is cleared again before this function
    // returns.
    hooked.after_send = [this, release_after, &stop](int sent) {
      if (sent == release_after)
        tables.EchoSlots[kEchoSlot] = kEchoSending;
      // Keeps a job that ignores its release from looping for good: the test then fails on the
      // number of datagrams and does not hang.
      if (sent >= 100)
        stop.request_stop();
    };
    // The job runs on this thread, so nobody else could move the clock while it sleeps.
    clock().SetAutoAdvance(true);
    echo.Run(DelayClientJob(), stop.get_token());
    hooked.after_send = nullptr;
    return udp.datagrams();
  }

  // The echo is declared last and so destroyed first, while the log, tables and senders it refers
  // to still exist. The harness's destructor body runs before any of them goes.
  LogCapture log;
  TempDir dir;
  Tables tables{log.clock()};
  RecordingUdpSender udp{log.clock()};
  HookedUdpSender hooked{udp};
  SingleEcho echo{tables, log.logger(), log.clock(), hooked};
};

// One socket for the whole job, bound to the address the client was reached on and closed at the
// end. A time-to-live of 1 keeps multicast within the local network, as routers do not forward it.
void ExpectSocketSetUpForTheClientsInterface(const RecordingUdpSender& udp) {
  const std::vector<RecordingUdpSender::SocketSetup> sockets = udp.sockets();
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].ttl, 1);
  EXPECT_EQ(sockets[0].loop, -1) << "the notifier leaves multicast loopback as it is";
  EXPECT_EQ(sockets[0].bound, kLocalAddress);
  EXPECT_EQ(udp.open_sockets(), 0);
}

// The job names neither a task nor an entry, so its destination is the fixed not-found group. The
// 49 bytes are the kind at 0, fourteen zeros at 1 to 14, a 1 at 15, the 32-byte tag at 16 to 47
// and a zero at 48.
TEST(SingleEcho, FileNotFoundSendsOneNotFoundDatagramFromTheClientsInterface) {
  EchoHarness h;
  h.echo.Run({.Kind = EchoKind::kFileNotFound,
              .LocalAddress = {kLocalAddress, 40000},
              .FileTag = FileTag("firmware/T9/none.img")});

  const std::vector<RecordingUdpSender::Datagram> sent = h.udp.datagrams();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kNotFoundDestination);
  const std::vector<uint8_t>& bytes = sent[0].bytes;
  ASSERT_EQ(bytes.size(), 49u);
  EXPECT_EQ(bytes[0], 240);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1, bytes.begin() + 15),
            std::vector<uint8_t>(14, 0));
  EXPECT_EQ(bytes[15], 1);
  EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 48), FileTag("firmware/T9/none.img"));
  EXPECT_EQ(bytes[48], 0);
  ExpectSocketSetUpForTheClientsInterface(h.udp);
  EXPECT_TRUE(h.log.Bodies().empty());
}

TEST(SingleEcho, StartRunsEachJobOnItsOwnThreadAndReapsItOnceEnded) {
  EchoHarness h;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(h.echo
                    .Start({.Kind = EchoKind::kFileNotFound,
                            .LocalAddress = {kLocalAddress, 40000},
                            .FileTag = FileTag(kPath)})
                    .ok());
  }
  // Nothing calls Stop here: the count has to fall to zero by itself as the jobs end. Waiting for
  // that also ensures the three datagrams are there before they are counted.
  EXPECT_TRUE(WaitUntil([&] { return h.echo.Threads() == 0; }));
  EXPECT_EQ(h.udp.datagrams().size(), 3u);
}

TEST(SingleEcho, DelayClientRepeatsTheFirstBlockEvery10MsUntilTheTransferBegins) {
  EchoHarness h;
  // Longer than one block of 8,832 bytes, so a job that moved on to the next part of the file
  // would send a different size or checksum.
  h.WriteFile(std::string(20000, 'x'));
  const std::vector<RecordingUdpSender::Datagram> sent = h.RunReleasedAfter(3);

  ASSERT_EQ(sent.size(), 3u);
  const int64_t ticks_per_ms = h.clock().CounterFrequency() / 1000;
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // The clock moves just through the job's sleeps, so the three sends fall at exactly 0, 10 and
    // 20 ms.
    EXPECT_EQ(sent[i].counter, static_cast<int64_t>(i) * 10 * ticks_per_ms);
    EXPECT_EQ(sent[i].destination, (Ipv4Endpoint{kTaskGroup, kMulticastPort}));
    EXPECT_EQ(sent[i].bytes, sent[0].bytes);
  }
  ExpectSocketSetUpForTheClientsInterface(h.udp);
  EXPECT_EQ(h.tables.EchoSlots[kEchoSlot], kEchoFree);
  EXPECT_EQ(h.log.Bodies(), (std::vector<std::string>{StartLine(), EndLine()}));
}

TEST(SingleEcho, DelayClientSendsBlock0PaddedTo8832BytesWithTheChecksumOfTheFileBytes) {
  std::string pattern(kBlock + 500, '\0');
  // Steps of 7 run through all 256 byte values before they repeat (3, 10, 17 and so on), so data
  // read from a slightly wrong offset does not match. The 500 bytes past the block must stay out
  // of the payload and the checksum, though the size field counts them: 9,332.
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>(i * 7 + 3);
  const struct {
    const char* name;
    std::string content;
  } kCases[] = {
      {"longer than a block", pattern},
      {"shorter than a block", std::string(100, '\xFF')},
      {"empty", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EchoHarness h;
    h.WriteFile(c.content);
    const std::vector<RecordingUdpSender::Datagram> sent = h.RunReleasedAfter(1);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t>& bytes = sent[0].bytes;
    // 49 bytes of header and 8,832 of payload, also for the short and the empty file.
    ASSERT_EQ(bytes.size(), 8881u);

    std::vector<uint8_t> payload(kBlock, 0);
    std::copy_n(c.content.begin(), std::min(c.content.size(), kBlock), payload.begin());
    // Bytes are summed as unsigned values: the hundred 0xFF give 25,500, where signed ones would
    // give -100. The zero padding adds nothing, so this equals the sum over the file's own bytes.
    const uint32_t checksum =
        std::accumulate(payload.begin(), payload.end(), uint32_t{0},
                        [](uint32_t sum, uint8_t byte) { return sum + byte; });
    EXPECT_EQ(bytes[0], kDatagramData);
    EXPECT_EQ(ReadU32(bytes, 1), c.content.size());  // the task's FileSize
    EXPECT_EQ(ReadU32(bytes, 5), 0u);
    EXPECT_EQ(ReadU16(bytes, 9), kBlock);
    EXPECT_EQ(ReadU32(bytes, 11), checksum);
    EXPECT_EQ(bytes[15], 1);
    EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 48), FileTag(kPath));
    EXPECT_EQ(bytes[48], 0);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.begin() + 49));
  }
}

TEST(SingleEcho, DelayClientReleasedBeforeItsFirstSendSendsNothingAndLogsBothLines) {
  EchoHarness h;
  h.WriteFile("firmware");
  // Set before the job runs, so it has to look at its entry before the first send. The clock does
  // not advance by itself here, and a job that went to sleep would not return.
  h.tables.EchoSlots[kEchoSlot] = kEchoSending;
  h.echo.Run(h.DelayClientJob());

  EXPECT_TRUE(h.udp.datagrams().empty());
  EXPECT_EQ(h.tables.EchoSlots[kEchoSlot], kEchoFree);
  EXPECT_EQ(h.log.Bodies(), (std::vector<std::string>{StartLine(), EndLine()}));
}

// An error of 0 means that the step succeeds. The expected logs hold no start line, so a job that
// fails during its preparation must not announce itself.
TEST(SingleEcho, JobThatCannotStartSendsNothingAndFreesItsEntry) {
  const struct {
    const char* name;
    EchoKind kind;
    int open_error;
    int ttl_error;
    bool file_missing;
    std::vector<std::string> log;
  } kCases[] = {
      {"no socket", EchoKind::kDelayClient, EMFILE, 0, false, {Body(1785, "socket() Failed")}},
      {"no time-to-live option",
       EchoKind::kDelayClient,
       0,
       ENOPROTOOPT,
       false,
       {Body(1796, "Setsockopt() Failed")}},
      {"file gone", EchoKind::kDelayClient, 0, 0, true, {}},
      {"not-found job, no socket",
       EchoKind::kFileNotFound,
       EMFILE,
       0,
       false,
       {Body(1785, "socket() Failed")}},
      {"not-found job, no time-to-live option",
       EchoKind::kFileNotFound,
       0,
       ENOPROTOOPT,
       false,
       {Body(1796, "Setsockopt() Failed")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EchoHarness h;
    // Without this call the task has neither a file on disk nor an open one, which the job is
    // expected to take silently.
    if (!c.file_missing)
      h.WriteFile("firmware");
    h.udp.open_error = c.open_error;
    h.udp.ttl_error = c.ttl_error;
    EchoJob job = h.DelayClientJob();
    job.Kind = c.kind;
    h.echo.Run(job);

    EXPECT_TRUE(h.udp.datagrams().empty());
    // In the time-to-live cases the socket had already been opened, so the failure path has to
    // close it.
    EXPECT_EQ(h.udp.open_sockets(), 0);
    EXPECT_EQ(h.log.Bodies(), c.log);
    if (c.kind == EchoKind::kDelayClient) {
      EXPECT_EQ(h.tables.EchoSlots[kEchoSlot], kEchoFree);
      // The task no longer names the entry, which a new job may take at once.
      EXPECT_EQ(h.tables.tasks[kTaskSlot].EchoSlot, -1);
    }
  }
}

TEST(SingleEcho, FailedSendsAreCountedAndOnlyAJobsFirstIsLogged) {
  {
    SCOPED_TRACE("delay client");
    EchoHarness h;
    h.WriteFile("firmware");
    // ENETUNREACH is 101 on Linux, the 0x65 in the expected error code.
    h.udp.send_error = ENETUNREACH;
    // The recorder keeps failed attempts too, so five datagrams show that the job goes on after an
    // error.
    EXPECT_EQ(h.RunReleasedAfter(5).size(), 5u);

    EXPECT_EQ(h.log.Bodies(), (std::vector<std::string>{
                                  StartLine(),
                                  testing::LogBody("SingleEcho", 1921, "Send length is different!",
                                                   "Error code: 0x00000065"),
                                  EndLine()}));
    EXPECT_EQ(h.tables.counters.datagram_send_errors, 5u);
    EXPECT_EQ(h.tables.counters.datagrams[static_cast<size_t>(DatagramKind::kNotifier)], 0u);
    // The task has its own tally beside the global one. The not-found job below has no task, so
    // there just the global counter is checked.
    EXPECT_EQ(h.tables.tasks[kTaskSlot].SendErrors, 5u);
    EXPECT_EQ(h.tables.tasks[kTaskSlot].LastSendError, ENETUNREACH);
  }
  {
    SCOPED_TRACE("not found");
    EchoHarness h;
    h.udp.send_error = ENETUNREACH;
    h.echo.Run({.Kind = EchoKind::kFileNotFound,
                .LocalAddress = {kLocalAddress, 40000},
                .FileTag = FileTag(kPath)});

    EXPECT_EQ(h.log.Bodies(),
              (std::vector<std::string>{testing::LogBody(
                  "SingleEcho", 1805, "Send length is different!", "Error code: 0x00000065")}));
    EXPECT_EQ(h.tables.counters.datagram_send_errors, 1u);
    EXPECT_EQ(h.tables.counters.datagrams[static_cast<size_t>(DatagramKind::kNotFound)], 0u);
  }
}

TEST(SingleEcho, StopEndsARunningDelayClient) {
  EchoHarness h;
  h.WriteFile("firmware");
  ASSERT_TRUE(h.echo.Start(h.DelayClientJob()).ok());
  // The clock stands still: the job sends once and sleeps.
  ASSERT_TRUE(WaitUntil([&] { return h.udp.datagrams().size() == 1; }));

  // Stop has to cut short a sleep that the standing clock would not end. It runs on a thread of
  // its own, so that a Stop that blocks fails the test and does not hang it.
  Waiter stopping([&](std::stop_token) {
    h.echo.Stop();
    return true;
  });
  const bool stopped = stopping.Finished();
  // Released before the assertion can return: `stopping` is destroyed ahead of `h`, so the
  // harness's own release would come too late to free a blocked Stop.
  if (!stopped)
    h.ReleaseAll();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(h.echo.Threads(), 0u);
  // A stopped job must not send once more on its way out, yet it still cleans up its entry and
  // logs its end line.
  EXPECT_EQ(h.udp.datagrams().size(), 1u);
  EXPECT_EQ(h.tables.EchoSlots[kEchoSlot], kEchoFree);
  EXPECT_EQ(h.tables.tasks[kTaskSlot].EchoSlot, -1);
  EXPECT_EQ(h.log.Bodies(), (std::vector<std::string>{StartLine(), EndLine()}));
}

}  // namespace
}  // namespace velmoran
