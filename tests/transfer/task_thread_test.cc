/*
 * Runs single cycles of a TaskThread on the test's own thread and a fake clock, then compares its
 * log lines, their times, the datagrams sent and the schedule's figures with exact expectations. A
 * test opens a schedule if it needs one, fills one task slot, installs a hook and calls Run, which
 * signals the start event and steps through gathering, admission, send and cooldown. Hooks that
 * fire before a sleep change the shared tables where other threads would. The schedule must be
 * opened before the task is filled, since the task takes the schedule's current generation.
 * Expected log bodies carry source line numbers, so they have to match the thread's logging calls
 * exactly.
 */
#include "transfer/task_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake_clock.h"
#include "platform/files.h"
#include "platform/neighbour_table.h"
#include "platform/recording_udp_sender.h"
#include "platform/wire_protocol.h"
#include "state/black_list.h"
#include "support/log_capture.h"
#include "support/task_states.h"
#include "support/temp_dir.h"
#include "transfer/datagram.h"

namespace velmoran {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Datagram = RecordingUdpSender::Datagram;

constexpr int kSlot = 7;
constexpr int32_t kSchedule = 2;
constexpr int32_t kFileCount = 9;
constexpr int32_t kLastFile = 9;
constexpr uint32_t kFileSize = 3000;  // 3 blocks of 1000 bytes, 1 block for an old client
constexpr char kTag[] = "TaskThread";
constexpr char kFileTag[] = "00112233445566778899aabbccddeeff";
constexpr char kSingleLabel[] = "Single       MSR.img ";
constexpr char kOldLabel[] = "OLD          MSR.img ";
// The number after the colon follows the resends counted for the file: 0 here, while a file for
// which AddResend was called twice is logged as "MSR.img:2". Tests that count resends need a label
// of their own.
constexpr char kScheduleLabel[] = "Schedule(2) MSR.img:0 ";
// 608 minutes and 30 seconds make 36,510,000 ms since midnight. TimedLines subtracts this, so
// times in the tests count from 0.
constexpr int64_t kStartMs = ((10 * 60 + 8) * 60 + 30) * 1000;  // the fake clock's 10:08:30

// The test's fake clock as one part of the service sees it, with a hook that runs before each
// of that part's sleeps: the stand-in for the dispatcher and the task manager, which change the
// tables while the task thread sleeps.
class ProbeClock final : public Clock {
 public:
  explicit ProbeClock(FakeClock& clock) : clock_(clock) {}

  // `hook` gets the 1-based number of the sleep about to start.
  void BeforeSleep(std::function<void(int)> hook) { hook_ = std::move(hook); }

  // Time itself comes straight from the shared fake clock, so the thread's probe and the sender's
  // probe agree on it and differ only in their hooks and sleep numbers.
  LocalTime LocalNow() const override { return clock_.LocalNow(); }
  int64_t Counter() const override { return clock_.Counter(); }
  int64_t CounterFrequency() const override { return clock_.CounterFrequency(); }
  bool WaitFor(std::condition_variable_any& cv, Mutex& mutex, int64_t timeout_ms,
               std::stop_token stop, const std::function<bool()>& ready) override REQUIRES(mutex) {
    // The caller holds `mutex` at this point, so a hook must not lock that same mutex. A timed
    // wait counts as a sleep just as SleepUntil does, and both draw on one numbering.
    Hook();
    return clock_.WaitFor(cv, mutex, timeout_ms, stop, ready);
  }
  bool SleepUntil(int64_t counter_deadline, std::stop_token stop) override {
    Hook();
    return clock_.SleepUntil(counter_deadline, stop);
  }
  // Polls run no hook and add nothing to the count, so the sleep numbers used in the tests leave
  // them out.
  bool PollFor(int64_t timeout_ms, const std::function<bool(int real_ms)>& poll) override {
    return clock_.PollFor(timeout_ms, poll);
  }

 private:
  // Counts first and calls second, so the first sleep is number 1 and a case value of 0 can mean
  // "no sleep at all". Counting goes on without a hook and is not restarted by BeforeSleep, so a
  // hook installed after some sleeps sees the later numbers.
  void Hook() {
    ++sleeps_;
    if (hook_)
      hook_(sleeps_);
  }

  FakeClock& clock_;
  std::function<void(int)> hook_;
  int sleeps_ = 0;
};

// Knows no neighbour: every lookup comes back empty, so the registry gets nothing from this table
// whatever address it asks for.
class FakeNeighbourTable final : public NeighbourTable {
 public:
  std::optional<NeighbourRow> Find(uint32_t) const override { return std::nullopt; }
};

// A task thread's line after its time stamp.
std::string TaskLine(const std::string& label, int line, const std::string& text,
                     const std::string& detail = {}) {
  char head[96];
  // The pad to ten characters adds nothing for the labels used here, which are all longer and
  // already end in a space. A detail such as "Decision" goes in brackets between this head and the
  // text.
  std::snprintf(head, sizeof(head), "\t\t\t %-10s ", label.c_str());
  return testing::LogBody(kTag, line, head + (detail.empty() ? text : "[" + detail + "] " + text));
}

// Splits the time into minutes, seconds and milliseconds, with a colon before the milliseconds
// too. For 65432 ms: 65432 / 60000 = 1, 65 % 60 = 5 and 65432 % 1000 = 432, which gives
// "1:05:432".
std::string ClosedLine(const std::string& label, int64_t ms) {
  char text[96];
  std::snprintf(text, sizeof(text), "~* Task %d Closed (Spend Time: %d:%02d:%03d)", kSlot,
                static_cast<int>(ms / 60000), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000));
  return TaskLine(label, 2351, text);
}

// One log line split into its time and its text, so that tests can compare wording and timing
// separately.
struct TimedLine {
  int64_t ms;  // since the fake clock's start
  std::string body;
};

// Joins a TaskThread for slot kSlot to the program's own tables, registry and multicast sender;
// the clock, the UDP sender and the neighbour table are test doubles. Defaults set here and in
// FillTask give a short task, and each test overrides just what it is about before it calls Run.
class TaskThreadTest : public ::testing::Test {
 protected:
  TaskThreadTest() {
    // RunCycle is called directly and not on a thread of its own, so nobody else is there to move
    // the fake clock while the cycle sleeps.
    clock_.SetAutoAdvance(true);
    tables_.CreateSemaphores();
    tables_.CreateTaskEvents(kSlot);
    // With this block size the 3000-byte file divides evenly, so one full pass for a new client is
    // 3 data datagrams with no shorter last block.
    settings_.DataBlock = 1000;
    settings_.BroadcastDelay = 0;
    settings_.CompleteSend = 1;
    // The file has to exist on disk, because FillTask opens it and hands the open file to the
    // task.
    file_path_ = dir_.WriteFile("firmware/T1/MSR.img", std::string(kFileSize, 'x')).string();
  }

  // Allocates schedule slot kSchedule as a multi-file set of files 0..kLastFile.
  Schedule& OpenSchedule(int32_t client_max) {
    Schedule& schedule = tables_.schedules[kSchedule];
    // Clearing the slot first lets a test open the same schedule again in a loop without progress,
    // resends or figures left from the round before.
    schedule.Reset();
    // The generation marks this use of the slot. Progress, resends and new tasks are all passed
    // with it, so after the slot is described again for another schedule they still refer to the
    // earlier use.
    generation_ = schedule.Describe(clock_.LocalNow(), "firmware/T1", kFileCount);
    schedule.SetKind = kSetKindMulti;
    // Its first task is made already: a task filled here is of a later file unless the test
    // marks it the beginning file.
    schedule.FirstTaskPending = 0;
    // Both counts are written without registering anybody. A test that registers clients sets
    // ClientCount back to 0 first, because each registration raises it.
    schedule.ClientMaxCount = client_max;
    schedule.ClientCount = client_max;
    schedule.LastFileIndex = kLastFile;
    // Origin of the "Time: +..." line: a task started 65432 ms after this point logs "+1:05.432".
    schedule.StartCounter = clock_.Counter();
    // Stored last and with release order, so a thread that sees the slot in use through an acquire
    // load also sees the fields written above.
    schedule.InUse.store(1, std::memory_order_release);
    return schedule;
  }

