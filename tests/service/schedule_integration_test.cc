// A whole update of a multi-file image set through a real in-process service: three clients
// ask for each file in turn, report it complete, and the schedule closes with its report.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/wire_protocol.h"
#include "service/in_process_service.h"

namespace velmoran {
namespace {

using testing::AdvanceUntil;
using testing::Client;
using testing::CountOf;
using testing::GroupReply;
using testing::ImageFile;
using testing::kClients;
using testing::kFiles;
using testing::ResendBytes;

class ScheduleIntegrationTest : public testing::InProcessService {};

TEST_F(ScheduleIntegrationTest, ThreeClientsTakeEveryFileOfASetInTurnAndTheReportSumsItUp) {
  host_.ServiceMain();
  ASSERT_NE(host_.service(), nullptr);
  ASSERT_TRUE(
      AdvanceUntil(clock_, budget_, [&] { return host_.service()->listening_port() != 0; }));

  for (size_t f = 0; f < kFiles.size(); ++f) {
    const ImageFile& file = kFiles[f];
    const std::string path = "firmware/T1/" + file.name;
    SCOPED_TRACE(path);
    for (const uint32_t client : kClients)
      ASSERT_EQ(Ask(client, kRequestNew, 0, path), GroupReply());

    ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(path, file.size); }));

    for (const uint32_t client : kClients)
      ASSERT_EQ(Ask(client, kRequestProgress, 1, path), std::vector<uint8_t>{kReplyProgressAck});

    const std::string success =
        "File " + file.name + " has success send to all clients: 3, continue next if exist.";
    ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return CountOf(LogText(), success) == 1; }))
        << LogText();
  }
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return LogText().find("Time summary") != std::string::npos;
  })) << LogText();
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  size_t previous_done = 0;
  for (const ImageFile& file : kFiles) {
    const std::string path = "firmware/T1/" + file.name;
    SCOPED_TRACE(path);
    ExpectSentOnce(path, file.size);

    // Admitted once, and only after the previous file was done.
    const std::string allowed = "Allow New    " + file.name + "(";
    EXPECT_EQ(CountOf(log, allowed), 1U);
    const size_t allowed_at = log.find(allowed);
    EXPECT_GT(allowed_at, previous_done);
    const size_t done_at =
        log.find("File " + file.name + " has success send to all clients: 3", allowed_at);
    ASSERT_NE(done_at, std::string::npos);
    previous_done = done_at;
  }

  EXPECT_NE(log.find("Transfer last file is done and dump result and close schedule."),
            std::string::npos);
  for (const std::string line :
       {"Type: Firmware", "Register clients: 3, lost clients: 0", "File count: 4",
        "File success count: 4", "Task count: 4", "Time summary", "  Total Schedule Time: "}) {
    EXPECT_EQ(CountOf(log, line), 1U) << line;
  }
  EXPECT_EQ(udp_.open_sockets(), 0);
}

// The seconds of a "  Total Waiting Time : %03.03f seconds" report line, -1 without one.
double TotalWaitingSeconds(const std::string& log) {
  const std::string label = "  Total Waiting Time : ";
  const size_t at = log.find(label);
  return at == std::string::npos ? -1 : std::stod(log.substr(at + label.size()));
}

TEST_F(ScheduleIntegrationTest, SingleFileSetGathersFiveSecondsAndEndsOnceBothClientsHaveIt) {
  const std::string path = "snapshot/S1/base.sfs";
  WriteImage(path, 6000);
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
  ASSERT_EQ(Ask(Client(1), kRequestNew, 0, path), GroupReply());
  EXPECT_EQ(host_.service()->tables().schedules[0].NeverGiveUp.load(), 1);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(path, 6000); }));
  for (int client = 0; client < 2; ++client)
    ASSERT_EQ(Ask(Client(client), kRequestProgress, 1, path),
              std::vector<uint8_t>{kReplyProgressAck});
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Time summary"); })) << LogText();
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  ExpectSentOnce(path, 6000);
  // The second client joins the gathering ("Joined client: 2"), or, when the task thread is
  // slow to begin it, is there from its start: either way the transfer is for both.
  EXPECT_LE(CountOf(log, "Joined client: 2"), 1U) << log;
  EXPECT_EQ(CountOf(log, "$ START to send firmware data to 2 client(s)"), 1U) << log;
  EXPECT_EQ(CountOf(log, "Maximum Clients: 2."), 1U) << log;
  // Done once, though Never Give Up cuts the cooldown short as the file completes.
  EXPECT_EQ(CountOf(log, "Transfer last file is done"), 1U) << log;
  // Five one-second iterations, whatever the clients do, not the 3-s first-file wait; the fake
  // clock may run on a few steps while a loaded machine keeps the task manager from its pass.
  EXPECT_GE(TotalWaitingSeconds(log), 5.0) << log;
  EXPECT_LT(TotalWaitingSeconds(log), 8.0) << log;
  for (const std::string line :
       {"File base.sfs has success send to all clients: 2, continue next if exist.",
        "Transfer last file is done and dump result and close schedule.", "Type: Snapshot",
        "Register clients: 2, lost clients: 0", "File count: 1", "File success count: 1",
        "Task count: 1"}) {
    EXPECT_EQ(CountOf(log, line), 1U) << line << "\n" << log;
  }
}

