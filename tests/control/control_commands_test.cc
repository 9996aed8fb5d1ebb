/*
 * Runs the administrator's commands (close, release, drain, undrain, status) against a full set of
 * tables, registry, black list, task manager and result report, with a fake clock and a captured
 * log. A test sets up schedules, tasks and clients through the fixture, then hands a request to
 * ControlCommands::Run, which returns an outcome and sends its lines to a RecordingAnswer. No
 * manager runs by itself: while a command waits, the answer's hook lets a pass or a schedule's end
 * happen. Effects are read from the shared tables and the log. The last tests check access rights
 * and socket paths without the fixture.
 */
#include "control/control_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/control_client.h"
#include "control/control_server.h"
#include "platform/wire_protocol.h"
#include "support/log_capture.h"
#include "support/task_states.h"

namespace velmoran {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kImageRoot[] = "/srv/velmoran";
constexpr Ipv4Endpoint kA{0x0A140065, 40001};  // 10.20.0.101
constexpr Ipv4Endpoint kB{0x0A140066, 40002};  // 10.20.0.102
// User id, primary group id, process id and supplementary groups, in that order; the log lines
// below show the first and third as "uid 0 (pid 4242)".
const PeerCredentials kRoot{0, 0, 4242, {}};

// Has no row for any address, so what the registry does in these tests never depends on a real
// neighbour table.
class NoNeighbours final : public NeighbourTable {
 public:
  std::optional<NeighbourRow> Find(uint32_t) const override { return std::nullopt; }
};

// The answer of a command as the test sees it: its text lines, and waits that move the fake
// clock on, with what the test lets happen meanwhile.
class RecordingAnswer final : public ControlAnswer {
 public:
  // Only a reference is kept, so the clock must outlive the answer. The fixture owns it, and the
  // fixture outlives everything a test body creates.
  explicit RecordingAnswer(FakeClock& clock) : clock_(clock) {}

  // The line is recorded even when the peer has gone; only the return value tells the command that
  // nobody listens any more.
  bool Text(std::string_view text) override {
    lines.emplace_back(text);
    return !gone;
  }
  bool Wait(int64_t ms) override {
    // Counted before anything else, so during_wait sees the number of the wait it runs in: waits
    // == 5 holds inside the fifth wait. A wait that fails at once is counted too.
    ++waits;
    // With the peer gone already, the wait takes no time on the fake clock and does not call the
    // hook.
    if (gone)
      return false;
    clock_.Advance(ms);
    // The clock has moved by now, so the hook acts at the end of the waited time. The flag is read
    // again afterwards, so a hook that sets it ends the very wait that called it.
    if (during_wait)
      during_wait();
    return !gone;
  }

  std::vector<std::string> lines;
  // May stay empty: then nothing happens during a wait but the passing of time, as with a task
  // manager that has stopped.
  std::function<void()> during_wait;
  bool gone = false;
  int waits = 0;

 private:
  FakeClock& clock_;
};

// Builds the whole service state anew for each test, so a drain, a black-listed client or a log
// line left by one test cannot reach the next. All of it runs on the test's own thread.
class ControlCommandsTest : public ::testing::Test {
 protected:
  ControlCommandsTest() {
    // The manager's pass sleeps before the report of a finished schedule.
    log_.clock().SetAutoAdvance(true);
    tables_.CreateSemaphores();
    // Every task slot gets its events and a reset here, so a test may fill whichever slot it
    // likes, such as 3 and 9, without touching the ones between.
    for (int slot = 0; slot < kTaskCount; ++slot) {
      tables_.CreateTaskEvents(slot);
      tables_.lifecycle.ResetTask(slot);
    }
    for (int s = 0; s < kScheduleCount; ++s)
      tables_.ResetSchedule(s);
  }

  // Allocates update schedule `s` for firmware/T1 with files 0..3.
  Schedule& OpenSchedule(int32_t s) {
    // The reference returned is to the slot, not to one allocation of it. After a close or a reset
    // it shows the slot's new state, which is how the tests see InUse fall to 0.
    Schedule& schedule = tables_.schedules[s];
    schedule.Describe(log_.clock().LocalNow(), std::string(kImageRoot) + "\\firmware/T1", 4);
    // Indexes count from 0, so 4 files end at index 3; status prints them as "files 0 to 3".
    schedule.LastFileIndex = 3;
    schedule.FileCount = 4;
    // Marks the slot as taken once the description and file numbers are in place. A slot without
    // it is refused by close as "not in use".
    schedule.InUse = 1;
    return schedule;
  }