  // Reports of `count` more clients, each a report of its own.
  void AddProgress(int32_t file_index, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(
          tables_.schedules[kSchedule].AddProgress(generation_, file_index, 0, next_reporter_++));
    }
  }

  // Fills task slot kSlot as the dispatcher does before it signals the start event.
  Task& FillTask(int32_t schedule_index, uint8_t request_type, int32_t file_index,
                 int32_t new_protocol = 1) {
    TaskDraft draft;
    draft.NewProtocol = new_protocol;
    draft.RequestType = request_type;
    draft.WaitSeconds = 5;
    // With no cooldown a schedule's task closes right after its send, with the "No request comes
    // in Cooldown" line. Tests about the cooldown set their own seconds on the returned task.
    draft.CooldownSeconds = 0;
    draft.FileSize = kFileSize;
    draft.RequestPath = "firmware/T1/MSR.img";
    draft.FileInfo = {.SetName = "T1",
                      .FileName = "MSR.img",
                      .FolderPath = "\\firmware/T1",
                      .ImageType = kImageFirmware,
                      .FileIndex = file_index};
    draft.FilePath = file_path_;
    draft.FileTag = kFileTag;
    draft.GroupAddressText = new_protocol != 0 ? kCurrentGroupText : kOldGroupText;
    // One mark per block, so the map's size depends on the protocol: the block size for an old
    // client is not the one in the settings, and the whole file fits in one block.
    draft.BlockMap =
        BlockMap(BlockCountOf(kFileSize, BlockSizeOf(new_protocol, settings_.DataBlock)));
    // EXPECT and the `if` below replace an ASSERT, which cannot be used in a function that returns
    // a value. If the open fails, the test is marked failed and the task has no file.
    Result<ReadableFile> file = ReadableFile::Open(file_path_);
    EXPECT_TRUE(file.ok());
    if (file.ok()) {
      // The stamp has to be read before the next line, which moves the file out of the result.
      draft.OpenedStamp = file->Stamp().value();
      draft.File = std::make_shared<const ReadableFile>(std::move(file.value()));
    }
    // Marks the whole file as wanted, so the number of data datagrams follows from the block count
    // and the number of passes alone.
    for (auto& mark : draft.BlockMap)
      mark = 1;
    // The task keeps the generation it is created with. Opening or reusing the schedule after this
    // call therefore leaves it with an old one, which the closed-schedule tests rely on. Indexes
    // from kUpdateScheduleCount on have no generation and get 0.
    tables_.lifecycle.Create(kSlot, std::move(draft), schedule_index,
                             schedule_index < kUpdateScheduleCount ? generation_ : 0);
    // A reference into the table, not a copy: tests and hooks use it to change the task while it
    // runs, and after the cycle it shows the slot as the thread reset it.
    Task& task = tables_.tasks[kSlot];
    task.TaskNumber = 1;
    task.ClientCount = 1;
    return task;
  }

  // Signals the start event (and admits the task once it waits, unless `admit` is false) and
  // runs one cycle.
  bool Run(bool admit = true, std::stop_token stop = {}) {
    // Admitted the moment it waits, as a task manager with room would.
    tables_.seam.Install(admit ? Seam::Hook([this](Seam::Step step, int slot) {
      // The event is set only when Admit accepted the slot, so the thread's wait does not end on
      // an admission that did not take place.
      if (step == Seam::Step::kBeganWaiting && tables_.lifecycle.Admit(slot))
        tables_.tasks[slot].AdmitEvent->Set();
    })
                               : Seam::Hook());
    // Must be signalled before RunCycle: the cycle waits for it on this very thread, and nothing
    // could set it afterwards.
    tables_.TaskStartEvent[kSlot]->Set();
    // Base for spend times and for hooks that act a given time into the task. It matters when the
    // clock has moved before the run, as in tests with several rounds.
    task_start_ms_ = clock_.ElapsedMs();
    return thread_.RunCycle(std::move(stop));
  }

  // Every line with its time, read from its time stamp.
  std::vector<TimedLine> TimedLines() {
    std::vector<TimedLine> lines;
    for (const std::string& line : log_.Lines()) {
      int hour = 0, minute = 0, second = 0, ms = 0;
      // The stamp fills the first 26 characters, with the time of day from column 12. A shorter
      // line or one that does not parse fails the test and is left out of the result, so the
      // substr below stays within the line.
      if (line.size() < 26 ||
          std::sscanf(line.c_str() + 12, "%d:%d:%d.%d", &hour, &minute, &second, &ms) != 4) {
        ADD_FAILURE() << "no time stamp: " << line;
        continue;
      }
      // A stamp of 10:08:33.000 is 36,513,000 ms since midnight, which less kStartMs gives 3000.
      lines.push_back(
          {((hour * 60 + minute) * 60 + second) * 1000 + ms - kStartMs, line.substr(26)});
    }
    return lines;
  }

  // The task thread's lines, without the sender's and the registry's.
  std::vector<std::string> ThreadBodies() {
    std::vector<std::string> bodies;
    for (const TimedLine& line : TimedLines()) {
      // The bracket belongs to the prefix, so that a longer tag starting with the same word is not
      // taken for the thread's. With the other parts' lines gone, a test can compare the complete
      // list and notice a line too many as well as one missing.
      if (line.body.starts_with(std::string(kTag) + "("))
        bodies.push_back(line.body);
    }
    return bodies;
  }

  // The time of the last line whose body is `body`; -1 when there is none.
  int64_t TimeOf(const std::string& body) {
    // Keeps overwriting the result, so the latest match wins. Tests that run two cycles log the
    // same text twice and need the time of the second.
    int64_t ms = -1;
    for (const TimedLine& line : TimedLines()) {
      if (line.body == body)
        ms = line.ms;
    }
    return ms;
  }

  // The time of the sender's closing line: the end of the transfer.
  int64_t TransferEndMs() {
    // Stops at the first match, unlike TimeOf, so it gives the right time only in a test that
    // sends once.
    for (const TimedLine& line : TimedLines()) {
      if (line.body.starts_with("TransferFile(2643)"))
        return line.ms;
    }
    return -1;
  }

  // The time of the first datagram sent after the first `skip` ones.
  int64_t FirstDatagramMs(size_t skip = 0) const {
    // Turns the datagram's counter ticks into milliseconds, dividing by the ticks per millisecond.
    // `skip` passes over datagrams of earlier cycles: with 6 sent and a skip of 6 there is no
    // seventh and the result is -1.
    const std::vector<Datagram> all = udp_.datagrams();
    return all.size() <= skip ? -1 : all[skip].counter / (clock_.CounterFrequency() / 1000);
  }

  size_t CountOf(uint8_t type) const {
    const std::vector<Datagram> all = udp_.datagrams();
    // The first byte is the datagram's type. The check for an empty datagram has to come first, or
    // the index would read past its end.
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [type](const Datagram& d) {
      return !d.bytes.empty() && d.bytes[0] == type;
    }));
  }

  // The close line, its time taken from the log.
  std::string Closed(const std::string& label) {
    // Searches from the back, so after several cycles it finds the latest close line.
    const std::vector<TimedLine> lines = TimedLines();
    const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const TimedLine& line) {
      return line.body.starts_with("TaskThread(2351)");
    });
    // The expected spend time is worked out from the line's own stamp less the task's start, so
    // comparing it checks that the printed duration agrees with the clock. With no close line the
    // -1 gives "0:00:-01", which shows up as a mismatch.
    return ClosedLine(label, last == lines.rend() ? -1 : last->ms - task_start_ms_);
  }

  // Checks the state left for the next task. Tests that run a second cycle fill the same slot
  // again, and a client count, schedule index or block map left over would carry into that task.
  void ExpectSlotFree() {
    const Task& task = tables_.tasks[kSlot];
    EXPECT_EQ(task.State, kTaskFree);
    EXPECT_EQ(task.ClientCount, 0);
    EXPECT_EQ(task.ScheduleIndex, -1);
    EXPECT_EQ(task.FastTerminal, 0);
    EXPECT_TRUE(task.BlockMap.empty());
  }

  // Declaration order matters: members are built from top to bottom and destroyed in reverse. The
  // clock is a reference into the log capture, and the tables, registry, sender and thread hold on
  // to members above them.
  testing::LogCapture log_;
  FakeClock& clock_ = log_.clock();
  // Two probes over one clock keep the numbering apart: the thread's sleep 1 stays its first one
  // however often the sender sleeps, and a test can look into the middle of a transfer through the
  // sender's hook.
  ProbeClock thread_clock_{clock_};
  ProbeClock sender_clock_{clock_};
  Tables tables_{clock_};
  // Tests change these fields after the thread has been built but before Run, so the new values
  // have to be in place when the cycle starts.
  Settings settings_ = Settings::BuiltIn();
  BlackList black_list_{log_.logger()};
  FakeNeighbourTable neighbours_;
  ClientRegistry registry_{tables_, settings_, log_.logger(), black_list_, neighbours_};
  RecordingUdpSender udp_{clock_};
  MulticastSender sender_{tables_, settings_, log_.logger(), sender_clock_, udp_};
  TaskThread thread_{kSlot, tables_, settings_, log_.logger(), thread_clock_, registry_, sender_};
  testing::TempDir dir_;
  std::string file_path_;
  uint64_t generation_ = 0;
  uint32_t next_reporter_ = 0x0A000001;  // the address of the next client to report
  int64_t task_start_ms_ = 0;
};

// The opening lines of a task of schedule kSchedule started `ms` after the schedule.
std::vector<std::string> Opening(const std::string& time_text = "Time: +0:00.000") {
  // Holds only for a file with no resends counted, since "Task 0" gives that count: after two
  // resends the line reads "Task 2 Start". The time is the distance from the schedule's
  // StartCounter.
  return {TaskLine(kScheduleLabel, 1987, "Task 0 Start. File size: 3000 Bytes"),
          TaskLine(kScheduleLabel, 1996, time_text)};
}

// Logged when the clients gathered reach the target. A gathering that ends by its timeout goes
// straight to the Ready line, so this line's absence tells the two apart.
std::string Reached() {
  return TaskLine(kScheduleLabel, 2157, "Reach the max needed client request, start next step.",
                  "Decision");
}

// Marks the end of the gathering and the start of the wait for admission. Its time stamp is how
// the tests measure the length of the gathering.
std::string Ready(const std::string& label = kScheduleLabel) {
  return TaskLine(label, 2218, "Task ready and wait to start.");
}

// The ending of a file that not all clients completed. It goes with an advance of
// CurrentDoneFileIndex, so it is missing where the index already lies beyond the file.
std::string NotDone(int32_t file_index) {
  return TaskLine(
      kScheduleLabel, 2323,
      "No request comes in Cooldown and set CurrentDoneFileIndex as " + std::to_string(file_index));
}