// A single-file set whose clients write and check the image before they report it: the
// reports come after the task's cooldown, or never.
struct LateReportCase {
  const char* name;
  bool reports;
};

class SingleFileSetReports : public ScheduleIntegrationTest,
                             public ::testing::WithParamInterface<LateReportCase> {};

TEST_P(SingleFileSetReports, EndTheScheduleAsTheLastOneComesOrLeaveItToTheCountdown) {
  WriteSettings({.no_response_minutes = 1});
  const std::string path = "snapshot/S1/base.sfs";
  WriteImage(path, 6000);
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
  ASSERT_EQ(Ask(Client(1), kRequestNew, 0, path), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(path, 6000); }));
  // Well past the 3-s cooldown.
  Pass(4000);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("~* Task 0 Closed"); }))
      << LogText();
  int64_t last_report_ms = clock_.ElapsedMs();
  if (GetParam().reports) {
    for (int client = 0; client < 2; ++client)
      ASSERT_EQ(Ask(Client(client), kRequestProgress, 1, path),
                std::vector<uint8_t>{kReplyProgressAck});
    last_report_ms = clock_.ElapsedMs();
  }
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Time summary"); })) << LogText();
  const int64_t report_ms = clock_.ElapsedMs();
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();
  const nlohmann::json result =
      nlohmann::json::parse(testing::ReadFileText(app_.path() / "logs" / "Velmoran.results.jsonl"));

  EXPECT_EQ(CountOf(log, "success send to all clients"), GetParam().reports ? 1U : 0U) << log;
  if (GetParam().reports) {
    EXPECT_LE(report_ms - last_report_ms, 1000) << log;
    EXPECT_EQ(CountOf(log,
                      "[Decision]Client 127.0.0.3       reports snapshot/S1/base.sfs after "
                      "its cooldown: success send to all clients: 2, close schedule."),
              1U)
        << log;
    EXPECT_EQ(result["reason"], 0);
    EXPECT_EQ(result["file_success_count"], 1);
  } else {
    // The one-minute countdown: 6000 passes of one 100-ms clock step each.
    EXPECT_GE(report_ms - last_report_ms, 6000 * 100 - 10000) << log;
    EXPECT_EQ(result["reason"], 2);
    EXPECT_EQ(result["file_success_count"], 0);
  }
  EXPECT_EQ(log.find("Transfer last file is done"), std::string::npos) << log;
  EXPECT_EQ(result["registered_clients"], 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleFileSetReports,
                         ::testing::Values(LateReportCase{"AfterTheCooldown", true},
                                           LateReportCase{"Never", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ScheduleIntegrationTest, ResendTasksOfAFileDoneAlreadyDoNotCountItsSuccessAgain) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  for (size_t f = 0; f < kFiles.size(); ++f) {
    const ImageFile& file = kFiles[f];
    const std::string path = "firmware/T1/" + file.name;
    SCOPED_TRACE(path);
    for (const uint32_t client : kClients)
      ASSERT_EQ(Ask(client, kRequestNew, 0, path), GroupReply());
    ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(path, file.size); }));
    for (const uint32_t client : kClients)
      ASSERT_EQ(Ask(client, kRequestProgress, 1, path), std::vector<uint8_t>{kReplyProgressAck});
    const std::string success = "File " + file.name + " has success send to all clients: 3";
    ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas(success); })) << LogText();
    if (f != 0)
      continue;
    // Two lossy clients ask for a block of the first file again, one after the other; each
    // Resend task finds every client done.
    for (size_t resend = 0; resend < 2; ++resend) {
      ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return NoTaskBeforeCooldown(); }));
      ASSERT_EQ(Send(kClients[resend], ResendBytes(path, {1})), GroupReply());
      ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
        return BlocksSent(path)[1].size() == resend + 2 && NoTaskBeforeCooldown();
      })) << LogText();
    }
  }
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Time summary"); })) << LogText();
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  EXPECT_EQ(CountOf(log, "Allow Resend MSR.img("), 2U) << log;
  EXPECT_EQ(CountOf(log, "File MSR.img has success send to all clients: 3"), 1U) << log;
  EXPECT_EQ(CountOf(log, "File count: 4"), 1U) << log;
  EXPECT_EQ(CountOf(log, "File success count: 4"), 1U) << log;
}