  // A New task of `path` in schedule `s`'s allocation, in `state`.
  void FillTask(int slot, int32_t s, const std::string& path, int32_t state) {
    TaskDraft draft{.RequestType = kRequestNew, .CooldownSeconds = 5, .RequestPath = path};
    // Takes what follows the last slash: "firmware/T1/MSR.img" gives "MSR.img". Without a slash
    // rfind returns npos, and npos + 1 wraps to 0, so the whole path is the name.
    draft.FileInfo.FileName = path.substr(path.rfind('/') + 1);
    // The generation is read at the moment of the call, so an update schedule has to be opened
    // before its tasks are filled. The draft is moved from here and must be complete by now, file
    // name included.
    tables_.lifecycle.Create(slot, std::move(draft), s, tables_.schedules[s].Generation.load());
    testing::MoveTaskTo(tables_, slot, state);
  }

  // With the default resend_count of 0 one call gives the client up and leaves it off the black
  // list. The release test passes ReSendingRetry twice to get it black-listed as well. The client
  // must be registered in the schedule first.
  void GiveUp(int32_t s, const Ipv4Endpoint& client, int32_t resend_count = 0) {
    registry_.MarkClientStatus(s, kClientGiveUp, resend_count, "MSR.img", client);
  }

  // Calls the commands directly, with no socket between. The outcome is the closing verdict, while
  // progress lines collect in the answer, so a test checks the two apart.
  ControlOutcome Run(const ControlRequest& request, RecordingAnswer& answer,
                     const PeerCredentials& peer = kRoot) {
    return commands_.Run(request, peer, answer);
  }

  std::vector<std::string> Bodies() { return log_.Bodies(); }
  std::vector<std::string> ControlBodies() {
    std::vector<std::string> control;
    for (const std::string& body : Bodies()) {
      // rfind with start position 0 can match only at the very beginning, so this is a prefix
      // test. The parenthesis belongs to it: a longer function name that merely begins with
      // "Control" does not count.
      if (body.rfind("Control(", 0) == 0)
        control.push_back(body);
    }
    return control;
  }

  // The members below are built in the order they are declared and destroyed in reverse. The log
  // comes first because its clock and logger are handed to nearly all the others; moving a member
  // above one it takes as an argument would pass on an object not yet built.
  testing::LogCapture log_;
  Tables tables_{log_.clock()};
  // The built-in set and not a default-constructed one, whose zeros would leave the registry and
  // the manager without a retry limit or waiting times.
  Settings settings_ = Settings::BuiltIn();
  BlackList black_list_{log_.logger()};
  NoNeighbours neighbours_;
  ClientRegistry registry_{tables_, settings_, log_.logger(), black_list_, neighbours_};
  SingleClientRecords single_clients_;
  std::string image_root_ = kImageRoot;
  ResultReport report_{tables_, registry_, log_.logger(), log_.clock(), image_root_};
  // The manager does not write reports itself: when it closes a schedule it calls this lambda with
  // the reason, and the lambda hands over to report_. That is why report_ is declared above it.
  TaskManager manager_{
      tables_,         settings_,
      log_.logger(),   log_.clock(),
      registry_,       black_list_,
      single_clients_, [this](int32_t s, CloseReason reason) { report_.ShowResult(s, reason); }};
  // Shares every table and object with the fixture, so what a command changes is visible to the
  // test at once, and the reverse.
  ControlCommands commands_{ControlContext{tables_, registry_, black_list_, manager_, report_,
                                           log_.logger(), log_.clock(), image_root_}};
};

// ---------------------------------------------------------------------------------------------
// close

// The close runs on the task manager's pass: the report (reason 4), the gathering task handed
// over to Single, the clients removed; the answer sums the report up.
TEST_F(ControlCommandsTest, CloseHasTheManagersPassCloseTheScheduleWithItsReport) {
  // A reset of the slot comes with the close, so the generation is read while the allocation still
  // stands; both registrations need it.
  Schedule& schedule = OpenSchedule(3);
  const uint64_t generation = schedule.Generation.load();
  ASSERT_TRUE(registry_.RegisterClient(3, generation, kA));
  ASSERT_TRUE(registry_.RegisterClient(3, generation, kB));
  FillTask(5, 3, "firmware/T1/MSR.img", kTaskCreated);
  RecordingAnswer answer(log_.clock());
  // The command only leaves a request and waits; this hook is the one thing that carries it out.
  // Without it the close would run into its time limit, as a later test shows.
  answer.during_wait = [&] { manager_.Pass(); };

  const ControlOutcome outcome = Run({.command = ControlCommand::kClose, .schedule = 3}, answer);

  EXPECT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text,
            "closed schedule 3 (firmware/T1); its clients' next requests open a new schedule");
  EXPECT_THAT(answer.lines,
              ElementsAre("result report: reason 4 (closed by the administrator), 2 clients "
                          "registered, 0 lost, 0 of 4 files a success, 1 task"));
  EXPECT_EQ(answer.waits, 1) << "one pass closes it";
  EXPECT_EQ(schedule.InUse.load(), 0);
  // The task stays in slot 5 and only changes its schedule, to number 10, the one the log calls
  // Single. Closing an update schedule therefore does not end a transfer still being gathered.
  EXPECT_EQ(tables_.tasks[5].ScheduleIndex.load(), kSingleSchedule);
  EXPECT_THAT(registry_.Nodes(), IsEmpty());
  const std::vector<ResultRecord> recent = report_.Recent();
  ASSERT_EQ(recent.size(), 1U);
  EXPECT_EQ(recent[0].reason, 4);
  EXPECT_EQ(recent[0].schedule, 3);
  // The record carries no times, and to match this the log below must not hold a "Time summary"
  // line.
  EXPECT_FALSE(recent[0].times.has_value());
  EXPECT_EQ(report_.ReportsByReason().closed, 1U);
  ASSERT_EQ(log_.Records().size(), 1U) << "its record is written";