std::vector<std::string> Concat(std::vector<std::string> first,
                                const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// One task outside a real schedule, for a new or an old client. The last three fields are the
// results: when the gathering ends, and how many data and end datagrams go out.
struct PseudoCase {
  std::string name;
  int32_t schedule_index;
  uint8_t request_type;
  int32_t new_protocol;
  int32_t wait_seconds;
  bool join_in_first_second;
  std::string label;
  // Source line that logs the file size, which differs between Single and Old tasks; empty for a
  // Resend task, which logs no size.
  std::optional<int> size_line;
  int64_t ready_ms;
  size_t data_datagrams;
  size_t end_datagrams;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name when a
// test fails, instead of the raw bytes of the struct.
void PrintTo(const PseudoCase& c, std::ostream* out) {
  *out << c.name;
}

class PseudoScheduleTask : public TaskThreadTest,
                           public ::testing::WithParamInterface<PseudoCase> {};

// Such a task has no client target: it counts down its seconds, waits for admission, sends and
// closes. The opening, target and cooldown lines of a schedule's task must all be absent, which
// comparing the complete list checks.
TEST_P(PseudoScheduleTask, WaitsItsSecondsSendsAndClosesWithoutCooldown) {
  const PseudoCase& c = GetParam();
  Task& task = FillTask(c.schedule_index, c.request_type, 1, c.new_protocol);
  task.WaitSeconds = c.wait_seconds;
  task.CooldownSeconds = 5;  // not used outside a schedule
  if (c.join_in_first_second)
    thread_clock_.BeforeSleep([&task](int sleep) {
      if (sleep == 1)
        task.ClientCount = 2;
    });

  EXPECT_TRUE(Run());

  std::vector<std::string> expected;
  if (c.size_line)
    expected.push_back(TaskLine(c.label, *c.size_line, "File size: 3000 Bytes"));
  expected.push_back(TaskLine(
      c.label, 2027, "Preparing to wait " + std::to_string(c.wait_seconds) + " seconds to start."));
  expected.push_back(Ready(c.label));
  expected.push_back(Closed(c.label));
  EXPECT_THAT(ThreadBodies(), ElementsAreArray(expected));
  // One second per iteration; the send follows the admission at once and the close the send.
  EXPECT_EQ(TimeOf(Ready(c.label)), c.ready_ms);
  EXPECT_EQ(FirstDatagramMs(), c.ready_ms);
  // The close line carries the same time as the sender's closing line, so not one of the 5
  // cooldown seconds set above was waited out.
  EXPECT_EQ(TimeOf(expected.back()), TransferEndMs());
  EXPECT_EQ(CountOf(kDatagramData), c.data_datagrams);
  EXPECT_EQ(CountOf(kDatagramEnd), c.end_datagrams);
  EXPECT_FALSE(task.AdmitEvent->Wait(0)) << "the admission was taken";
  ExpectSlotFree();
}

// Data datagrams are blocks times passes: 3 x 1 for a New task, 3 x 2 = 6 for a Resend and 1 x 1
// for an old client. The end datagrams do not grow with the passes: 3 for the Resend as for the
// New task.
INSTANTIATE_TEST_SUITE_P(
    Pseudo, PseudoScheduleTask,
    ::testing::Values(PseudoCase{"SingleNew", kSingleSchedule, kRequestNew, 1, 3, false,
                                 kSingleLabel, 1969, 3000, 3, 3},
                      // A resend goes out in ResendSend (2) passes.
                      PseudoCase{"SingleResendHasNoSizeLine", kSingleSchedule, kRequestResend, 1, 2,
                                 false, kSingleLabel, std::nullopt, 2000, 6, 3},
                      PseudoCase{"OldOneSecond", kOldSchedule, kRequestNew, 0, 1, false, kOldLabel,
                                 1979, 1000, 1, 1},
                      // A further old client seen at the second iteration gives it one more second.
                      PseudoCase{"OldJoinGivesOneMoreSecond", kOldSchedule, kRequestNew, 0, 2, true,
                                 kOldLabel, 1979, 3000, 1, 1}),
    [](const ::testing::TestParamInfo<PseudoCase>& param_info) { return param_info.param.name; });

// A task that nobody admits gives up waiting after kAdmitWaitMs and switches to the fast terminal:
// it sends no data, just the end datagrams, and still closes and frees its slot.
TEST_F(TaskThreadTest, WithoutAdmissionSendsOnlyTheEndDatagramsAfterFiveMinutes) {
  Task& task = FillTask(kSingleSchedule, kRequestNew, 1);
  task.WaitSeconds = 1;
  int32_t state_in_transfer = -1;
  int32_t fast_terminal_in_transfer = -1;
  int64_t waiting_since_in_transfer = 0;
  // The slot is reset when the cycle ends, so these values can be seen only during the transfer.
  // The sender's first sleep falls into it and is used to copy them out.
  sender_clock_.BeforeSleep([&](int sleep) {
    if (sleep == 1) {
      state_in_transfer = task.State;
      fast_terminal_in_transfer = task.FastTerminal;
      waiting_since_in_transfer = task.WaitingSince;
    }
  });
  const int64_t start = clock_.Counter();

  EXPECT_TRUE(Run(/*admit=*/false));

  const std::string fast = TaskLine(kSingleLabel, 2229, "Fast Terminal on !");
  EXPECT_THAT(
      ThreadBodies(),
      ElementsAreArray({TaskLine(kSingleLabel, 1969, "File size: 3000 Bytes"),
                        TaskLine(kSingleLabel, 2027, "Preparing to wait 1 seconds to start."),
                        Ready(kSingleLabel), fast, Closed(kSingleLabel)}));
  // One second of gathering comes before the admission wait. Together they give the 5:01 that the
  // close line is checked for; the milliseconds are left open because sending the end datagrams
  // takes some too.
  EXPECT_EQ(TimeOf(fast), 1000 + TaskThread::kAdmitWaitMs);
  // WaitingSince is in counter ticks, so the distance is divided by the ticks per millisecond
  // before it is compared.
  EXPECT_EQ((waiting_since_in_transfer - start) / (clock_.CounterFrequency() / 1000), 1000)
      << "the wait for admission began after the gathering's second";
  EXPECT_EQ(CountOf(kDatagramData), 0U);
  EXPECT_EQ(CountOf(kDatagramEnd), 3U);
  EXPECT_EQ(udp_.datagrams().size(), 3U);
  EXPECT_EQ(state_in_transfer, kTaskSealed) << "sending its end datagrams, admitted or not";
  EXPECT_EQ(fast_terminal_in_transfer, 1);
  EXPECT_THAT(Closed(kSingleLabel), ::testing::HasSubstr("(Spend Time: 5:01:"));
  ExpectSlotFree();
}

// Three clients meet a target of three before the first second, so the gathering takes no time of
// its own. With counts in the reload semaphore the thread first takes them all out, logs the
// reload line in place of the target line, and is ready that much later.
TEST_F(TaskThreadTest, TargetMetAtOnceEndsTheGatheringAndDrainsTheReloadCounts) {
  const std::string label = "Schedule(2) MSR.img:2 ";  // the file was resent twice
  const std::string reached =
      TaskLine(label, 2157, "Reach the max needed client request, start next step.", "Decision");
  const std::string reload = TaskLine(label, 2155, "For some client will reload miss block.");
  for (const int32_t reloads : {0, 3}) {
    SCOPED_TRACE(reloads);
    // The log and the datagram list go on growing over both rounds, so what was there before is
    // counted and skipped in the checks.
    const size_t lines_before = ThreadBodies().size();
    const size_t datagrams_before = udp_.datagrams().size();
    Schedule& schedule = OpenSchedule(3);
    // A New task that reaches its target sets this back to 0. The 250 below is a sum the gathering
    // time is added to, while the 77 is a figure that this task, not being of the beginning file,
    // must not replace.
    schedule.LossRounds = 2;
    schedule.WaitMilliseconds = 250;
    schedule.CollectMilliseconds = 77;
    ASSERT_EQ(schedule.AddResend(generation_, 1), 1);
    ASSERT_EQ(schedule.AddResend(generation_, 1), 2);
    // OpenSchedule has just set StartCounter to now, so both rounds log the same "+1:05.432"
    // although the clock runs on between them.
    clock_.Advance(65432);
    const int64_t start_ms = clock_.ElapsedMs();
    Task& task = FillTask(kSchedule, kRequestNew, 1);
    task.ClientCount = 3;
    if (reloads > 0) {
      ASSERT_TRUE(tables_.ReloadSemaphore[kSlot]->Release(reloads));
    }

    EXPECT_TRUE(Run());

    std::vector<std::string> bodies = ThreadBodies();
    bodies.erase(bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(lines_before));
    const std::string ready = TaskLine(label, 2218, "Task ready and wait to start.");
    EXPECT_THAT(
        bodies,
        ElementsAreArray(
            {TaskLine(label, 1987, "Task 2 Start. File size: 3000 Bytes"),
             TaskLine(label, 1996, "Time: +1:05.432"), reloads == 0 ? reached : reload, ready,
             TaskLine(label, 2323,
                      "No request comes in Cooldown and set CurrentDoneFileIndex as 1"),
             Closed(label)}));
    // Draining takes 1 ms between the tries: the 2nd and the 3rd count each cost one.
    const int64_t drain_ms = reloads == 0 ? 0 : reloads - 1;
    // For 3 counts the first is taken at once and the other two cost 1 ms each, so the task is
    // ready 2 ms after its start and WaitMilliseconds becomes 252.
    EXPECT_EQ(TimeOf(ready), start_ms + drain_ms);
    // A schedule of more than one client pauses one second before the send.
    EXPECT_EQ(FirstDatagramMs(datagrams_before), start_ms + drain_ms + 1000);
    EXPECT_EQ(schedule.LossRounds, 0);
    EXPECT_DOUBLE_EQ(schedule.WaitMilliseconds, 250.0 + static_cast<double>(drain_ms));
    EXPECT_DOUBLE_EQ(schedule.CollectMilliseconds, 77) << "only the first file's is kept";
    // A count left behind would be found by the next task in this slot and taken for a reload of
    // its own.
    EXPECT_FALSE(tables_.ReloadSemaphore[kSlot]->Wait(0));
    ExpectSlotFree();
  }
}

// A gathering described by its target, its start count and the changes during its sleeps.
// `gathering` holds the lines expected between the opening lines and the Ready line.
struct JoinCase {
  std::string name;
  uint8_t request_type;
  int32_t client_max;
  int32_t wait_seconds;
  int32_t clients_at_start;
  // Before the thread's sleep number `first`: the task's client count becomes `second`.
  std::vector<std::pair<int, int32_t>> joins;
  int32_t progress_in_first_sleep;  // completions reported during the first second
  std::vector<std::string> gathering;
  int64_t ready_ms;
};

void PrintTo(const JoinCase& c, std::ostream* out) {
  *out << c.name;
}

class GatheringJoins : public TaskThreadTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(GatheringJoins, EachJoinResetsTheTimeoutAndTheTargetEndsTheGathering) {
  const JoinCase& c = GetParam();
  // The two delays differ so that the log shows which one a join restored: 5 for a New task and 7
  // for a Resend.
  settings_.NextFileDelay = 5;
  settings_.ReSendingDelay = 7;
  OpenSchedule(c.client_max);
  Task& task = FillTask(kSchedule, c.request_type, 1);
  task.WaitSeconds = c.wait_seconds;
  task.ClientCount = c.clients_at_start;
  thread_clock_.BeforeSleep([&](int sleep) {
    // Several entries may exist, but each applies to one sleep number only. A change made before
    // sleep n is seen when that sleep ends, so a join before sleep 3 is logged with a wait of 3
    // seconds.
    for (const auto& [at, count] : c.joins) {
      if (at == sleep)
        task.ClientCount = count;
    }
    if (sleep == 1)
      AddProgress(1, c.progress_in_first_sleep);
  });

  EXPECT_TRUE(Run());

  std::vector<std::string> expected = Concat(Opening(), c.gathering);
  expected.push_back(Ready());
  expected.push_back(NotDone(1));
  expected.push_back(Closed(kScheduleLabel));
  EXPECT_THAT(ThreadBodies(), ElementsAreArray(expected));
  EXPECT_EQ(TimeOf(Ready()), c.ready_ms);
}

// `threshold` is the target at the time of the join and `timeout` the seconds the gathering is
// given from there on. The padded widths are part of the expected text.
std::string WaitClient(int count, int threshold, int timeout, int waited) {
  char text[128];
  std::snprintf(text, sizeof(text),
                "Wait client %4d/%4d, need to reset timeout %3d. Has wait: %3d seconds", count,
                threshold, timeout, waited);
  return TaskLine(kScheduleLabel, 2129, text);
}

// In the Resend case two of four clients report the file during the first second, which lowers the
// target to 4 - 2 = 2. The join in that same second brings the count to 2, so the gathering ends
// at 1000.
INSTANTIATE_TEST_SUITE_P(
    Joins, GatheringJoins,
    ::testing::Values(
        // Joins in the 1st, 3rd and 4th second; the third join meets the target at once.
        JoinCase{
            "NewTaskJoinsOneByOne",
            kRequestNew,
            3,
            5,
            0,
            {{1, 1}, {3, 2}, {4, 3}},
            0,
            {WaitClient(1, 3, 5, 1), WaitClient(2, 3, 5, 3), WaitClient(3, 3, 5, 4), Reached()},
            4000},
        // No joins: the timeout runs out.
        JoinCase{"NewTaskTimesOut", kRequestNew, 3, 3, 1, {}, 0, {}, 3000},
        // A Resend task's target shrinks as clients complete the file, and a join resets the
        // timeout to the resend delay.
        JoinCase{"ResendTargetFollowsProgress",
                 kRequestResend,
                 4,
                 3,
                 1,
                 {{1, 2}},
                 2,
                 {WaitClient(2, 2, 7, 1), Reached()},
                 1000}),
    [](const ::testing::TestParamInfo<JoinCase>& param_info) { return param_info.param.name; });

// A Resend task's target is the schedule's client maximum less the clients that completed the
// file. With 3 of 3 done it is 0, which even a task without clients meets, so there is no wait
// although WaitSeconds is 5.
TEST_F(TaskThreadTest, ResendOfAFileAllClientsCompletedEndsTheGatheringAtOnce) {
  struct Case {
    int progress;
    std::vector<std::string> doubt;
  };
  // Four reports for three clients take the target to 3 - 4 = -1. This is logged as a doubt, and
  // the gathering then ends just as it does with 0.
  for (const Case& c :
       {Case{3, {}}, Case{4,
                          {TaskLine(kScheduleLabel, 2017,
                                    "The StopThreshold is navigate 3 - 4 = -1 ", "Doubt")}}}) {
    SCOPED_TRACE(c.progress);
    const size_t lines_before = ThreadBodies().size();
    const int64_t start_ms = clock_.ElapsedMs();
    Schedule& schedule = OpenSchedule(3);
    schedule.LossRounds = 2;
    AddProgress(1, c.progress);
    Task& task = FillTask(kSchedule, kRequestResend, 1);
    task.ClientCount = 0;
    task.WaitSeconds = 5;

    EXPECT_TRUE(Run());

    std::vector<std::string> bodies = ThreadBodies();
    bodies.erase(bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(lines_before));
    std::vector<std::string> expected = Concat(Opening(), c.doubt);
    expected.push_back(Reached());
    expected.push_back(Ready());
    expected.push_back(NotDone(1));
    expected.push_back(Closed(kScheduleLabel));
    EXPECT_THAT(bodies, ElementsAreArray(expected));
    EXPECT_EQ(TimeOf(Ready()), start_ms) << "no gathering second";
    EXPECT_EQ(schedule.LossRounds, 2) << "the loss count is a New task's";
  }
}

// What a cooldown starts from and what it leaves in the schedule. `lines` are those between the
// Ready line and the close line; `done_before` and `done_after` are CurrentDoneFileIndex, with -1
// for no file done yet.
struct CooldownCase {
  std::string name;
  int32_t cooldown_seconds;
  int progress;
  int32_t file_index;
  int32_t done_before;
  int cut_at_sleep;  // the thread's sleep before which CooldownSeconds is set to 0; 0: never
  std::vector<std::string> lines;
  int32_t success_count;
  int32_t done_after;
  int32_t finished;
  int64_t cooldown_ms;
};

void PrintTo(const CooldownCase& c, std::ostream* out) {
  *out << c.name;
}

class Cooldown : public TaskThreadTest, public ::testing::WithParamInterface<CooldownCase> {};

std::string AllDone() {
  return TaskLine(kScheduleLabel, 2303,
                  "File MSR.img has success send to all clients: 3, continue next if exist.");
}

TEST_P(Cooldown, AdvancesTheScheduleAndArmsTheNoResponseCountdown) {
  const CooldownCase& c = GetParam();
  Schedule& schedule = OpenSchedule(3);
  schedule.CurrentDoneFileIndex = c.done_before;
  schedule.Transferring = 1;  // as the task manager sets it on admission
  // The reports exist before the task starts, so a cooldown whose clients are all done ends at its
  // first look, after one second and not after all five.
  AddProgress(c.file_index, c.progress);
  Task& task = FillTask(kSchedule, kRequestNew, c.file_index);
  task.ClientCount = 3;
  task.CooldownSeconds = c.cooldown_seconds;
  if (c.cut_at_sleep > 0)
    thread_clock_.BeforeSleep([&](int sleep) {
      if (sleep == c.cut_at_sleep)
        tables_.lifecycle.EndCooldown(kSlot);
    });

  EXPECT_TRUE(Run());

  std::vector<std::string> expected = Opening();
  expected.push_back(Reached());
  expected.push_back(Ready());
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  expected.push_back(Closed(kScheduleLabel));
  EXPECT_THAT(ThreadBodies(), ElementsAreArray(expected));
  const int64_t close_ms = TimeOf(expected.back());
  EXPECT_EQ(close_ms - TransferEndMs(), c.cooldown_ms);
  EXPECT_EQ(schedule.FileSuccessCount, c.success_count);
  EXPECT_EQ(schedule.CurrentDoneFileIndex, c.done_after);
  EXPECT_EQ(schedule.Finished, c.finished);
  EXPECT_EQ(schedule.Transferring, 0);
  // Close time in milliseconds times the ticks per millisecond: the close of any of the schedule's
  // tasks moves EndCounter, not just that of the last file.
  EXPECT_EQ(schedule.EndCounter, close_ms * (clock_.CounterFrequency() / 1000));
  // Armed at the close however the cooldown ended, in the cases with Finished set as well.
  EXPECT_EQ(schedule.NoResponseCountdown, 10 * 6000);
  ExpectSlotFree();
}

// The two endings of a last file differ by source line and by one word: 2309 follows a file that
// all clients have, 2331 one whose cooldown ended without them.
const std::string kLastDone = TaskLine(
    kScheduleLabel, 2309, "Transfer last file is done and dump result and close schedule.");
const std::string kLastNotDone =
    TaskLine(kScheduleLabel, 2331, "Transfer last file is done dump result and close schedule.");

// "RunsOut" has one client of three done, so both cooldown seconds pass and the done index moves
// from -1 to 1. In "RunsOutBehindTheDoneFile" the index is already 3 and must not go back to 1, so
// nothing is logged. A cut from outside leaves the index at -1, as the file is not settled yet.
INSTANTIATE_TEST_SUITE_P(
    Ends, Cooldown,
    ::testing::Values(CooldownCase{"AllClientsDone", 5, 3, 1, -1, 0, {AllDone()}, 1, 1, 0, 1000},
                      CooldownCase{"AllClientsDoneLastFile",
                                   5,
                                   3,
                                   kLastFile,
                                   -1,
                                   0,
                                   {AllDone(), kLastDone},
                                   1,
                                   kLastFile,
                                   1,
                                   1000},
                      CooldownCase{"NoCooldown", 0, 0, 1, -1, 0, {NotDone(1)}, 0, 1, 0, 0},
                      CooldownCase{"NoCooldownLastFile",
                                   0,
                                   0,
                                   kLastFile,
                                   -1,
                                   0,
                                   {NotDone(kLastFile), kLastNotDone},
                                   0,
                                   kLastFile,
                                   1,
                                   0},
                      CooldownCase{"RunsOut", 2, 1, 1, -1, 0, {NotDone(1)}, 0, 1, 0, 2000},
                      CooldownCase{"RunsOutBehindTheDoneFile", 2, 1, 1, 3, 0, {}, 0, 3, 0, 2000},
                      // Sleep 1 is the pause before the send; sleep 2 the first cooldown second.
                      CooldownCase{"CutShortFromOutside", 5, 1, 1, -1, 2, {}, 0, -1, 0, 1000}),
    [](const ::testing::TestParamInfo<CooldownCase>& param_info) { return param_info.param.name; });

std::string Success(int clients) {
  return TaskLine(kScheduleLabel, 2303,
                  "File MSR.img has success send to all clients: " + std::to_string(clients) +
                      ", continue next if exist.");
}

// A cooldown of a multi-file set in Never Give Up mode, cut short from outside before its
// first second ends, with one of three clients done.
struct CutCase {
  std::string name;
  int32_t file_index;
  bool another_task_of_the_file;
  std::vector<std::string> lines;
  int32_t done_after;
  int32_t finished;
};

void PrintTo(const CutCase& c, std::ostream* out) {
  *out << c.name;
}

class NeverGiveUpCut : public TaskThreadTest, public ::testing::WithParamInterface<CutCase> {};

// Without Never Give Up, a cut cooldown leaves the done index alone. In this mode the cut counts
// as a run-out and advances the index, unless a further task for the same file exists that will
// settle it later.
TEST_P(NeverGiveUpCut, EndsTheFileAsARunOutCooldownUnlessAnotherTaskOfItFollows) {
  const CutCase& c = GetParam();
  Schedule& schedule = OpenSchedule(3);
  schedule.NeverGiveUp = 1;
  AddProgress(c.file_index, 1);
  Task& task = FillTask(kSchedule, kRequestNew, c.file_index);
  task.ClientCount = 3;
  task.CooldownSeconds = 5;
  // Puts a second task for the file into the next slot and moves it to the waiting state. It is
  // not run and needs no file: what matters is its schedule, generation and file index.
  if (c.another_task_of_the_file) {
    TaskDraft other;
    other.FileInfo.FileIndex = c.file_index;
    tables_.lifecycle.Create(kSlot + 1, std::move(other), kSchedule, generation_);
    testing::MoveTaskTo(tables_, kSlot + 1, kTaskWaiting);
  }
  // Fires before the pause that precedes the send as well as in the cooldown. The cooldown is
  // still expected to last one look of 1000 ms, so the early call must have no effect on it.
  thread_clock_.BeforeSleep([&](int) { tables_.lifecycle.EndCooldown(kSlot); });

  EXPECT_TRUE(Run());

  std::vector<std::string> expected = Concat(Opening(), {Reached(), Ready()});
  expected = Concat(expected, c.lines);
  expected.push_back(Closed(kScheduleLabel));
  EXPECT_THAT(ThreadBodies(), ElementsAreArray(expected));
  EXPECT_EQ(TimeOf(expected.back()) - TransferEndMs(), 1000);
  EXPECT_EQ(schedule.FileSuccessCount, 0);
  EXPECT_EQ(schedule.CurrentDoneFileIndex, c.done_after);
  EXPECT_EQ(schedule.Finished, c.finished);
  EXPECT_EQ(schedule.NoResponseCountdown, 10 * 6000);
}

INSTANTIATE_TEST_SUITE_P(
    Cut, NeverGiveUpCut,
    ::testing::Values(CutCase{"AdvancesTheDoneFile", 1, false, {NotDone(1)}, 1, 0},
                      CutCase{"FinishesWithTheLastFile",
                              kLastFile,
                              false,
                              {NotDone(kLastFile), kLastNotDone},
                              kLastFile,
                              1},
                      CutCase{"LeavesTheFileToItsNextTask", 1, true, {}, -1, 0}),
    [](const ::testing::TestParamInfo<CutCase>& param_info) { return param_info.param.name; });

// The first task finds 3 of 3 clients done and counts the file as a success. The Resend task finds
// the same, yet must neither count nor log it again.
TEST_F(TaskThreadTest, FileSuccessCountsOnceWhateverTasksOfTheFileEndWithIt) {
  Schedule& schedule = OpenSchedule(3);
  AddProgress(1, 3);
  Task& task = FillTask(kSchedule, kRequestNew, 1);
  task.ClientCount = 3;
  task.CooldownSeconds = 5;
  EXPECT_TRUE(Run());
  // Later files are done meanwhile; a Resend task of file 1 then finds every client done too.
  schedule.CurrentDoneFileIndex = 3;
  Task& resend = FillTask(kSchedule, kRequestResend, 1);
  resend.CooldownSeconds = 5;
  EXPECT_TRUE(Run());

  const std::vector<std::string> bodies = ThreadBodies();
  // One success line but two close lines: the second task did run to its end and only the counting
  // was left out.
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), Success(3)), 1)
      << ::testing::PrintToString(bodies);
  EXPECT_EQ(
      std::count_if(bodies.begin(), bodies.end(),
                    [](const std::string& body) { return body.starts_with("TaskThread(2351)"); }),
      2);
  EXPECT_EQ(schedule.FileSuccessCount, 1);
  // The Resend was for file 1 while the index had reached 3, so taking over its file index would
  // set the schedule back.
  EXPECT_EQ(schedule.CurrentDoneFileIndex, 3);
  EXPECT_EQ(schedule.Finished, 0);
}