TEST_F(ScheduleIntegrationTest, ClientsBeyondTheFirstFileEstimateStillCompleteAFile) {
  WriteSettings({.last_wait = 600});
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  // Two clients take the first file: the schedule waits for two from then on.
  const std::string msr = "firmware/T1/MSR.img";
  for (int client = 0; client < 2; ++client)
    ASSERT_EQ(Ask(Client(client), kRequestNew, 0, msr), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(msr, 3000); }));
  for (int client = 0; client < 2; ++client)
    ASSERT_EQ(Ask(Client(client), kRequestProgress, 1, msr),
              std::vector<uint8_t>{kReplyProgressAck});
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return LogHas("File MSR.img has success send to all clients: 2");
  })) << LogText();

  // A third joins at the next file, which it asks for first; all three report it before the
  // cooldown looks again.
  const std::string fsa = "firmware/T1/wes.fsa";
  for (int client = 2; client >= 0; --client)
    ASSERT_EQ(Ask(Client(client), kRequestNew, 0, fsa), GroupReply());
  EXPECT_EQ(host_.service()->registry().FindRegisteredSchedule(Client(2)), 0);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return AllSent(fsa, 5000) && NoTaskBeforeCooldown();
  })) << LogText();
  for (int client = 0; client < 3; ++client)
    ASSERT_EQ(Ask(Client(client), kRequestProgress, 1, fsa),
              std::vector<uint8_t>{kReplyProgressAck});
  // Well within the minute of cooldown.
  Pass(3000);
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  EXPECT_EQ(CountOf(log, "File wes.fsa has success send to all clients: 2"), 1U) << log;
  EXPECT_EQ(CountOf(log, "No request comes in Cooldown"), 0U) << log;
  EXPECT_EQ(host_.service()->tables().schedules[0].ClientsInPosition.load(), 1);
}

TEST_F(ScheduleIntegrationTest, ResendGoesFirstThenTheLongestWaitingScheduleEachInTurn) {
  // One transfer at a time, with a pause after every datagram: the 4000 blocks of big.bin keep
  // the others waiting while they gather.
  WriteSettings({.parallel_transfer = 1, .broadcast_delay = 2});
  const std::string small = "firmware/T9/small.bin";  // in no set: "Single" tasks
  const std::string big = "firmware/T9/big.bin";
  WriteImage(small, 5 * 1024);
  WriteImage(big, 4000 * 1024);
  WriteImage("firmware/T2/MSR.img", 2000);
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, small), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(small, 5 * 1024); }));
  ASSERT_EQ(Ask(Client(1), kRequestNew, 0, big), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Allow New    big.bin("); }));

  // Schedule 0 (T2) is opened first, but a join stretches its gathering past that of
  // schedule 1 (T1), which so waits longer; the Resend comes last and goes first.
  ASSERT_EQ(Ask(Client(2), kRequestNew, 0, "firmware/T2/MSR.img"), GroupReply());
  ASSERT_EQ(Ask(Client(3), kRequestNew, 0, "firmware/T1/MSR.img"), GroupReply());
  Pass(1500);
  ASSERT_EQ(Ask(Client(4), kRequestNew, 0, "firmware/T2/MSR.img"), GroupReply());
  ASSERT_EQ(Send(Client(0), ResendBytes(small, {1, 3})), GroupReply());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return CountOf(LogText(), "Allow New    MSR.img(") == 2 && NoTaskBeforeCooldown();
  })) << LogText();
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  const size_t big_sent = log.find("[Transfer Info]", log.find("Allow New    big.bin("));
  const size_t resend = log.find("Allow Resend small.bin(");
  const size_t schedule1 = log.find(") in Schedule 1 to transfer.");
  const size_t schedule0 = log.find(") in Schedule 0 to transfer.");
  ASSERT_NE(big_sent, std::string::npos) << log;
  EXPECT_LT(big_sent, resend) << log;
  EXPECT_LT(resend, schedule1) << log;
  EXPECT_LT(schedule1, schedule0) << log;
  EXPECT_NE(schedule0, std::string::npos) << log;

  // The Resend sent blocks 1 and 3 again, and nothing else.
  const std::map<uint32_t, std::vector<uint32_t>> blocks = BlocksSent(small);
  ASSERT_EQ(blocks.size(), 5U);
  for (const auto& [index, lengths] : blocks)
    EXPECT_EQ(lengths.size(), index == 1 || index == 3 ? 2U : 1U) << "block " << index;
}