  const std::vector<std::string> bodies = Bodies();
  EXPECT_THAT(bodies,
              Contains(testing::LogBody("Control", 902,
                                        "velmoran ctl by uid 0 (pid 4242): close schedule 3 "
                                        "(firmware/T1)")));
  EXPECT_THAT(bodies,
              Contains(testing::LogBody("TaskManager", 321,
                                        "\t-TaskManager-   Schedule 3 closes: the administrator "
                                        "closed it. Its clients' next requests open a new "
                                        "schedule.")));
  EXPECT_THAT(bodies, Contains(testing::LogBody("TaskManager", 318,
                                                "\t-TaskManager-   Schedule 3 is closing, task "
                                                "MSR.img(5) goes on in Schedule 10 (Single).")));
  EXPECT_THAT(bodies, Contains(testing::LogBody("ShowResult", 2672, "Schedule ID: 3")));
  EXPECT_THAT(bodies, Not(Contains(testing::LogBody("ShowResult", 2756, "Time summary"))));
}

TEST_F(ControlCommandsTest, CloseRefusesWhatIsNoScheduleInUseAndChangesNothing) {
  // Both slots are in use, so a check of InUse alone would accept them. Each is already on its way
  // to an end, which a second close must not disturb.
  OpenSchedule(1).Closing = 1;
  OpenSchedule(2).Finished = 1;
  struct Case {
    int32_t schedule;
    std::string text;
  };
  // Four kinds of refusal: slot 0 was never opened, 1 and 2 are ending already, 10 and 11 exist
  // but are not update schedules, and 12 and 999 lie beyond the last number and must be turned
  // down before they index a table.
  for (const Case& c : std::vector<Case>{
           {0, "no such schedule: schedule 0 is not in use"},
           {1, "schedule 1 (firmware/T1) is closing already"},
           {2, "schedule 2 (firmware/T1) has finished: its result report is being written"},
           {10,
            "schedule 10 is Single, which holds tasks outside any update schedule: only "
            "update schedules (0 to 9) close"},
           {11,
            "schedule 11 is OLD, which holds tasks outside any update schedule: only update "
            "schedules (0 to 9) close"},
           {12, "no such schedule: 12 (update schedules are 0 to 9)"},
           {999, "no such schedule: 999 (update schedules are 0 to 9)"},
       }) {
    RecordingAnswer answer(log_.clock());
    const ControlOutcome outcome =
        Run({.command = ControlCommand::kClose, .schedule = c.schedule}, answer);
    EXPECT_FALSE(outcome.ok) << c.schedule;
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_THAT(answer.lines, IsEmpty());
  }
  // Goes through the whole table, Single and OLD included. A request left behind by a refusal
  // could be taken up by a later manager pass, long after the administrator was told no.
  for (const Schedule& schedule : tables_.schedules)
    EXPECT_EQ(schedule.CloseRequested.load(), 0U);
  EXPECT_THAT(ControlBodies(), IsEmpty());
}