// A single-file set's cooldown, in Never Give Up mode from the set's start and not cut short:
// three registered clients, reports coming in a given second of the cooldown.
struct SingleFileCase {
  std::string name;
  int given_up;          // of the three clients
  int reports;           // of the file
  int report_in_second;  // of the cooldown
  std::vector<std::string> lines;
  int32_t finished;
  int64_t cooldown_ms;
};

void PrintTo(const SingleFileCase& c, std::ostream* out) {
  *out << c.name;
}

class SingleFileCooldown : public TaskThreadTest,
                           public ::testing::WithParamInterface<SingleFileCase> {};

TEST_P(SingleFileCooldown, EndsTheScheduleOnlyWhenEveryClientNotGivenUpHasTheFile) {
  const SingleFileCase& c = GetParam();
  Schedule& schedule = OpenSchedule(3);
  // The three registrations below count the clients from 0; with the value from OpenSchedule they
  // would be added on top of it.
  schedule.ClientCount = 0;
  schedule.SetKind = kSetKindSingle;
  schedule.NeverGiveUp = 1;
  // File 0 is the first and the last file of the set, so its success is also the end of the
  // schedule.
  schedule.LastFileIndex = 0;
  for (uint32_t host = 1; host <= 3; ++host) {
    registry_.RegisterClient(kSchedule, {0x0A000000 + host, 40000});
    if (static_cast<int>(host) <= c.given_up)
      registry_.MarkClientStatus(kSchedule, kClientGiveUp, 0, "MSR.img",
                                 {0x0A000000 + host, 40000});
  }
  Task& task = FillTask(kSchedule, kRequestNew, 0);
  task.ClientCount = 3;
  task.CooldownSeconds = 5;
  int cooldown_sleeps = 0;
  thread_clock_.BeforeSleep([&](int) {
    // The state check comes first, so the counter rises only for sleeps in the cooldown and the
    // case's second does not depend on how long the gathering and the pause took.
    if (task.State == kTaskCooldown && ++cooldown_sleeps == c.report_in_second)
      AddProgress(0, c.reports);
  });

  EXPECT_TRUE(Run());

  const std::vector<std::string> bodies = ThreadBodies();
  ASSERT_GE(bodies.size(), c.lines.size() + 1);
  // Looks at the lines right before the close line only, since those of the opening and the
  // gathering are not the subject here.
  EXPECT_THAT(std::vector<std::string>(
                  bodies.end() - static_cast<std::ptrdiff_t>(c.lines.size()) - 1, bodies.end() - 1),
              ElementsAreArray(c.lines));
  EXPECT_EQ(TimeOf(bodies.back()) - TransferEndMs(), c.cooldown_ms);
  // With a single file the success count and the Finished flag are both 0 or both 1, so one
  // expected value serves for the two.
  EXPECT_EQ(schedule.FileSuccessCount, c.finished);
  EXPECT_EQ(schedule.CurrentDoneFileIndex, c.finished == 1 ? 0 : -1);
  EXPECT_EQ(schedule.Finished, c.finished);
  EXPECT_EQ(schedule.NoResponseCountdown, 10 * 6000);
  ExpectSlotFree();
}