TEST_F(ScheduleIntegrationTest, ShortTasksLowerTheTargetAndTheFifthFileOfALargeScheduleIdles) {
  WriteSettings({.abandon_tolerance = 2});
  WriteImage("firmware/T1/wes.f03", 1500);
  constexpr int kClientCount = 21;
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  for (int client = 0; client < kClientCount; ++client)
    ASSERT_EQ(Ask(Client(client), kRequestNew, 0, "firmware/T1/MSR.img"), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Maximum Clients: 21."); }));
  // Later files are asked for by one client only: each task gathers until its timeout, and
  // the third in a row (more than the tolerance of 2) applies the loss rule.
  const std::vector<std::string> later = {"wes.fsa", "wes.f01", "wes.f02", "wes.f03"};
  for (size_t f = 0; f < later.size(); ++f) {
    SCOPED_TRACE(later[f]);
    const std::string done =
        "No request comes in Cooldown and set CurrentDoneFileIndex as " + std::to_string(f + 1);
    ASSERT_EQ(Ask(Client(0), kRequestNew, 0, "firmware/T1/" + later[f]), GroupReply());
    ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas(done); })) << LogText();
  }
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Time summary"); })) << LogText();
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  const std::string lowered = "Lossing 0 client reach 5 times, reset ClientMaxCount to 21.";
  EXPECT_EQ(CountOf(log, lowered), 1U) << log;
  // Logged by the wes.f02 task when its gathering ends, before its admission.
  EXPECT_GT(log.find(lowered), log.find("Allow New    wes.f01(")) << log;
  EXPECT_LT(log.find(lowered), log.find("Allow New    wes.f02(")) << log;
  // File index 4 with more than 20 clients: one pause, after its admission.
  EXPECT_EQ(CountOf(log, "Enter IDLE Mode"), 1U) << log;
  EXPECT_EQ(CountOf(log, "Leave IDLE Mode"), 1U) << log;
  EXPECT_GT(log.find("Enter IDLE Mode"), log.find("Allow New    wes.f03(")) << log;
  EXPECT_NE(log.find("Transfer last file is done dump result and close schedule."),
            std::string::npos);
  EXPECT_EQ(CountOf(log, "Register clients: 21, lost clients: 0"), 1U);
}

TEST_F(ScheduleIntegrationTest, ClientGivenUpTwiceIsBlackListedRefusedAndReleasedAfterTwoHours) {
  WriteSettings({.resend_retry = 1});
  const std::string path = "firmware/T1/MSR.img";
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
  ASSERT_TRUE(
      AdvanceUntil(clock_, budget_, [&] { return AllSent(path, 3000) && NoTaskBeforeCooldown(); }));
  ASSERT_EQ(Send(Client(0), ResendBytes(path, {0})), GroupReply());
  ASSERT_TRUE(AdvanceUntil(
      clock_, budget_, [&] { return BlocksSent(path)[0].size() == 2 && NoTaskBeforeCooldown(); }));
  // The file has been resent ReSendingRetry (1) times: each further Resend gives the client
  // up, and the second such give-up black-lists it.
  const std::vector<uint8_t> give_up = {kReplyGiveUp};
  EXPECT_EQ(Send(Client(0), ResendBytes(path, {0})), give_up);
  EXPECT_EQ(Send(Client(0), ResendBytes(path, {0})), give_up);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return LogHas("[Black List] Block client: 127.0.0.2       in 2 hours.");
  })) << LogText();
  EXPECT_EQ(Ask(Client(0), kRequestNew, 0, "firmware/T1/wes.fsa"), give_up);
  EXPECT_EQ(CountOf(LogText(), "The file firmware/T1/MSR.img has resend 1 time, skip it."), 2U);

  // 720000 task manager passes: the clock follows the service's own sleeps.
  clock_.SetAutoAdvance(true);
  const bool released = AdvanceUntil(
      clock_, budget_, [&] { return LogHas("[Black List] Release client: 127.0.0.2"); });
  clock_.SetAutoAdvance(false);
  ASSERT_TRUE(released) << LogText();
  EXPECT_GE(clock_.ElapsedMs(), 720000 * 10);
  // Its schedule has long closed; the client is served again.
  EXPECT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
}