// A manager that does not pass (stopped, or stuck) leaves the request standing; the command
// says so after its wait instead of hanging.
TEST_F(ControlCommandsTest, CloseThatNoPassTakesUpFailsAfterItsWait) {
  Schedule& schedule = OpenSchedule(4);
  RecordingAnswer answer(log_.clock());
  const ControlOutcome outcome = Run({.command = ControlCommand::kClose, .schedule = 4}, answer);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text,
            "schedule 4 (firmware/T1) did not close within 10 seconds; the task manager closes it "
            "at its next pass");
  // The command polls until its limit is used up, one wait per kPollMs, so the number of waits is
  // the quotient of the two constants and not one more.
  EXPECT_EQ(answer.waits, ControlCommands::kCloseWaitMs / ControlCommands::kPollMs);
  // A request is stored as the generation it is meant for, and 0 stands for none. Here it outlives
  // the command that made it.
  EXPECT_EQ(schedule.CloseRequested.load(), schedule.Generation.load());
  // The late pass still honours the request, with the same reason 4 as a close that was carried
  // out in time.
  manager_.Pass();
  EXPECT_EQ(schedule.InUse.load(), 0);
  ASSERT_EQ(report_.Recent().size(), 1U);
  EXPECT_EQ(report_.Recent()[0].reason, 4);
}

// A request for an allocation that has gone (the slot closed and taken again since) closes
// nothing of the new one.
TEST_F(ControlCommandsTest, ACloseRequestForAnEarlierAllocationClosesNothing) {
  Schedule& schedule = OpenSchedule(6);
  // Asks for the close with the generation of the first allocation, before the reset and the
  // second opening. Slot number 6 is the same for both, so the number alone could not tell them
  // apart.
  manager_.RequestClose(6, schedule.Generation.load());
  tables_.ResetSchedule(6);
  OpenSchedule(6);
  manager_.Pass();
  EXPECT_EQ(schedule.InUse.load(), 1);
  EXPECT_THAT(report_.Recent(), IsEmpty());
}

// A schedule that ends by itself while the close waits: its own report stands.
TEST_F(ControlCommandsTest, CloseOfAScheduleThatFinishesMeanwhileSaysSo) {
  Schedule& schedule = OpenSchedule(2);
  RecordingAnswer answer(log_.clock());
  // Finished is set after the command has made its request and before the pass looks, so the pass
  // finds both an ended schedule and a close request. The schedule's own end must win.
  answer.during_wait = [&] {
    schedule.Finished = 1;
    manager_.Pass();
  };
  const ControlOutcome outcome = Run({.command = ControlCommand::kClose, .schedule = 2}, answer);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text,
            "schedule 2 (firmware/T1) ended by itself meanwhile (result report "
            "reason 0)");
  // One report and no second one for the administrator's close. The command counts as successful
  // all the same, since the schedule is gone as asked.
  ASSERT_EQ(report_.Recent().size(), 1U);
  EXPECT_EQ(report_.Recent()[0].reason, 0);
}

// ---------------------------------------------------------------------------------------------
// release

TEST_F(ControlCommandsTest, ReleaseTakesAClientOffTheBlackListAndOutOfItsGiveUp) {
  Schedule& schedule = OpenSchedule(2);
  const uint64_t generation = schedule.Generation.load();
  ASSERT_TRUE(registry_.RegisterClient(2, generation, kA));
  ASSERT_TRUE(registry_.RegisterClient(2, generation, kB));
  // Two strikes on a much-resent file: given up, then black-listed.
  GiveUp(2, kB, settings_.ReSendingRetry);
  GiveUp(2, kB, settings_.ReSendingRetry);
  ASSERT_TRUE(black_list_.IsBlackListed(kB.address));
  // Two marks on the same client count it once: the second put it on the black list but did not
  // raise the number given up.
  ASSERT_EQ(schedule.GiveUpCount.load(), 1);
  // Clock and ageing passes are moved on by the same minute. Of the 2 hours on the list, 7200 s -
  // 60 s = 7140 s remain, which is the "119 min" expected below.
  log_.clock().Advance(60'000);
  for (int pass = 0; pass < 6000; ++pass)
    black_list_.Age();  // a minute of passes

  RecordingAnswer answer(log_.clock());
  const ControlOutcome outcome =
      Run({.command = ControlCommand::kRelease, .address = kB.address}, answer);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text,
            "released 10.20.0.102: taken off the black list (119 min before its release), no "
            "longer given up in schedule 2; its next request is served as a new client's");
  EXPECT_FALSE(black_list_.IsBlackListed(kB.address));
  EXPECT_EQ(registry_.FindRegisteredSchedule(kB.address), -1)
      << "its next request is not served as a given-up member of schedule 2";
  EXPECT_EQ(registry_.FindRegisteredSchedule(kA.address), 2);
  // The schedule's own counter and the registry's count of its clients are separate, and a release
  // has to bring both down.
  EXPECT_EQ(schedule.GiveUpCount.load(), 0);
  EXPECT_EQ(registry_.CountGivenUp(2), 0);

  const std::vector<std::string> bodies = Bodies();
  EXPECT_THAT(bodies, Contains(testing::LogBody("Control", 903,
                                                "velmoran ctl by uid 0 (pid 4242): release client "
                                                "10.20.0.102")));
  EXPECT_THAT(bodies, Contains(testing::LogBody("ReleaseClient", 735,
                                                ">> Schedule ID: 2 Release Client 10.20.0.102    "
                                                " by the administrator, Current Give Up 0")));
  EXPECT_THAT(bodies, Contains(testing::LogBody("ReleaseClient", 490,
                                                "[Black List] Release client: 10.20.0.102     by "
                                                "the administrator")));

  // Registered again from scratch, it registers like a new client.
  EXPECT_TRUE(registry_.RegisterClient(2, generation, kB));
  EXPECT_EQ(registry_.CountGivenUp(2), 0);
}