INSTANTIATE_TEST_SUITE_P(
    Single, SingleFileCooldown,
    ::testing::Values(
        SingleFileCase{"EveryClientReports", 0, 3, 2, {Success(3), kLastDone}, 1, 2000},
        SingleFileCase{"AGivenUpClientIsNotAwaited", 1, 2, 1, {Success(2), kLastDone}, 1, 1000},
        // No run-out ending: the dispatcher or the countdown ends the schedule.
        SingleFileCase{"TooFewReports", 0, 2, 1, {}, 0, 5000}),
    [](const ::testing::TestParamInfo<SingleFileCase>& param_info) {
      return param_info.param.name;
    });

// Settings for the beginning file's gathering, with the lines and the length they lead to.
// `maximum_wait` is a budget in seconds for the whole gathering, apart from the timeout that joins
// can stretch.
struct FirstFileCase {
  std::string name;
  int32_t delay_base;
  int32_t delay_increase;
  int32_t maximum_wait;
  int32_t clients_at_start;
  int join_at_sleep;  // 0: none
  std::vector<std::string> gathering;
  int64_t gathering_ms;
};

void PrintTo(const FirstFileCase& c, std::ostream* out) {
  *out << c.name;
}

class FirstFileGathering : public TaskThreadTest,
                           public ::testing::WithParamInterface<FirstFileCase> {};

// The first file waits by its own three settings. Its gathering time replaces CollectMilliseconds,
// here 77 before, and is added to WaitMilliseconds, so 3000 ms make 3250.
TEST_P(FirstFileGathering, RunsOnTheInitialDelaysAndRecordsItsTime) {
  const FirstFileCase& c = GetParam();
  settings_.InitialFileDelayBase = c.delay_base;
  settings_.InitialFileDelayIncrease = c.delay_increase;
  settings_.InitialFileMaximumWait = c.maximum_wait;
  Schedule& schedule = OpenSchedule(3);
  schedule.WaitMilliseconds = 250;
  schedule.CollectMilliseconds = 77;
  Task& task = FillTask(kSchedule, kRequestNew, 1);
  task.BeginningFile = 1;
  task.WaitSeconds = c.delay_base;
  task.ClientCount = c.clients_at_start;
  thread_clock_.BeforeSleep([&](int sleep) {
    if (sleep == c.join_at_sleep)
      ++task.ClientCount;
  });

  EXPECT_TRUE(Run());

  const std::vector<std::string> bodies = ThreadBodies();
  // The 3 stands for the two opening lines and the Ready line around the gathering's own lines. It
  // is asserted first because the range below would otherwise run past the end.
  ASSERT_GE(bodies.size(), 3U + c.gathering.size());
  EXPECT_THAT(
      std::vector<std::string>(
          bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(3 + c.gathering.size())),
      ElementsAreArray(Concat(Concat(Opening(), c.gathering), {Ready()})));
  EXPECT_EQ(TimeOf(Ready()), c.gathering_ms);
  EXPECT_DOUBLE_EQ(schedule.CollectMilliseconds, static_cast<double>(c.gathering_ms));
  EXPECT_DOUBLE_EQ(schedule.WaitMilliseconds, 250.0 + static_cast<double>(c.gathering_ms));
}

const std::string kSkipWait =
    TaskLine(kScheduleLabel, 2167,
             "The New file request of beginning file is upper to Maximum, skip wait.", "Decision");

// In the first two cases the budget of 3 s ends the gathering long before the base of 10 s,
// whether or not the target of 3 is met. The last two share a base of 4 s: without a join the
// gathering ends at 4000, and a join during the first second moves that to 6000.
INSTANTIATE_TEST_SUITE_P(
    FirstFile, FirstFileGathering,
    ::testing::Values(
        FirstFileCase{"BudgetRunsOut", 10, 1, 3, 0, 0, {kSkipWait}, 3000},
        // The count is not compared with the target for the first file.
        FirstFileCase{"TargetMetDoesNotEndIt", 10, 1, 3, 3, 0, {kSkipWait}, 3000},
        // A join stretches the timeout by the increase, up to the base: 3 + 1, not 3 + 5.
        FirstFileCase{"JoinStretchesUpToTheBase", 4, 5, 240, 0, 1, {WaitClient(1, 3, 4, 1)}, 6000},
        FirstFileCase{"TimeoutRunsOut", 4, 1, 240, 0, 0, {}, 4000}),
    [](const ::testing::TestParamInfo<FirstFileCase>& param_info) {
      return param_info.param.name;
    });

TEST_F(TaskThreadTest, SingleFileSetGathersFiveSecondsAndLogsEachJoin) {
  Schedule& schedule = OpenSchedule(3);
  schedule.SetKind = kSetKindSingle;
  Task& task = FillTask(kSchedule, kRequestNew, 1);
  // Neither these 60 seconds nor the target already met decides the length: a single-file set that
  // is not prompted by a setting gathers for 5 seconds.
  task.WaitSeconds = 60;
  task.ClientCount = 3;  // the target is no reason to stop early
  thread_clock_.BeforeSleep([&task](int sleep) {
    if (sleep == 2)
      task.ClientCount = 4;
  });

  EXPECT_TRUE(Run());

  const std::vector<std::string> bodies = ThreadBodies();
  ASSERT_GE(bodies.size(), 4U);
  EXPECT_EQ(bodies[2], TaskLine(kScheduleLabel, 2060, "Joined client: 4"));
  EXPECT_EQ(bodies[3], Ready());
  EXPECT_EQ(TimeOf(bodies[2]), 2000);
  EXPECT_EQ(TimeOf(Ready()), 5000);
}

// A gathering that may fall short of its target, with the loss count before it and the client
// maximum and loss count expected after it.
struct LossCase {
  std::string name;
  uint8_t request_type;
  int32_t loss_before;
  int32_t never_give_up;
  int32_t clients;
  std::vector<std::string> lines;
  int32_t max_after;
  int32_t loss_after;
};

void PrintTo(const LossCase& c, std::ostream* out) {
  *out << c.name;
}

class LossRule : public TaskThreadTest, public ::testing::WithParamInterface<LossCase> {};

// Each New task that starts with too few clients adds to LossRounds. Once that passes
// AbandonTolerance, the maximum drops to the clients not given up, so that later tasks stop
// waiting for those that are gone.
TEST_P(LossRule, LowersTheTargetToTheClientsNotGivenUpAfterTooManyShortTasks) {
  const LossCase& c = GetParam();
  settings_.AbandonTolerance = 1;
  Schedule& schedule = OpenSchedule(0);
  // OpenSchedule set both counts to 0 here, the registrations bring ClientCount to 4, and the
  // maximum is then set to match.
  schedule.ClientCount = 0;
  for (uint32_t host = 1; host <= 4; ++host)
    registry_.RegisterClient(kSchedule, {0x0A000000 + host, 40000});
  registry_.MarkClientStatus(kSchedule, kClientGiveUp, 0, "MSR.img", {0x0A000002, 40000});
  ASSERT_EQ(schedule.ClientCount, 4);
  schedule.ClientMaxCount = 4;
  schedule.LossRounds = c.loss_before;
  schedule.NeverGiveUp = c.never_give_up;
  Task& task = FillTask(kSchedule, c.request_type, 1);
  task.ClientCount = c.clients;
  task.WaitSeconds = 2;

  EXPECT_TRUE(Run());

  const std::vector<std::string> bodies = ThreadBodies();
  const auto ready = std::find(bodies.begin(), bodies.end(), Ready());
  ASSERT_NE(ready, bodies.end());
  // What follows the opening lines up to the admission wait.
  EXPECT_THAT(std::vector<std::string>(bodies.begin() + 2, ready), ElementsAreArray(c.lines));
  EXPECT_EQ(schedule.ClientMaxCount, c.max_after);
  EXPECT_EQ(schedule.LossRounds, c.loss_after);
}

// The 1 is the client marked as given up above and the 3 is what remains of the four registered.
const std::string kLossing = TaskLine(
    kScheduleLabel, 2204, "Lossing 1 client reach 5 times, reset ClientMaxCount to 3.", "Decision");

// With a tolerance of 1, a loss count of 1 becomes 2 and is over it: the maximum goes from 4 to 3
// and the count starts again at 0. From 0 it becomes 1, which is still allowed. Never Give Up mode
// and Resend tasks leave both figures as they were, and a target reached clears the count.
INSTANTIATE_TEST_SUITE_P(
    Loss, LossRule,
    ::testing::Values(LossCase{"BeyondTheTolerance", kRequestNew, 1, 0, 2, {kLossing}, 3, 0},
                      LossCase{"WithinTheTolerance", kRequestNew, 0, 0, 2, {}, 4, 1},
                      LossCase{"NeverGiveUp", kRequestNew, 1, 1, 2, {}, 4, 1},
                      LossCase{"ResendTask", kRequestResend, 1, 0, 2, {}, 4, 1},
                      LossCase{"TargetReached", kRequestNew, 1, 0, 4, {Reached()}, 4, 0}),
    [](const ::testing::TestParamInfo<LossCase>& param_info) { return param_info.param.name; });

// `idle` tells whether the idle banners are expected; `pause_ms` covers the idle time and the
// short pauses together.
struct PauseCase {
  std::string name;
  uint8_t request_type;
  int32_t file_index;
  int32_t client_max;
  int32_t clients;
  int32_t wait_seconds;
  bool idle;
  int64_t pause_ms;  // from the admission to the send
};

void PrintTo(const PauseCase& c, std::ostream* out) {
  *out << c.name;
}

class PauseBeforeSend : public TaskThreadTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseBeforeSend, IdleModeEveryFifthNewFileOfALargeSchedule) {
  const PauseCase& c = GetParam();
  OpenSchedule(c.client_max);
  Task& task = FillTask(kSchedule, c.request_type, c.file_index);
  task.ClientCount = c.clients;
  task.WaitSeconds = c.wait_seconds;

  EXPECT_TRUE(Run());