// A schedule nobody answers is closed by its no-response countdown, with or without one of its
// tasks still cooling down.
// The countdown counts task manager passes, one a clock step here (100 ms), so a minute's
// countdown runs out after 600 s of the clock's time.
struct SilentCase {
  const char* name;
  int last_wait;  // tenths of a second of cooldown
  bool closed_while_cooling;
};

class SilentSchedule : public ScheduleIntegrationTest,
                       public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentSchedule, IsClosedByItsNoResponseCountdown) {
  WriteSettings({.no_response_minutes = 1, .last_wait = GetParam().last_wait});
  const std::string path = "firmware/T1/" + kFiles.front().name;
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(kClients[0], kRequestNew, 0, path), GroupReply());
  ASSERT_EQ(host_.service()->registry().FindRegisteredSchedule(kClients[0]), 0);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Schedule ID: 0"); })) << LogText();
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Time summary"); })) << LogText();
  // The slot is reset and the clients removed right after the report, which may reach the log
  // file first.
  EXPECT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return host_.service()->tables().schedules[0].InUse.load() == 0 &&
           host_.service()->registry().FindRegisteredSchedule(kClients[0]) == -1;
  }));
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("~* Task 0 Closed"); }))
      << LogText();
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  ExpectSentOnce(path, kFiles.front().size);
  EXPECT_EQ(log.find("Transfer last file is done"), std::string::npos) << log;
  EXPECT_EQ(log.find("has success send to all clients"), std::string::npos) << log;
  const std::string doubt = "Schedule 0 was closed while task 0 ran";
  const bool cooled_down_first = log.find("No request comes in Cooldown") != std::string::npos;
  if (GetParam().closed_while_cooling) {
    EXPECT_EQ(CountOf(log, doubt), 1U) << log;
    EXPECT_FALSE(cooled_down_first) << log;
    EXPECT_GT(log.find("~* Task 0 Closed"), log.find("Time summary")) << log;
  } else {
    EXPECT_EQ(CountOf(log, doubt), 0U) << log;
    EXPECT_TRUE(cooled_down_first) << log;
    EXPECT_LT(log.find("~* Task 0 Closed"), log.find("Time summary")) << log;
  }
  EXPECT_EQ(udp_.open_sockets(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentSchedule,
                         ::testing::Values(SilentCase{"AfterItsTasksEnded", 30, false},
                                           SilentCase{"WhileATaskCoolsDown", 9000, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The moments a schedule ends, or meets another of its set, while its tasks and clients are
// still at work. Each test acts in the window through a hook between two steps of a thread.

TEST_F(ScheduleIntegrationTest, ResendBetweenTheLastFileDoneAndTheCloseIsServedAsSingle) {
  const std::string path = "snapshot/S1/base.sfs";
  WriteImage(path, 6000);
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(path, 6000); }));
  // The report is due, the schedule not closed yet: the client asks for block 2 again.
  std::atomic<bool> asked{false};
  std::vector<uint8_t> reply;
  BetweenSteps([&](Seam::Step step, int index) {
    if (step == Seam::Step::kClosingSchedule && index == 0 && !asked.exchange(true)) {
      EXPECT_EQ(host_.service()->tables().schedules[0].Finished.load(), 1);
      reply = Send(Client(0), ResendBytes(path, {2}));
    }
  });
  ASSERT_EQ(Ask(Client(0), kRequestProgress, 1, path), std::vector<uint8_t>{kReplyProgressAck});
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return asked.load() && BlocksSent(path)[2].size() == 2 && NoTaskBeforeCooldown();
  })) << LogText();
  BetweenSteps(nullptr);
  EXPECT_EQ(reply, GroupReply());

  // The next schedule in the slot starts from nothing: one client, one task, its own figures.
  ASSERT_EQ(Ask(Client(1), kRequestNew, 0, path), GroupReply());
  const Schedule& next = host_.service()->tables().schedules[0];
  EXPECT_EQ(next.ClientCount.load(), 1);
  EXPECT_EQ(next.TaskCounter.load(), 1);
  EXPECT_EQ(host_.service()->registry().FindRegisteredSchedule(Client(0)), -1);
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  EXPECT_EQ(CountOf(log, "Allow Resend base.sfs("), 1U) << log;
  EXPECT_NE(log.find(") in Schedule 10 to transfer.", log.find("Allow Resend base.sfs(")),
            std::string::npos)
      << log;
  EXPECT_EQ(CountOf(log, "Register clients: 1, lost clients: 0"), 1U) << log;
  for (const std::string absent : {"was closed while this task ran", "Fast Terminal on"})
    EXPECT_EQ(CountOf(log, absent), 0U) << absent << "\n" << log;
  // Every block once for the New task, block 2 once more for the Resend.
  const std::map<uint32_t, std::vector<uint32_t>> blocks = BlocksSent(path);
  for (const auto& [index, lengths] : blocks)
    EXPECT_EQ(lengths.size(), index == 2 ? 2U : 1U) << "block " << index;
}