TEST_F(ControlCommandsTest, ReleaseOfAClientGivenUpOnlyOrBlackListedOnly) {
  Schedule& schedule = OpenSchedule(0);
  ASSERT_TRUE(registry_.RegisterClient(0, schedule.Generation.load(), kA));
  GiveUp(0, kA);
  // This client is never registered in a schedule, so being on the black list is all there is to
  // release. The answer names just the part that applied to each client.
  black_list_.addClientToBlackList(kB);
  RecordingAnswer answer(log_.clock());
  ControlOutcome outcome =
      Run({.command = ControlCommand::kRelease, .address = kA.address}, answer);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text,
            "released 10.20.0.101: no longer given up in schedule 0; its next "
            "request is served as a new client's");
  outcome = Run({.command = ControlCommand::kRelease, .address = kB.address}, answer);
  EXPECT_TRUE(outcome.ok);
  // No time has passed since it was listed, so the full 7200 s remain, shown as hours and minutes;
  // the earlier test's 7140 s still came out in minutes.
  EXPECT_EQ(outcome.text,
            "released 10.20.0.102: taken off the black list (2 h 0 min before its "
            "release); its next request is served as a new client's");
  EXPECT_TRUE(black_list_.empty());
}

TEST_F(ControlCommandsTest, ReleaseOfAClientWithNothingToReleaseIsRefused) {
  Schedule& schedule = OpenSchedule(0);
  ASSERT_TRUE(registry_.RegisterClient(0, schedule.Generation.load(), kA));
  RecordingAnswer answer(log_.clock());
  // One client is registered and in good standing, the other is unknown to the service. Both get
  // the same refusal, and neither leaves a line in the log.
  for (const Ipv4Endpoint& client : {kA, kB}) {
    const ControlOutcome outcome =
        Run({.command = ControlCommand::kRelease, .address = client.address}, answer);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, DottedQuad(client.address) +
                                " is neither given up in a schedule nor on the black list: "
                                "nothing to release");
  }
  EXPECT_EQ(registry_.FindRegisteredSchedule(kA.address), 0) << "a member not given up stays";
  EXPECT_THAT(ControlBodies(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// drain and undrain

TEST_F(ControlCommandsTest, DrainRefusesNewSchedulesAndAnswersOnceNoneRuns) {
  Schedule& first = OpenSchedule(1);
  ASSERT_TRUE(registry_.RegisterClient(1, first.Generation.load(), kA));
  OpenSchedule(7);
  RecordingAnswer answer(log_.clock());
  // Draining must be on from the first wait, or a schedule could open while the command waits for
  // the others to end. Resetting a slot plays the end of its schedule, first 7, then 1.
  answer.during_wait = [&] {
    EXPECT_TRUE(tables_.draining.load());
    if (answer.waits == 5)
      tables_.ResetSchedule(7);
    if (answer.waits == 12)
      tables_.ResetSchedule(1);
  };
  const ControlOutcome outcome = Run({.command = ControlCommand::kDrain}, answer);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text,
            "drained: no schedule runs; new schedules stay refused until velmoran "
            "ctl undrain or a restart");
  EXPECT_EQ(answer.waits, 12);
  // A waiting line comes when the set of running schedules changes, not at each poll. Schedule 7
  // ends in the fifth wait, half a second in, hence "0 s so far"; after the twelfth nothing runs,
  // so no further line is sent.
  EXPECT_THAT(answer.lines,
              ElementsAre("draining: no new schedule opens from now on",
                          "waiting for schedule 1 (firmware/T1, 1 client), schedule 7 "
                          "(firmware/T1, 0 clients)",
                          "waiting for schedule 1 (firmware/T1, 1 client) (0 s so far)"));
  EXPECT_TRUE(tables_.draining.load()) << "the drain stays on";
  EXPECT_THAT(ControlBodies(),
              ElementsAre(testing::LogBody("Control", 904,
                                           "velmoran ctl by uid 0 (pid 4242): drain: no new "
                                           "schedule opens from now on; 2 schedules run")));

  // Drained already: a second drain says so and logs nothing.
  RecordingAnswer again(log_.clock());
  // The first drain's start time is kept and reported, so repeating the command does not make the
  // drain look younger.
  const ControlOutcome second = Run({.command = ControlCommand::kDrain}, again);
  EXPECT_TRUE(second.ok);
  EXPECT_THAT(again.lines, ElementsAre("draining already since 2026-03-02 10:08:30: no new "
                                       "schedule opens"));
  EXPECT_EQ(ControlBodies().size(), 1U);
}

TEST_F(ControlCommandsTest, DrainThatRunsOutOfTimeSaysWhatStillRunsAndStaysOn) {
  OpenSchedule(0);
  RecordingAnswer answer(log_.clock());
  // The timeout is in seconds and deliberately no whole number of minutes: 130 s is printed as "2
  // min", the rest being dropped.
  const ControlOutcome outcome = Run({.command = ControlCommand::kDrain, .timeout = 130}, answer);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text,
            "still running after 2 min: schedule 0 (firmware/T1, 0 clients); the "
            "service goes on draining (velmoran ctl undrain ends it)");
  // A line when the schedules change, and one a minute while nothing does.
  EXPECT_THAT(answer.lines,
              ElementsAre("draining: no new schedule opens from now on",
                          "waiting for schedule 0 (firmware/T1, 0 clients)",
                          "waiting for schedule 0 (firmware/T1, 0 clients) (60 s so far)",
                          "waiting for schedule 0 (firmware/T1, 0 clients) (2 min so far)"));
  // 130 s in steps of 100 ms makes 1300 waits. The minute lines fall at 60 s and 120 s; the last
  // 10 s bring none.
  EXPECT_EQ(answer.waits, 1300);
  EXPECT_TRUE(tables_.draining.load());

  RecordingAnswer at_once(log_.clock());
  // A timeout of 0 looks once and answers without waiting. The schedule from above still runs, so
  // this fails too, and the drain already on is left as it is.
  const ControlOutcome none = Run({.command = ControlCommand::kDrain, .timeout = 0}, at_once);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text,
            "still running after 0 s: schedule 0 (firmware/T1, 0 clients); the "
            "service goes on draining (velmoran ctl undrain ends it)");
  EXPECT_EQ(at_once.waits, 0);
}