  // The banners carry no task label, so they are built with LogBody and not with TaskLine. The
  // blank line occurs three times, logged from three source lines.
  const std::string blanks = testing::LogBody(kTag, 2262, std::string(85, ' '));
  const std::string enter = testing::LogBody(
      kTag, 2263,
      "================================== Enter IDLE Mode ==================================");
  const std::string leave = testing::LogBody(
      kTag, 2266,
      "================================== Leave IDLE Mode ==================================");
  const std::vector<std::string> bodies = ThreadBodies();
  const auto ready = std::find_if(bodies.begin(), bodies.end(), [](const std::string& body) {
    return body.starts_with("TaskThread(2218)");
  });
  ASSERT_NE(ready, bodies.end());
  // Between the admission wait and the cooldown's lines.
  const auto cooldown = std::find_if(ready, bodies.end(), [](const std::string& body) {
    return body.starts_with("TaskThread(2323)");
  });
  const std::vector<std::string> banners(ready + 1, cooldown);
  if (c.idle) {
    EXPECT_THAT(banners,
                ElementsAreArray({blanks, enter, testing::LogBody(kTag, 2264, std::string(85, ' ')),
                                  leave, testing::LogBody(kTag, 2267, std::string(85, ' '))}));
    EXPECT_EQ(TimeOf(leave) - TimeOf(enter), TaskThread::kIdleModeMs);
  } else {
    EXPECT_THAT(banners, IsEmpty());
  }
  EXPECT_EQ(FirstDatagramMs() - TimeOf(*ready), c.pause_ms);
}

// File indexes start at 0, so 4 and 9 are the fifth and the tenth file. 21 clients bring the idle
// time and 20 do not, nor does a Resend. For file 3 the length of the gathering decides: 9 s leave
// the pause at 1000 ms, 10 s make it 2000.
INSTANTIATE_TEST_SUITE_P(
    Pauses, PauseBeforeSend,
    ::testing::Values(
        // 15 s idle, then the one second of a schedule of several clients.
        PauseCase{"FifthFileOf21Clients", kRequestNew, 4, 21, 21, 5, true, 16000},
        PauseCase{"TenthFileOf21Clients", kRequestNew, 9, 21, 21, 5, true, 16000},
        PauseCase{"FifthFileOf20Clients", kRequestNew, 4, 20, 20, 5, false, 1000},
        // A fifth file gets no pause for a long gathering either.
        PauseCase{"FifthFileOf20ClientsLongGathering", kRequestNew, 4, 20, 0, 10, false, 1000},
        PauseCase{"FifthFileResend", kRequestResend, 4, 21, 21, 5, false, 1000},
        // Ten or more gathering seconds add one.
        PauseCase{"LongGathering", kRequestNew, 3, 21, 0, 10, false, 2000},
        PauseCase{"ShortGathering", kRequestNew, 3, 21, 0, 9, false, 1000}),
    [](const ::testing::TestParamInfo<PauseCase>& param_info) { return param_info.param.name; });

// When the schedule goes away: before the cycle starts, before it with the slot in use again for
// another schedule, or during the first second of the gathering.
enum class Closing { kBefore, kTakenAgainBefore, kDuringGathering };

struct ClosedCase {
  std::string name;
  Closing closing;
  // The "Time:" line needs the schedule's start, so it is logged only if the schedule is still the
  // task's own when the cycle begins.
  bool time_line;
};

void PrintTo(const ClosedCase& c, std::ostream* out) {
  *out << c.name;
}

class ClosedSchedule : public TaskThreadTest, public ::testing::WithParamInterface<ClosedCase> {};

// A task whose schedule is gone still sends the file and frees its slot, but must not write to the
// schedule entry, which may belong to another schedule by now.
TEST_P(ClosedSchedule, TaskFinishesItsCycleButLeavesTheScheduleAlone) {
  const ClosedCase& c = GetParam();
  Schedule& schedule = OpenSchedule(3);
  Task& task = FillTask(kSchedule, kRequestNew, 1);
  // One client of three keeps the gathering open, so that there is a first sleep during which the
  // schedule can be closed. Three would meet the target at once.
  task.ClientCount = c.closing == Closing::kDuringGathering ? 1 : 3;
  task.CooldownSeconds = 3;
  // The slot taken again by another schedule, whose file 1 all its clients completed: a task
  // that mistook it for its own would count a success there.
  const auto take_again = [&] {
    schedule.Reset();
    const uint64_t other = schedule.Describe(clock_.LocalNow(), "firmware/T2", kFileCount);
    schedule.ClientMaxCount = 3;
    schedule.ClientCount = 3;
    // File 1 is the last file of the new schedule, so a task that took it for its own would finish
    // it as well as count a success.
    schedule.LastFileIndex = 1;
    schedule.Transferring = 1;
    schedule.LossRounds = 2;
    schedule.NoResponseCountdown = 777;
    schedule.WaitMilliseconds = 250;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(schedule.AddProgress(other, 1, 0, 0x0A000001 + i));
    ASSERT_EQ(schedule.AddResend(other, 1), 1);
    schedule.InUse.store(1, std::memory_order_release);
  };
  // The task was filled above and holds the earlier generation; closing or reusing the slot has to
  // come after that for the two to differ.
  if (c.closing == Closing::kBefore)
    schedule.Reset();
  if (c.closing == Closing::kTakenAgainBefore)
    take_again();
  // The figures as the closing left them.
  int32_t max_count = 0;
  int32_t transferring = 0;
  int32_t loss_rounds = 0;
  int32_t countdown = 0;
  double wait_ms = 0;
  const auto keep_figures = [&] {
    max_count = schedule.ClientMaxCount;
    transferring = schedule.Transferring;
    loss_rounds = schedule.LossRounds;
    countdown = schedule.NoResponseCountdown;
    wait_ms = schedule.WaitMilliseconds;
  };
  keep_figures();
  if (c.closing == Closing::kDuringGathering)
    thread_clock_.BeforeSleep([&](int sleep) {
      if (sleep == 1) {
        schedule.Reset();
        // Kept again after the reset, as the copy made before Run still has the open schedule's
        // values.
        keep_figures();
      }
    });

  EXPECT_TRUE(Run());

  const std::string doubt =
      TaskLine(kScheduleLabel, 2370,
               "Schedule 2 was closed while task 7 ran; its figures are left alone.", "Doubt");
  const std::vector<std::string> bodies = ThreadBodies();
  // The doubt must be logged exactly once in a cycle, however many steps notice that the schedule
  // is gone. It is then taken out of the list because its place depends on when the schedule was
  // closed.
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), doubt), 1);
  std::vector<std::string> others;
  std::copy_if(bodies.begin(), bodies.end(), std::back_inserter(others),
               [&doubt](const std::string& body) { return body != doubt; });
  // No target line and no cooldown ending are expected, since both would need the schedule's
  // figures.
  std::vector<std::string> expected = {
      TaskLine(kScheduleLabel, 1987, "Task 0 Start. File size: 3000 Bytes")};
  if (c.time_line)
    expected.push_back(TaskLine(kScheduleLabel, 1996, "Time: +0:00.000"));
  expected.push_back(Ready());
  expected.push_back(Closed(kScheduleLabel));
  EXPECT_THAT(others, ElementsAreArray(expected));
  // The transfer still goes out.
  EXPECT_EQ(CountOf(kDatagramData), 3U);
  EXPECT_EQ(CountOf(kDatagramEnd), 3U);
  EXPECT_EQ(schedule.ClientMaxCount, max_count);
  EXPECT_EQ(schedule.Transferring, transferring);
  EXPECT_EQ(schedule.LossRounds, loss_rounds);
  EXPECT_EQ(schedule.NoResponseCountdown, countdown);
  EXPECT_DOUBLE_EQ(schedule.WaitMilliseconds, wait_ms);
  EXPECT_DOUBLE_EQ(schedule.CollectMilliseconds, 0);
  EXPECT_EQ(schedule.FileSuccessCount, 0);
  EXPECT_EQ(schedule.CurrentDoneFileIndex, -1);
  EXPECT_EQ(schedule.Finished, 0);
  EXPECT_EQ(schedule.EndCounter, 0);
  ExpectSlotFree();
}

INSTANTIATE_TEST_SUITE_P(
    Closed, ClosedSchedule,
    ::testing::Values(ClosedCase{"ClosedBefore", Closing::kBefore, false},
                      ClosedCase{"TakenAgainBefore", Closing::kTakenAgainBefore, false},
                      ClosedCase{"ClosedDuringGathering", Closing::kDuringGathering, true}),
    [](const ::testing::TestParamInfo<ClosedCase>& param_info) { return param_info.param.name; });

// When a stop and the start event are both there at the beginning, the stop wins: the cycle
// returns false without taking the event or touching the task.
TEST_F(TaskThreadTest, StopRequestedFirstLeavesTheStartEventAndTheTask) {
  Task& task = FillTask(kSingleSchedule, kRequestNew, 1);
  std::stop_source stop;
  stop.request_stop();

  EXPECT_FALSE(Run(true, stop.get_token()));

  // The event can still be taken here, so the cycle has not used it up. Wait(0) itself takes it.
  EXPECT_TRUE(tables_.TaskStartEvent[kSlot]->Wait(0)) << "the start event was taken";
  EXPECT_EQ(task.State, kTaskCreated);
  EXPECT_EQ(task.ScheduleIndex, kSingleSchedule);
  EXPECT_THAT(ThreadBodies(), IsEmpty());
  EXPECT_THAT(udp_.datagrams(), IsEmpty());
}

// A stop in the second of five gathering seconds ends the cycle with no Ready line, no datagram
// and no close line. The slot is reset all the same, unlike with a stop that comes before the task
// was taken.
TEST_F(TaskThreadTest, StopDuringTheGatheringCutsTheTaskShortAndResetsTheSlot) {
  FillTask(kSingleSchedule, kRequestNew, 1);
  std::stop_source stop;
  thread_clock_.BeforeSleep([&stop](int sleep) {
    if (sleep == 2)
      stop.request_stop();
  });

  EXPECT_FALSE(Run(true, stop.get_token()));

  EXPECT_THAT(
      ThreadBodies(),
      ElementsAreArray({TaskLine(kSingleLabel, 1969, "File size: 3000 Bytes"),
                        TaskLine(kSingleLabel, 2027, "Preparing to wait 5 seconds to start.")}));
  EXPECT_THAT(udp_.datagrams(), IsEmpty());
  ExpectSlotFree();
}

// The flag belongs to the task that was admitted. This one was not, so clearing the flag at its
// close, as an admitted task does, would hide the transfer still going on.
TEST_F(TaskThreadTest, FastTerminatedTaskLeavesTheSchedulesTransferringFlagAlone) {
  Schedule& schedule = OpenSchedule(1);
  Task& task = FillTask(kSchedule, kRequestNew, 1);
  task.ClientCount = 1;
  task.CooldownSeconds = 0;
  // Another task of the schedule is sending.
  schedule.Transferring = 1;

  EXPECT_TRUE(Run(/*admit=*/false));

  EXPECT_EQ(CountOf(kDatagramData), 0U);
  EXPECT_EQ(schedule.Transferring, 1);
  ExpectSlotFree();
}

// Changing ScheduleIndex during the first second turns the task into a Single one: the gathering
// ends at the next look, the full file goes out, and neither cooldown nor schedule figures follow.
TEST_F(TaskThreadTest, TaskHandedToSingleWhileGatheringEndsItsGatheringAndSendsAsSingle) {
  Schedule& schedule = OpenSchedule(3);
  Task& task = FillTask(kSchedule, kRequestNew, 1);
  task.ClientCount = 1;
  task.WaitSeconds = 30;
  task.CooldownSeconds = 3;
  // The closing schedule hands the task over, as the task manager does.
  thread_clock_.BeforeSleep([&](int sleep) {
    if (sleep == 1)
      task.ScheduleIndex = kSingleSchedule;
  });

  EXPECT_TRUE(Run());

  const std::vector<std::string> bodies = ThreadBodies();
  for (const std::string& body : bodies) {
    EXPECT_EQ(body.find("was closed while this task ran"), std::string::npos) << body;
    EXPECT_EQ(body.find("Cooldown"), std::string::npos) << body;
  }
  // The close line keeps the label of the schedule in which the task started, although the task
  // ended as a Single one.
  EXPECT_EQ(bodies.back(), Closed(kScheduleLabel));
  // One second of gathering, not thirty; the whole file for the clients waiting on it.
  EXPECT_LT(clock_.ElapsedMs() - task_start_ms_, 5000);
  EXPECT_EQ(CountOf(kDatagramData), 3U);
  // The schedule it left is not touched.
  EXPECT_DOUBLE_EQ(schedule.WaitMilliseconds, 0);
  EXPECT_EQ(schedule.CurrentDoneFileIndex, -1);
  // Still -1 and not the 60000 that the close of a schedule's own task would arm.
  EXPECT_EQ(schedule.NoResponseCountdown, -1);
  ExpectSlotFree();
}