TEST_F(ScheduleIntegrationTest, FirstFileTaskGatheringAsItsScheduleClosesSendsAsSingle) {
  WriteSettings({.initial_delay_base = 10});
  const std::string path = "firmware/T1/MSR.img";
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
  ASSERT_EQ(Ask(Client(1), kRequestNew, 0, path), GroupReply());
  Tables& tables = host_.service()->tables();
  ASSERT_EQ(tables.tasks[0].State.load(), kTaskCreated);
  // The no-response countdown runs out while the first file still gathers.
  tables.schedules[0].NoResponseCountdown.store(0);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(path, 3000); })) << LogText();
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("~* Task 0 Closed"); }))
      << LogText();

  ASSERT_EQ(Ask(Client(2), kRequestNew, 0, path), GroupReply());
  const Schedule& next = tables.schedules[0];
  EXPECT_EQ(next.ClientCount.load(), 1);
  EXPECT_EQ(next.TaskCounter.load(), 1);
  EXPECT_EQ(next.RequestedFileIndex.load(), 0);
  EXPECT_EQ(tables.tasks[0].BeginningFile.load(), 1);
  EXPECT_EQ(tables.tasks[0].WaitSeconds.load(), 10);
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  EXPECT_EQ(CountOf(log, "Schedule 0 is closing, task MSR.img(0) goes on in Schedule 10 (Single)."),
            1U)
      << log;
  EXPECT_EQ(CountOf(log, "Allow New    MSR.img(0) in Schedule 10 to transfer."), 1U) << log;
  EXPECT_EQ(CountOf(log, "$ START to send firmware data to 2 client(s)"), 1U) << log;
  EXPECT_EQ(CountOf(log, "Register clients: 2, lost clients: 0"), 1U) << log;
  for (const std::string absent : {"was closed while this task ran", "Fast Terminal on"})
    EXPECT_EQ(CountOf(log, absent), 0U) << absent << "\n" << log;
  ExpectSentOnce(path, 3000);
}

TEST_F(ScheduleIntegrationTest, JoinAsTheFoundTaskEndsGetsATaskOfItsOwn) {
  const std::string path = "firmware/T9/small.bin";  // in no set: "Single" tasks
  WriteImage(path, 5 * 1024);
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
  // The second client finds the gathering task; before it is added, the task ends and its
  // slot is reset.
  std::atomic<bool> held{false};
  BetweenSteps([&](Seam::Step step, int index) {
    if (step == Seam::Step::kJoiningTask && index == 0 && !held.exchange(true)) {
      EXPECT_TRUE(AdvanceUntil(clock_, budget_, [&] {
        return host_.service()->tables().tasks[0].State.load() == kTaskFree;
      }));
    }
  });
  EXPECT_EQ(Ask(Client(1), kRequestNew, 0, path), GroupReply());
  BetweenSteps(nullptr);
  EXPECT_TRUE(held.load());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return BlocksSent(path)[4].size() == 2 && NoTaskBeforeCooldown();
  })) << LogText();
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  // Two tasks, each for its one client: none starts with a member of the other.
  EXPECT_EQ(CountOf(log, "$ START to send firmware data to 1 client(s)"), 2U) << log;
  EXPECT_EQ(CountOf(log, "client(s)"), 2U) << log;
  for (const auto& [index, lengths] : BlocksSent(path))
    EXPECT_EQ(lengths.size(), 2U) << "block " << index;
}