TEST_F(ControlCommandsTest, DrainWhosePeerGoesStopsWaitingAndStaysOn) {
  OpenSchedule(0);
  RecordingAnswer answer(log_.clock());
  // Assigned in every wait but true only in the third, where Wait then returns false. The command
  // learns of the loss from that value alone, so it cannot tell a departed peer from a stopping
  // service.
  answer.during_wait = [&] { answer.gone = answer.waits == 3; };
  const ControlOutcome outcome = Run({.command = ControlCommand::kDrain}, answer);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text, "the peer went away or the service stops; the service goes on draining");
  EXPECT_TRUE(tables_.draining.load());
}

TEST_F(ControlCommandsTest, UndrainEndsTheDrainOnce) {
  RecordingAnswer answer(log_.clock());
  // Whether anything runs is looked at before the time limit, so even a timeout of 0 succeeds on
  // an idle service.
  ASSERT_TRUE(Run({.command = ControlCommand::kDrain, .timeout = 0}, answer).ok)
      << "nothing runs: drained at once";
  ControlOutcome outcome = Run({.command = ControlCommand::kUndrain}, answer);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text, "drain off: new schedules open again");
  EXPECT_FALSE(tables_.draining.load());
  // Ending a drain that is not on is a success with its own text, so a script may repeat the
  // command without harm.
  outcome = Run({.command = ControlCommand::kUndrain}, answer);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text, "not draining: nothing changed");
  // Three commands, two lines: the second undrain changed nothing and is not logged.
  EXPECT_THAT(ControlBodies(),
              ElementsAre(testing::LogBody("Control", 904,
                                           "velmoran ctl by uid 0 (pid 4242): drain: no new "
                                           "schedule opens from now on; 0 schedules run"),
                          testing::LogBody("Control", 905,
                                           "velmoran ctl by uid 0 (pid 4242): undrain: new "
                                           "schedules open again")));
}