// What a prompt round's gathering sees change while it runs.
enum class Change { kNone, kJoin, kGiveUp, kReport };

// Describes a gathering that may end between full seconds. `expected_clients` concerns the first
// task only, while `prompt` turns on the early endings for Resend tasks and next files.
struct PromptCase {
  std::string name;
  int32_t set_kind;
  uint8_t request_type;
  uint16_t task_number;
  std::optional<int32_t> expected_clients;
  bool prompt;
  int32_t registered;  // clients of the schedule in the registry; the last one may be given up
  int32_t progress;    // clients that reported the file before the task starts
  int32_t clients;     // the task's clients at its start
  Change change;       // made before the thread's first sleep from 1000 ms on
  std::vector<std::string> lines;  // from the opening lines to the admission wait
  int64_t ready_ms;
  int64_t send_ms;  // from the task's start; -1: not looked at
};

void PrintTo(const PromptCase& c, std::ostream* out) {
  *out << c.name;
}

// Adds clients that are really registered, because these endings depend on which clients were
// given up or are silent and not on a bare count.
class PromptTest : public TaskThreadTest {
 protected:
  // Registers `count` clients 10.0.0.1.. in schedule kSchedule, which counts them.
  void RegisterClients(Schedule& schedule, int32_t count) {
    // Back to 0 before registering, or the clients would be counted on top of the number
    // OpenSchedule wrote.
    schedule.ClientCount = 0;
    for (int32_t host = 1; host <= count; ++host)
      registry_.RegisterClient(kSchedule, ClientAddress(host));
  }
  static Ipv4Endpoint ClientAddress(int32_t host) {
    return {0x0A000000 + static_cast<uint32_t>(host), 40000};
  }
};

class PromptGathering : public PromptTest, public ::testing::WithParamInterface<PromptCase> {};

std::string PromptLine(int line, const std::string& text) {
  return TaskLine(kScheduleLabel, line, text, "Decision");
}

TEST_P(PromptGathering, EndsOnceItsClientsAreThereWithinThePartsLimits) {
  const PromptCase& c = GetParam();
  settings_.InitialFileExpectedClients = c.expected_clients;
  if (c.prompt)
    settings_.ReSendingPrompt = true;
  // Budget for the beginning file: with five clients expected and three there, the gathering ends
  // at 2000 ms although its timeout is 60 seconds.
  settings_.InitialFileMaximumWait = 2;
  Schedule& schedule = OpenSchedule(c.registered);
  schedule.SetKind = c.set_kind;
  RegisterClients(schedule, c.registered);
  AddProgress(1, c.progress);
  Task& task = FillTask(kSchedule, c.request_type, 1);
  task.TaskNumber = c.task_number;
  // Only task 1 of a multi-file set is treated as the beginning file. A single-file set's first
  // task is not, but its expected clients can still end the gathering early.
  task.BeginningFile = c.set_kind == kSetKindMulti && c.task_number == 1 ? 1 : 0;
  task.WaitSeconds = task.BeginningFile == 1 ? 60 : 5;
  task.ClientCount = c.clients;
  bool changed = false;
  thread_clock_.BeforeSleep([&](int) {
    // Goes by elapsed time and not by sleep number, because a prompt gathering sleeps for
    // kPromptPollMs at a time and any other for a full second. The flag makes the change happen
    // once.
    if (changed || clock_.ElapsedMs() - task_start_ms_ < 1000)
      return;
    changed = true;
    switch (c.change) {
      case Change::kNone:
        break;
      case Change::kJoin:
        // Shows up after the sleep now starting: one poll later in a prompt gathering, at 2000 ms
        // in one that looks each second.
        task.ClientCount.fetch_add(1);
        break;
      case Change::kGiveUp:
        registry_.MarkClientStatus(kSchedule, kClientGiveUp, 0, "MSR.img",
                                   ClientAddress(c.registered));
        break;
      case Change::kReport:
        AddProgress(1, 1);
        break;
    }
  });

  EXPECT_TRUE(Run());

  std::vector<std::string> bodies = ThreadBodies();
  const auto ready = std::find(bodies.begin(), bodies.end(), Ready());
  ASSERT_NE(ready, bodies.end());
  EXPECT_THAT(std::vector<std::string>(bodies.begin() + 2, ready), ElementsAreArray(c.lines));
  EXPECT_EQ(TimeOf(Ready()) - task_start_ms_, c.ready_ms);
  // Tells whether the pause of one second was left out: a prompt ending sends at the Ready time,
  // any other a second later.
  if (c.send_ms >= 0) {
    EXPECT_EQ(FirstDatagramMs() - task_start_ms_, c.send_ms);
  }
}

const std::string kUpperToMaximum =
    PromptLine(2167, "The New file request of beginning file is upper to Maximum, skip wait.");

// A member whose latest list filled a whole request has more of it to send: the prompt round
// waits for the list's end before it ends, and ends at the next look once it came.
TEST_F(PromptTest, ResendRoundWaitsForTheRestOfAMembersList) {
  settings_.ReSendingPrompt = true;
  Schedule& schedule = OpenSchedule(3);
  RegisterClients(schedule, 3);
  Task& task = FillTask(kSchedule, kRequestResend, 1);
  task.TaskNumber = 2;
  task.WaitSeconds = 5;
  task.ClientCount = 3;
  // All three clients are there from the start, so this unfinished list is the one thing that
  // holds the round open.
  task.NoteListEnd(ClientAddress(2).address, true);
  bool ended = false;
  thread_clock_.BeforeSleep([&](int) {
    if (ended || clock_.ElapsedMs() - task_start_ms_ < 300)
      return;
    ended = true;
    task.NoteListEnd(ClientAddress(2).address, false);
  });

  EXPECT_TRUE(Run());

  // The end of the list arrives at 300 ms and is noticed one poll later, long before the five
  // seconds are over.
  EXPECT_EQ(TimeOf(Ready()) - task_start_ms_, 300 + TaskThread::kPromptPollMs);
}

// For a Resend the awaited clients are the registered ones less those that have the file or were
// given up. Four registered with one report leave 3, so two present and one joining give "3 of 3";
// a client given up or a report during the gathering lowers the number to 3 in the same way.
INSTANTIATE_TEST_SUITE_P(
    Endings, PromptGathering,
    ::testing::Values(
        PromptCase{"ExpectedClientsThereAtOnce",
                   kSetKindMulti,
                   kRequestNew,
                   1,
                   3,
                   false,
                   3,
                   0,
                   3,
                   Change::kNone,
                   {PromptLine(2170, "Expected clients joined: 3 of 3, start next step.")},
                   0,
                   -1},
        // The first task has no ClientMaxCount before its transfer: no pause before the send.
        PromptCase{"ExpectedClientsReachedWithinTheBudget",
                   kSetKindMulti,
                   kRequestNew,
                   1,
                   3,
                   false,
                   3,
                   0,
                   2,
                   Change::kJoin,
                   {PromptLine(2170, "Expected clients joined: 3 of 3, start next step.")},
                   1000 + TaskThread::kPromptPollMs,
                   -1},
        PromptCase{"ExpectedClientsNotThereByTheBudget",
                   kSetKindMulti,
                   kRequestNew,
                   1,
                   5,
                   false,
                   3,
                   0,
                   2,
                   Change::kJoin,
                   {TaskLine(kScheduleLabel, 2129,
                             "Wait client    3/   3, need to reset timeout  59. Has wait:   2 "
                             "seconds"),
                    kUpperToMaximum},
                   2000,
                   -1},
        PromptCase{"ExpectedClientsOfASingleFileSet",
                   kSetKindSingle,
                   kRequestNew,
                   1,
                   3,
                   false,
                   3,
                   0,
                   2,
                   Change::kJoin,
                   {PromptLine(2170, "Expected clients joined: 3 of 3, start next step.")},
                   1000 + TaskThread::kPromptPollMs,
                   -1},
        PromptCase{"ExpectedClientsOnlyForTheFirstTask",
                   kSetKindSingle,
                   kRequestNew,
                   2,
                   1,
                   false,
                   3,
                   0,
                   1,
                   Change::kNone,
                   {},
                   5000,
                   -1},
        // Three of four registered clients miss the file; the send follows without the pause.
        PromptCase{"ResendOnceEveryMissingClientJoined",
                   kSetKindSingle,
                   kRequestResend,
                   2,
                   std::nullopt,
                   true,
                   4,
                   1,
                   2,
                   Change::kJoin,
                   {PromptLine(2171,
                               "Every client still missing the file has joined: 3 of 3, "
                               "start next step.")},
                   1000 + TaskThread::kPromptPollMs,
                   1000 + TaskThread::kPromptPollMs},
        PromptCase{"ResendOnceAClientWasGivenUp",
                   kSetKindMulti,
                   kRequestResend,
                   2,
                   std::nullopt,
                   true,
                   4,
                   0,
                   3,
                   Change::kGiveUp,
                   {PromptLine(2171,
                               "Every client still missing the file has joined: 3 of 3, "
                               "start next step.")},
                   1000 + TaskThread::kPromptPollMs,
                   1000 + TaskThread::kPromptPollMs},
        PromptCase{"ResendOnceAClientReported",
                   kSetKindMulti,
                   kRequestResend,
                   2,
                   std::nullopt,
                   true,
                   4,
                   0,
                   3,
                   Change::kReport,
                   {PromptLine(2171,
                               "Every client still missing the file has joined: 3 of 3, "
                               "start next step.")},
                   1000 + TaskThread::kPromptPollMs,
                   1000 + TaskThread::kPromptPollMs},
        // Without the settings: the target is looked at each second and the send waits a second.
        PromptCase{"ResendWithoutThePromptSetting",
                   kSetKindMulti,
                   kRequestResend,
                   2,
                   std::nullopt,
                   false,
                   4,
                   0,
                   3,
                   Change::kReport,
                   {Reached()},
                   2000,
                   3000},
        // Every awaited client there: the send follows without the pause.
        PromptCase{"NextFileOnceEveryAwaitedClientJoined",
                   kSetKindMulti,
                   kRequestNew,
                   2,
                   std::nullopt,
                   true,
                   3,
                   0,
                   2,
                   Change::kJoin,
                   {PromptLine(2172, "Every awaited client has joined: 3 of 3, start next step.")},
                   1000 + TaskThread::kPromptPollMs,
                   1000 + TaskThread::kPromptPollMs},
        // Ended by its timeout, without them: the pause stays.
        PromptCase{"NextFileWithoutItsClientsKeepsThePause",
                   kSetKindMulti,
                   kRequestNew,
                   2,
                   std::nullopt,
                   true,
                   3,
                   0,
                   1,
                   Change::kNone,
                   {},
                   5000,
                   6000},
        PromptCase{"NextFileWithoutThePromptSetting",
                   kSetKindMulti,
                   kRequestNew,
                   2,
                   std::nullopt,
                   false,
                   3,
                   0,
                   2,
                   Change::kJoin,
                   {TaskLine(kScheduleLabel, 2129,
                             "Wait client    3/   3, need to reset timeout   5. Has wait:   2 "
                             "seconds"),
                    Reached()},
                   2000,
                   3000}),
    [](const ::testing::TestParamInfo<PromptCase>& param_info) { return param_info.param.name; });