TEST_F(ScheduleIntegrationTest, ManagerPassesWhileATaskIsFilledLeaveOtherCooldownsAlone) {
  WriteSettings({.last_wait = 600});
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  const std::string msr = "firmware/T1/MSR.img";
  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, msr), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return host_.service()->tables().tasks[0].State.load() == kTaskCooldown;
  })) << LogText();
  // Task manager passes run while the next file's task is being filled in slot 1.
  std::atomic<int> passes{0};
  std::atomic<bool> held{false};
  BetweenSteps([&](Seam::Step step, int index) {
    if (step == Seam::Step::kManagerPass)
      ++passes;
    if (step == Seam::Step::kCreatingTask && index == 1 && !held.exchange(true)) {
      const int seen = passes.load();
      EXPECT_TRUE(AdvanceUntil(
          clock_, budget_, [&] { return passes.load() >= seen + 3; }, 10));
    }
  });
  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, "firmware/T1/wes.fsa"), GroupReply());
  BetweenSteps(nullptr);
  EXPECT_TRUE(held.load());
  EXPECT_EQ(host_.service()->tables().tasks[0].State.load(), kTaskCooldown);
  ASSERT_EQ(Ask(Client(0), kRequestProgress, 1, msr), std::vector<uint8_t>{kReplyProgressAck});
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent("firmware/T1/wes.fsa", 5000); }))
      << LogText();
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  EXPECT_EQ(CountOf(log, "Find the same"), 0U) << log;
  EXPECT_EQ(CountOf(log, "File MSR.img has success send to all clients: 1"), 1U) << log;
  ExpectSentOnce(msr, 3000);
}

TEST_F(ScheduleIntegrationTest, ResendOfAnEarlierScheduleNeverMeetsTheNextSchedulesNewTask) {
  const std::string path = "firmware/T1/MSR.img";
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return LogHas("No request comes in Cooldown and set CurrentDoneFileIndex as 0") &&
           NoTaskBeforeCooldown();
  })) << LogText();
  // A late client opens schedule 1 of the same set, whose New task gathers ...
  ASSERT_EQ(Ask(Client(1), kRequestNew, 0, path), GroupReply());
  ASSERT_EQ(host_.service()->registry().FindRegisteredSchedule(Client(1)), 1);
  // ... as a client of schedule 0 asks for block 1 again: it gets a task of its own schedule.
  EXPECT_EQ(Send(Client(0), ResendBytes(path, {1})), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return BlocksSent(path)[1].size() == 3 && NoTaskBeforeCooldown();
  })) << LogText();
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  EXPECT_EQ(CountOf(log, "has join Schedule"), 0U) << log;
  EXPECT_EQ(CountOf(log, "Allow Resend MSR.img("), 1U) << log;
  EXPECT_NE(log.find(") in Schedule 0 to transfer.", log.find("Allow Resend MSR.img(")),
            std::string::npos)
      << log;
  EXPECT_EQ(CountOf(log, "Allow New    MSR.img("), 2U) << log;
  // Twice the whole file, one New task per schedule, and block 1 once more.
  for (const auto& [index, lengths] : BlocksSent(path))
    EXPECT_EQ(lengths.size(), index == 1 ? 3U : 2U) << "block " << index;
}

TEST_F(ScheduleIntegrationTest, LateClientAskingAfreshNeverJoinsAResendTaskOfTheFile) {
  WriteSettings({.resend_delay = 30});
  const std::string path = "firmware/T1/MSR.img";
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  // Two clients in schedule 0, neither reports the file: a Resend task waits for both.
  for (const int client : {0, 2})
    ASSERT_EQ(Ask(Client(client), kRequestNew, 0, path), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return AllSent(path, 3000) && NoTaskBeforeCooldown();
  })) << LogText();
  // Schedule 0's Resend task of block 1 gathers as a late-booting client asks for the file.
  ASSERT_EQ(Send(Client(0), ResendBytes(path, {1})), GroupReply());
  const Tables& tables = host_.service()->tables();
  ASSERT_EQ(tables.tasks[1].RequestType.load(), kRequestResend);
  ASSERT_LE(tables.tasks[1].State.load(), kTaskWaiting);
  ASSERT_EQ(Ask(Client(1), kRequestNew, 0, path), GroupReply());

  // It opens a schedule of its own, whose New task sends it the whole file.
  EXPECT_EQ(host_.service()->registry().FindRegisteredSchedule(Client(1)), 1);
  EXPECT_EQ(tables.tasks[2].ScheduleIndex.load(), 1);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return BlocksSent(path)[1].size() == 3 && NoTaskBeforeCooldown();
  })) << LogText();
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();

  EXPECT_EQ(CountOf(log, "Allow New    MSR.img("), 2U) << log;
  EXPECT_EQ(CountOf(log, "Allow Resend MSR.img("), 1U) << log;
  for (const auto& [index, lengths] : BlocksSent(path))
    EXPECT_EQ(lengths.size(), index == 1 ? 3U : 2U) << "block " << index;
}