// ---------------------------------------------------------------------------------------------
// status

TEST_F(ControlCommandsTest, StatusSumsUpSchedulesTasksTheBlackListAndTheDrain) {
  Schedule& schedule = OpenSchedule(2);
  // Shows up as "done up to 1" and as done_file_index. It is separate from files_done, which stays
  // 0 in the summary below.
  schedule.CurrentDoneFileIndex = 1;
  ASSERT_TRUE(registry_.RegisterClient(2, schedule.Generation.load(), kA));
  ASSERT_TRUE(registry_.RegisterClient(2, schedule.Generation.load(), kB));
  GiveUp(2, kB);
  FillTask(3, 2, "firmware/T1/wes.f01", kTaskTransferring);
  tables_.tasks[3].SentDatagrams = 120;
  tables_.tasks[3].TransferDatagrams = 400;
  // A task outside the update schedules, to see that status prints the name Single where the other
  // task has a schedule number.
  FillTask(9, kSingleSchedule, "firmware/recovery.img", kTaskWaiting);
  black_list_.addClientToBlackList({0x0A140067, 1});

  RecordingAnswer answer(log_.clock());
  ControlOutcome outcome = Run({.command = ControlCommand::kStatus}, answer);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text, "");
  // The version number changes between releases, so the first line is taken as it comes, checked
  // against a pattern and then used as its own expected value. The test for emptiness keeps a
  // failed command from indexing an empty list.
  const std::string version = answer.lines.empty() ? "" : answer.lines[0];
  EXPECT_THAT(version, ::testing::MatchesRegex(R"(velmoran [0-9.]+: not draining)"));
  EXPECT_THAT(answer.lines,
              ElementsAre(version, "schedules: 1 in use (of 10)",
                          "  schedule 2: firmware/T1, running since 2026-03-02 10:08:30, 2 "
                          "clients (1 given up), files 0 to 3, done up to 1",
                          "    10.20.0.101", "    10.20.0.102 given up", "tasks: 2 in use (of 40)",
                          "  slot 3: Transferring New firmware/T1/wes.f01 in schedule 2, 0 "
                          "clients, 120 of 400 datagrams sent",
                          "  slot 9: Waiting New firmware/recovery.img in schedule Single, 0 "
                          "clients, 0 of 0 datagrams sent",
                          "black list: 1", "  10.20.0.103, released in 2 h 0 min"));

  RecordingAnswer drain(log_.clock());
  // Turns draining on for the summary. The command itself fails, as schedule 2 still runs and the
  // timeout is 0, so its outcome is ignored; the drain stays on regardless.
  Run({.command = ControlCommand::kDrain, .timeout = 0}, drain);
  const nlohmann::json summary = commands_.Summary();
  EXPECT_EQ(summary["draining"], true);
  EXPECT_EQ(summary["draining_since"], "2026-03-02T10:08:30");
  ASSERT_EQ(summary["schedules"].size(), 1U);
  EXPECT_EQ(summary["schedules"][0], nlohmann::json::parse(R"({
      "index": 2, "set_path": "firmware/T1", "state": "running",
      "start_time": "2026-03-02T10:08:30", "file_count": 4, "last_file_index": 3,
      "done_file_index": 1, "files_done": 0, "clients_registered": 2, "clients_given_up": 1,
      "clients": [{"address": "10.20.0.101", "mac": "", "given_up": false},
                  {"address": "10.20.0.102", "mac": "", "given_up": true}]})"));
  ASSERT_EQ(summary["tasks"].size(), 2U);
  EXPECT_EQ(summary["tasks"][1], nlohmann::json::parse(R"({
      "slot": 9, "state": "Waiting", "request_type": "New", "path": "firmware/recovery.img",
      "schedule": "Single", "clients": 0, "datagrams_sent": 0, "datagrams_to_send": 0})"));
  // The schedule is a number here but the string "Single" for the other task, so whoever reads the
  // JSON must expect both types.
  EXPECT_EQ(summary["tasks"][0]["schedule"], 2);
  EXPECT_EQ(summary["black_list"],
            nlohmann::json::parse(R"([{"address": "10.20.0.103", "seconds_left": 7200}])"));

  // --json: the same summary, as lines of one JSON document.
  RecordingAnswer json(log_.clock());
  outcome = Run({.command = ControlCommand::kStatus, .json = true}, json);
  EXPECT_TRUE(outcome.ok);
  std::string document;
  for (const std::string& line : json.lines)
    document += line + "\n";
  // Nothing waits or passes between the command and this call, so values that run down with time,
  // such as seconds_left, agree on both sides.
  EXPECT_EQ(nlohmann::json::parse(document), commands_.Summary());
  // Guards the line-wise form: the same document sent as one long line would still parse above but
  // fail here.
  EXPECT_GT(json.lines.size(), 10U);
  // The one line is from the drain; status only reads, and neither of its two forms is logged.
  EXPECT_THAT(ControlBodies(), ElementsAre(HasSubstr("drain")));
}