// Like CooldownCase, but the change comes 200 ms into the cooldown, so that ending at the next
// poll can be told from ending at a full second.
struct PromptCooldownCase {
  std::string name;
  bool prompt;
  bool one_given_up;  // of the three clients
  Change change;      // 200 ms into the cooldown: kReport reports every client not given up
  std::vector<std::string> lines;
  int64_t cooldown_ms;
  int32_t success_count;
  int32_t done_after;
};

void PrintTo(const PromptCooldownCase& c, std::ostream* out) {
  *out << c.name;
}

class PromptCooldown : public PromptTest,
                       public ::testing::WithParamInterface<PromptCooldownCase> {};

TEST_P(PromptCooldown, EndsOnceEveryClientNotGivenUpHasTheFile) {
  const PromptCooldownCase& c = GetParam();
  if (c.prompt)
    settings_.ReSendingPrompt = true;
  Schedule& schedule = OpenSchedule(3);
  RegisterClients(schedule, 3);
  if (c.one_given_up)
    registry_.MarkClientStatus(kSchedule, kClientGiveUp, 0, "MSR.img", ClientAddress(3));
  Task& task = FillTask(kSchedule, kRequestNew, 1);
  task.TaskNumber = 2;
  task.ClientCount = 3;
  task.CooldownSeconds = 5;
  int64_t cooldown_start_ms = -1;
  bool changed = false;
  // Finds the cooldown by the task's state and takes the first sleep in it as its start. The
  // assertion after the run checks that this is indeed the end of the transfer.
  thread_clock_.BeforeSleep([&](int) {
    if (task.State != kTaskCooldown)
      return;
    if (cooldown_start_ms < 0)
      cooldown_start_ms = clock_.ElapsedMs();
    if (changed || clock_.ElapsedMs() - cooldown_start_ms < 200)
      return;
    changed = true;
    if (c.change == Change::kReport) {
      // Two reports come from the first two clients; the one given up is the third.
      AddProgress(1, c.one_given_up ? 2 : 3);
    } else {
      // In these cases any change other than a report stands for a cut from outside.
      tables_.lifecycle.EndCooldown(kSlot);
    }
  });

  EXPECT_TRUE(Run());

  ASSERT_EQ(cooldown_start_ms, TransferEndMs());
  std::vector<std::string> expected = Concat(Opening(), {Reached(), Ready()});
  expected = Concat(expected, c.lines);
  expected.push_back(Closed(kScheduleLabel));
  EXPECT_THAT(ThreadBodies(), ElementsAreArray(expected));
  EXPECT_EQ(TimeOf(expected.back()) - TransferEndMs(), c.cooldown_ms);
  EXPECT_EQ(schedule.FileSuccessCount, c.success_count);
  EXPECT_EQ(schedule.CurrentDoneFileIndex, c.done_after);
  ExpectSlotFree();
}

// "2 of 3" ends the cooldown early but is no full success: the success count stays 0 and the file
// is closed by the NotDone line, which still moves the done index to 1. With all three reports the
// file counts as a success and the index moves as well.
INSTANTIATE_TEST_SUITE_P(
    Endings, PromptCooldown,
    ::testing::Values(
        PromptCooldownCase{"EveryClientReported",
                           true,
                           false,
                           Change::kReport,
                           {AllDone()},
                           200 + TaskThread::kPromptPollMs,
                           1,
                           1},
        PromptCooldownCase{"EveryClientNotGivenUpReported",
                           true,
                           true,
                           Change::kReport,
                           {PromptLine(2319,
                                       "Every client not given up has the file: 2 of 3 awaited, "
                                       "end cooldown."),
                            NotDone(1)},
                           200 + TaskThread::kPromptPollMs,
                           0,
                           1},
        // Without the setting the given-up client holds the cooldown until it runs out.
        PromptCooldownCase{"GivenUpClientHoldsItWithoutTheSetting",
                           false,
                           true,
                           Change::kReport,
                           {NotDone(1)},
                           5000,
                           0,
                           1},
        // Cut short from outside (a newer task of the file): no run-out, at the next look.
        PromptCooldownCase{"CutShortFromOutside",
                           true,
                           false,
                           Change::kNone,
                           {},
                           200 + TaskThread::kPromptPollMs,
                           0,
                           -1}),
    [](const ::testing::TestParamInfo<PromptCooldownCase>& param_info) {
      return param_info.param.name;
    });

}  // namespace
}  // namespace velmoran

namespace velmoran {
namespace {

// A Resend round with one client of four that went quiet. `skip_silent` decides whether that
// client is left out of the number awaited.
struct SilentCase {
  std::string name;
  bool skip_silent;
  int32_t clients;         // the task's clients at its start, of the three that asked last round
  bool silent_asks_again;  // at 1000 ms the silent client joins, at 2000 ms the last one does
  std::vector<std::string> lines;  // from the opening lines to the admission wait
  int64_t ready_ms;
};

void PrintTo(const SilentCase& c, std::ostream* out) {
  *out << c.name;
}

class SilentClients : public PromptTest, public ::testing::WithParamInterface<SilentCase> {};

// Four clients of round 1 (the file's New task); clients 1 to 3 asked again in round 2, client 4
// asked nothing since: in round 3 it is silent through a whole round.
TEST_P(SilentClients, SilentClientNoLongerHoldsAPromptResendRound) {
  const SilentCase& c = GetParam();
  settings_.ReSendingPrompt = true;
  settings_.ReSendingSkipSilent = c.skip_silent;
  Schedule& schedule = OpenSchedule(4);
  RegisterClients(schedule, 4);
  // The rounds must be known to the schedule before clients are served in them, since being silent
  // means having asked for nothing through the whole previous round.
  for (const uint16_t round : {1, 2, 3})
    schedule.RoundOpened(generation_, 1, round);
  for (int32_t host = 1; host <= 4; ++host)
    schedule.ClientServed(generation_, ClientAddress(host).address, 1, 1, std::nullopt);
  for (int32_t host = 1; host <= 3; ++host)
    schedule.ClientServed(generation_, ClientAddress(host).address, 1, 2, 5);
  Task& task = FillTask(kSchedule, kRequestResend, 1);
  task.TaskNumber = 3;
  task.ClientCount = c.clients;
  int changes = 0;
  thread_clock_.BeforeSleep([&](int) {
    // The first change is due at 1000 x (0 + 1) ms and the second at 1000 x (1 + 1), after which
    // the hook does nothing more.
    if (!c.silent_asks_again || changes == 2 ||
        clock_.ElapsedMs() - task_start_ms_ < 1000 * (changes + 1)) {
      return;
    }
    ++changes;
    // Client 4 asks in the current round and so counts again: the awaited number rises from 3 to 4
    // while the task's count goes from 2 to 3. The join at 2000 ms then makes it 4 of 4.
    if (changes == 1)
      schedule.ClientServed(generation_, ClientAddress(4).address, 1, 3, 5);
    task.ClientCount.fetch_add(1);
  });

  EXPECT_TRUE(Run());

  std::vector<std::string> bodies = ThreadBodies();
  const auto ready = std::find(bodies.begin(), bodies.end(), Ready());
  ASSERT_NE(ready, bodies.end());
  EXPECT_THAT(std::vector<std::string>(bodies.begin() + 2, ready), ElementsAreArray(c.lines));
  EXPECT_EQ(TimeOf(Ready()) - task_start_ms_, c.ready_ms);
}

// The round's cooldown: once the three others report the file, with the setting nobody is left
// to report it; without, the silent client holds the cooldown until it runs out.
class SilentCooldown : public PromptTest, public ::testing::WithParamInterface<bool> {};

// Rounds 1 and 2 are opened but clients are served in round 1 only. Clients 1 to 3 then ask in
// round 3 and count, so client 4 is the one left silent.
TEST_P(SilentCooldown, SilentClientNoLongerHoldsAPromptResendCooldown) {
  const bool skip_silent = GetParam();
  settings_.ReSendingPrompt = true;
  settings_.ReSendingSkipSilent = skip_silent;
  Schedule& schedule = OpenSchedule(4);
  RegisterClients(schedule, 4);
  for (const uint16_t round : {1, 2})
    schedule.RoundOpened(generation_, 1, round);
  for (int32_t host = 1; host <= 4; ++host)
    schedule.ClientServed(generation_, ClientAddress(host).address, 1, 1, std::nullopt);
  Task& task = FillTask(kSchedule, kRequestResend, 1);
  task.TaskNumber = 3;
  schedule.RoundOpened(generation_, 1, 3);
  for (int32_t host = 1; host <= 3; ++host)
    schedule.ClientServed(generation_, ClientAddress(host).address, 1, 3, 5);
  task.ClientCount = 3;
  // Short on purpose: without the setting the gathering waits for the silent client until its
  // timeout, which is not what is measured here.
  task.WaitSeconds = 1;
  task.CooldownSeconds = 5;
  bool reported = false;
  thread_clock_.BeforeSleep([&](int) {
    if (task.State != kTaskCooldown || reported)
      return;
    reported = true;
    AddProgress(1, 3);
  });

  EXPECT_TRUE(Run());

  const std::string ended =
      PromptLine(2319, "Every client not given up has the file: 3 of 4 awaited, end cooldown.");
  const std::vector<std::string> bodies = ThreadBodies();
  // The early ending must be logged with the setting and must be absent without it, so one
  // comparison covers both parameter values.
  EXPECT_EQ(std::find(bodies.begin(), bodies.end(), ended) != bodies.end(), skip_silent);
  EXPECT_EQ(TimeOf(Closed(kScheduleLabel)) - TransferEndMs(),
            skip_silent ? TaskThread::kPromptPollMs : 5000);
  ExpectSlotFree();
}

INSTANTIATE_TEST_SUITE_P(SkipSilent, SilentCooldown, ::testing::Bool());

const std::string kSilentLine =
    PromptLine(2173,
               "1 clients asked nothing for the file through its previous round and are left out "
               "of the count until they ask: 10.0.0.4");

// In the first case 4 - 1 = 3 clients are awaited and all are there, so the round is ready at 0
// ms. Without the setting the same three are one short of 4, and the round takes its full 5
// seconds.
INSTANTIATE_TEST_SUITE_P(
    Endings, SilentClients,
    ::testing::Values(
        SilentCase{
            "LeftOutTheRoundEndsAtOnce",
            true,
            3,
            false,
            {kSilentLine, PromptLine(2171,
                                     "Every client still missing the file has joined: 3 of 3, "
                                     "start next step.")},
            0},
        // Without the setting the round waits out its delay for the silent client.
        SilentCase{"HoldsTheRoundWithoutTheSetting", false, 3, false, {}, 5000},
        // Once it asks again it counts again: the round then waits for every other client too.
        SilentCase{"CountsAgainOnceItAsks",
                   true,
                   2,
                   true,
                   {kSilentLine,
                    TaskLine(kScheduleLabel, 2129,
                             "Wait client    3/   4, need to reset timeout   5. Has wait:   2 "
                             "seconds"),
                    PromptLine(2171,
                               "Every client still missing the file has joined: 4 of 4, "
                               "start next step.")},
                   2000 + TaskThread::kPromptPollMs}),
    [](const ::testing::TestParamInfo<SilentCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace velmoran