TEST_F(ScheduleIntegrationTest, MemberRepeatingItsReportDoesNotCompleteAFileForTheOthers) {
  const std::string path = "firmware/T1/MSR.img";
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  for (const uint32_t client : kClients)
    ASSERT_EQ(Ask(client, kRequestNew, 0, path), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(path, 3000); }));

  // As many reports as the schedule has clients, all from one of them.
  for (int report = 0; report < 3; ++report)
    ASSERT_EQ(Ask(kClients[0], kRequestProgress, 1, path), std::vector<uint8_t>{kReplyProgressAck});
  Pass(1500);
  EXPECT_EQ(CountOf(LogText(), "success send to all clients"), 0U) << LogText();

  for (const uint32_t client : {kClients[1], kClients[2]})
    ASSERT_EQ(Ask(client, kRequestProgress, 1, path), std::vector<uint8_t>{kReplyProgressAck});
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return LogHas("File MSR.img has success send to all clients: 3, continue next if exist.");
  })) << LogText();
  host_.ServiceCtrlHandler(kControlStop);
}

TEST_F(ScheduleIntegrationTest, FileChangedInPlaceClosesItsScheduleAndTheNextOneSendsTheNewFile) {
  const std::string msr = "firmware/T1/MSR.img";
  const std::string fsa = "firmware/T1/wes.fsa";
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  for (const uint32_t client : kClients)
    ASSERT_EQ(Ask(client, kRequestNew, 0, msr), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(msr, 3000); }));
  for (const uint32_t client : kClients)
    ASSERT_EQ(Ask(client, kRequestProgress, 1, msr), std::vector<uint8_t>{kReplyProgressAck});
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("File MSR.img has success"); }));

  // Written in place while the schedule runs: its clients ask for it, and its task ends as for
  // a missing file.
  WriteImage(fsa, 6000);
  for (const uint32_t client : kClients)
    ASSERT_EQ(Ask(client, kRequestNew, 0, fsa), GroupReply());
  const std::filesystem::path results = app_.path() / "logs" / "Velmoran.results.jsonl";
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return std::filesystem::exists(results); }))
      << LogText();
  // The log is written behind the results file: its line is waited for.
  EXPECT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return LogHas(
        "[Error]Schedule 0 closes: its file wes.fsa was changed in place while it "
        "ran. Its clients start again with the new file.");
  })) << LogText();
  EXPECT_TRUE(BlocksSent(fsa).empty());
  const nlohmann::json record = nlohmann::json::parse(testing::ReadFileText(results));
  EXPECT_EQ(record["reason"], 3);
  EXPECT_EQ(record["changed_file"], "wes.fsa");
  Digest sent = Digest::Sha256();
  sent.Update(testing::ReadFileText(app_.path() / msr));
  EXPECT_EQ(record["files"], nlohmann::json::parse(R"([
      {"name": "MSR.img", "size": 3000, "sha256": ")" +
                                                   sent.Hex() + R"("},
      {"name": "wes.fsa", "size": 5000, "sha256": null},
      {"name": "wes.f01", "size": 4096, "sha256": null},
      {"name": "wes.f02", "size": 2500, "sha256": null}])"));

  // The same clients start again: a new schedule, which sends the file as it is now.
  for (const uint32_t client : kClients)
    ASSERT_EQ(Ask(client, kRequestNew, 0, msr), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return BlocksSent(msr).at(0).size() == 2; }));
  for (const uint32_t client : kClients)
    ASSERT_EQ(Ask(client, kRequestProgress, 1, msr), std::vector<uint8_t>{kReplyProgressAck});
  for (const uint32_t client : kClients)
    ASSERT_EQ(Ask(client, kRequestNew, 0, fsa), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(fsa, 6000); })) << LogText();
  host_.ServiceCtrlHandler(kControlStop);
  EXPECT_EQ(CountOf(LogText(), "=== New Schedule start"), 2U);
}

}  // namespace
}  // namespace velmoran