// ---------------------------------------------------------------------------------------------
// Who may control the service, and where its socket lies.

TEST(MayControl, RootTheServicesUserAndTheMembersOfItsGroup) {
  // User id 998 and group id 997 differ on purpose, so a check that compared a user with the
  // group, or the reverse, would fail below.
  const ServiceIdentity service{998, 997};
  EXPECT_TRUE(MayControl({0, 0, 1, {}}, service)) << "root";
  EXPECT_TRUE(MayControl({0, 1000, 1, {}}, service)) << "root, whatever its group";
  // The group here is 998 and not the service's 997, so the user id alone is what lets this one
  // in.
  EXPECT_TRUE(MayControl({998, 998, 1, {}}, service)) << "the service's own user";
  EXPECT_TRUE(MayControl({1000, 997, 1, {}}, service)) << "the group as primary group";
  EXPECT_TRUE(MayControl({1000, 1000, 1, {27, 997}}, service)) << "the group as a supplementary";
  EXPECT_FALSE(MayControl({1000, 1000, 1, {27, 100}}, service));
  EXPECT_FALSE(MayControl({65534, 65534, 1, {}}, service));
  // A service run by root lets root's group in too.
  EXPECT_TRUE(MayControl({1000, 1000, 1, {0}}, {0, 0}));
  // The same user without group 0 stays out: a service run by root does not open up to everyone.
  EXPECT_FALSE(MayControl({1000, 1000, 1, {}}, {0, 0}));
}

TEST(ControlSocketPath, TheRuntimeFolderUnderSystemdElseBelowTheInstallationFolder) {
  EXPECT_EQ(ControlSocketPath("/run/VelmoranMulticast", "/srv/velmoran"),
            "/run/VelmoranMulticast/control.sock");
  // A slash at the end of the folder is not doubled, so both spellings give one path and client
  // and service meet at the same socket.
  EXPECT_EQ(ControlSocketPath("/run/VelmoranMulticast/", "/srv/velmoran"),
            "/run/VelmoranMulticast/control.sock");
  // systemd passes several runtime folders as one list separated by colons; the socket goes into
  // the first, here /run/a.
  EXPECT_EQ(ControlSocketPath("/run/a:/run/b", ""), "/run/a/control.sock") << "the first of two";
  // Without a runtime folder the socket lies in a run folder below the installation folder.
  EXPECT_EQ(ControlSocketPath(std::nullopt, "/srv/velmoran"), "/srv/velmoran/run/control.sock");
  EXPECT_EQ(ControlSocketPath("", "/srv/velmoran/"), "/srv/velmoran/run/control.sock");
  EXPECT_EQ(ControlSocketPath(std::nullopt, ""), "");
}

TEST(DefaultControlSocket, NameElseARunningServiceBelowAppPathElseThePackagedUnits) {
  const auto none = [](const std::string&) { return false; };
  const auto all = [](const std::string&) { return true; };
  EXPECT_EQ(DefaultControlSocket(std::nullopt, "", none), "/run/VelmoranMulticast/control.sock");
  EXPECT_EQ(DefaultControlSocket(std::nullopt, "/srv/velmoran", none),
            "/run/VelmoranMulticast/control.sock");
  EXPECT_EQ(DefaultControlSocket(std::nullopt, "/srv/velmoran", all),
            "/srv/velmoran/run/control.sock");
  // A given name decides by itself. The installation folder's socket is reported as present here,
  // yet the path built from the name is returned.
  EXPECT_EQ(DefaultControlSocket("Lab", "/srv/velmoran", all), "/run/LabMulticast/control.sock");
  // The colon, which separates folders in a runtime folder list, is turned into an underscore:
  // "Lab:2" becomes the folder Lab_2Multicast.
  EXPECT_EQ(DefaultControlSocket("Lab:2", "", none), "/run/Lab_2Multicast/control.sock");
}

}  // namespace
}  // namespace velmoran
