/*
 * Checks the JSON that report.Snapshot() builds from the service's state, and the metrics text
 * that MetricsText() then makes from that JSON. The fixture fills shared tables, a client
 * registry, a black list and counters; a test changes one part of them, takes a snapshot and
 * compares fields or whole lines. Time comes from a clock that the tests move by hand, so times,
 * rates and waits can be compared exactly. A schedule has to be described before progress, clients
 * or tasks are attached to it, because those calls take the generation that Describe returns. The
 * table of client states near the end builds a fresh state for each case instead of using the
 * fixture.
 */
#include "status/status_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "request/wire_format.h"
#include "status_state.h"
#include "support/task_states.h"

namespace velmoran {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;

// The first octet is in the high byte, so 0x0A000001 appears in the reports as 10.0.0.1.
constexpr Ipv4Endpoint kA{0x0A000001, 40001};
constexpr Ipv4Endpoint kB{0x0A000002, 40002};
constexpr Ipv4Endpoint kC{0x0A000003, 40003};
// Counter values are in ticks of 100 ns, while the clock's Advance takes milliseconds; mixing the
// two would put the expected seconds off by a factor of 10,000.
constexpr int64_t kTicksPerSecond = 10'000'000;

// A service's state as a test sets it: an update schedule of two clients (one given up) in
// slot 2 with a task sending its first file, a Resend task of the Single pseudo-schedule
// waiting, a black-listed client, one ended schedule's report, and some totals.
class StatusReportTest : public ::testing::Test, protected testing::StatusState {
 protected:
  StatusReportTest() {
    // These 90 seconds pass before anything else is set up. They give the uptime of 90.0 and put
    // the service's start at 10:08:30, while the schedule described next starts at 10:10:00.
    log.clock().Advance(90'000);

    Schedule& schedule = tables.schedules[2];
    // The path joins the image root and the set with a backslash, and the report is expected to
    // strip both, leaving firmware/T1. The returned generation names this use of the slot and is
    // handed to the calls below that write to the schedule or attach a task to it.
    const uint64_t generation =
        schedule.Describe(log.clock().LocalNow(), image_root + "\\firmware/T1", 4);
    schedule.ImageType = 1;
    schedule.NeverGiveUp = 1;
    schedule.FileSuccessCount = 1;
    schedule.CurrentDoneFileIndex = 0;
    schedule.FileCount = 4;
    // The arguments after the generation are the file's row and the progress column. Two clients
    // in column 0 and one in column 2 of row 1 give the expected progress [2,0,1], and the resend
    // added to the same row gives its resends of 1.
    schedule.AddProgress(generation, 1, 0, kA.address);
    schedule.AddProgress(generation, 1, 0, kB.address);
    schedule.AddProgress(generation, 1, 2, kA.address);
    schedule.AddResend(generation, 1);
    CheckedFile msr;
    msr.size = 3000;
    CheckedFile fsa;
    fsa.size = 10'000;
    // The first file has a digest of 64 characters and the second has none, so that the report's
    // two forms, a string and null, are both covered.
    schedule.PinSet(generation, {PinnedFile{"MSR.img", msr, std::string(64, 'a')},
                                 PinnedFile{"wes.fsa", fsa, {}}});
    // The schedule list shows slots in use, so without this flag the snapshot would have no
    // schedule to check.
    schedule.InUse = 1;
    registry.RegisterClient(2, kA);
    registry.RegisterClient(2, kB);
    // Marks only the second client, so the counts differ: two registered, one given up. This is
    // also the single give-up behind the running total in the metrics.
    registry.MarkClientStatus(2, kClientGiveUp, 0, "wes.fsa", kB);
    schedule.ClientMaxCount = 2;

    // The task is created through the lifecycle first, then its fields are written directly, and
    // only then is it moved to its sending state with everything a report reads already in place.
    tables.lifecycle.Create(5, TaskDraft{}, 2, generation);
    Task& sending = tables.tasks[5];
    sending.RequestPath = "firmware/T1/wes.fsa";
    sending.GroupAddressText = kCurrentGroupText;
    sending.ClientList = {{.Address = kA, .MacText = "00-11-22-33-44-55"}};
    // Four of the ten blocks are marked, with gaps between them, so blocks_marked has to be a
    // count of marks and not the highest block. Ten blocks fit the size: 10,000 / 1024 is 9.77,
    // rounded up.
    sending.BlockMap = BlockMap(10);
    for (const size_t k : {0, 3, 4, 9})
      sending.BlockMap[k] = 1;
    sending.BlockCount = 10;
    sending.FileSize = 10'000;
    sending.NewProtocol = 1;
    sending.RequestType = kRequestNew;
    sending.TaskNumber = 2;
    sending.ScheduleIndex = 2;
    // Setting the start two seconds back makes sending_seconds 2.0 without moving the clock, which
    // would shift the other expected times too.
    sending.TransferStart = log.clock().Counter() - 2 * kTicksPerSecond;
    sending.TransferDatagrams = 8;
    // Fewer sent than the 8 to send, so a report that swapped the two numbers or took the rate
    // from the wrong one would fail.
    sending.SentDatagrams = 3;
    testing::MoveTaskTo(tables, 5, kTaskTransferring);

    // This task belongs to a pseudo-schedule that is not marked in use. It must show up among the
    // tasks, with its schedule given by name, without adding a second entry to the schedule list.
    tables.lifecycle.Create(
        7,
        TaskDraft{.NewProtocol = 1, .RequestType = kRequestResend, .RequestPath = "other/file.bin"},
        kSingleSchedule, tables.schedules[kSingleSchedule].Generation.load());
    testing::MoveTaskTo(tables, 7, kTaskWaiting);

    black_list.addClientToBlackList(kC);
    for (int pass = 0; pass < 100; ++pass)
      black_list.Age();

    tables.counters.CountRequest(RequestKind::kNew);
    tables.counters.CountRequest(RequestKind::kNew);
    tables.counters.CountReply(kReplyGroup);
    // The byte count matches the datagrams: 5 times 1073 bytes, which is 1024 of data and a
    // 49-byte header, makes 5365.
    tables.counters.CountDatagrams(DatagramKind::kData, 5, 5'365);
    tables.counters.transfers = 1;
    tables.counters.transfer_seconds = 1.5;
  }
};

TEST_F(StatusReportTest, SnapshotShowsTheServiceTheSchedulesTasksBlackListAndTotals) {
  const json status = report.Snapshot();
  EXPECT_EQ(status["version"], "1.2.3.4");
  EXPECT_EQ(status["start_time"], "2026-03-02T10:08:30");
  EXPECT_EQ(status["time"], "2026-03-02T10:10:00");
  EXPECT_DOUBLE_EQ(status["uptime_seconds"], 90.0);
  EXPECT_EQ(status["settings"]["Data_Block"], 1024);
  EXPECT_EQ(status["settings"]["InitialFile/Delay_BASE"], 60);
  EXPECT_EQ(status["settings"]["Status_Address"], "127.0.0.1:10082");
  EXPECT_EQ(status["settings"]["Multicast_Interface"], "") << "the system's routing chooses";
  // The exact count catches a setting that is added or dropped without this test being changed.
  // Optional settings that are not set are left out of these 19.
  EXPECT_EQ(status["settings"].size(), 19U);

  // ASSERT is used for sizes ahead of indexing, because indexing a const JSON array past its end
  // is undefined and would not fail cleanly.
  ASSERT_EQ(status["schedules"].size(), 1U);
  const json& schedule = status["schedules"][0];
  EXPECT_EQ(schedule["index"], 2);
  EXPECT_EQ(schedule["run"], tables.schedules[2].RunId());
  EXPECT_EQ(schedule["set_path"], "firmware/T1") << "below the image root";
  EXPECT_EQ(schedule["image_type"], "Firmware");
  EXPECT_EQ(schedule["start_time"], "2026-03-02T10:10:00");
  EXPECT_EQ(schedule["clients_registered"], 2);
  EXPECT_EQ(schedule["clients_given_up"], 1);
  EXPECT_EQ(schedule["expected_clients"], 2);
  EXPECT_EQ(schedule["never_give_up"], true);
  EXPECT_EQ(schedule["file_count"], 4);
  EXPECT_EQ(schedule["done_file_index"], 0);
  EXPECT_EQ(schedule["files_done"], 1);
  ASSERT_EQ(schedule["files"].size(), 5U) << "rows 0 to the file count";
  // Comparing the whole row also fails on an extra or missing key, which separate checks of its
  // fields would let through.
  EXPECT_EQ(schedule["files"][1], json::parse(R"({"index":1,"progress":[2,0,1],"resends":1})"));
  EXPECT_EQ(schedule["set_files"], json::parse(R"([
      {"name":"MSR.img","size":3000,"sha256":")" +
                                               std::string(64, 'a') + R"("},
      {"name":"wes.fsa","size":10000,"sha256":null}])"))
      << "the digest once a pass sent it";
  // Neither client has a record in client_states, so the file is empty even for the one that the
  // registry marked with wes.fsa. The first client is on the sending task's list, yet shows as
  // waiting with no MAC: being on that list alone changes nothing here.
  EXPECT_EQ(schedule["clients"], json::parse(R"([
      {"address":"10.0.0.1","mac":"","given_up":false,"state":"waiting","file":"",
       "files_reported":0,"resend_requests":0},
      {"address":"10.0.0.2","mac":"","given_up":true,"state":"given up","file":"",
       "files_reported":0,"resend_requests":0}])"));
  EXPECT_EQ(schedule["warnings"], json::array()) << "a sound set";

  ASSERT_EQ(status["tasks"].size(), 2U);
  // Tasks come in slot order, so slot 5 is first and slot 7 second; other tests here index the
  // list the same way.
  const json& sending = status["tasks"][0];
  EXPECT_EQ(sending["slot"], 5);
  EXPECT_EQ(sending["state"], "Transferring");
  EXPECT_EQ(sending["request_type"], "New");
  EXPECT_EQ(sending["task_number"], 2);
  EXPECT_EQ(sending["path"], "firmware/T1/wes.fsa");
  EXPECT_EQ(sending["schedule"], 2);
  EXPECT_EQ(sending["protocol"], "current");
  EXPECT_EQ(sending["group"], "239.192.65.84");
  EXPECT_EQ(sending["clients"],
            json::parse(R"([{"address":"10.0.0.1","mac":"00-11-22-33-44-55"}])"));
  EXPECT_EQ(sending["file_size"], 10'000);
  EXPECT_EQ(sending["block_size"], 1024);
  EXPECT_EQ(sending["block_count"], 10);
  EXPECT_EQ(sending["blocks_marked"], 4);
  EXPECT_EQ(sending["datagrams_sent"], 3);
  EXPECT_EQ(sending["datagrams_to_send"], 8);
  EXPECT_DOUBLE_EQ(sending["sending_seconds"], 2.0);
  // Three datagrams of 1024 bytes and the 49-byte header in two seconds.
  EXPECT_DOUBLE_EQ(sending["rate_bytes_per_second"], 3 * 1073 / 2.0);
  EXPECT_EQ(sending["send_errors"], 0);
  EXPECT_FALSE(sending.contains("send_error")) << "only after a failed send";

  const json& waiting = status["tasks"][1];
  EXPECT_EQ(waiting["slot"], 7);
  EXPECT_EQ(waiting["state"], "Waiting");
  EXPECT_EQ(waiting["request_type"], "Resend");
  EXPECT_EQ(waiting["schedule"], "Single");
  EXPECT_EQ(waiting["blocks_marked"], 0);
  EXPECT_FALSE(waiting.contains("rate_bytes_per_second")) << "only while sending";

  ASSERT_EQ(status["black_list"].size(), 1U);
  EXPECT_EQ(status["black_list"][0]["address"], "10.0.0.3");
  // Two hours less 100 passes of 10 ms.
  EXPECT_DOUBLE_EQ(status["black_list"][0]["seconds_left"], 7199.0);

  EXPECT_THAT(status["results"], ::testing::IsEmpty());
  const json& counters = status["counters"];
  EXPECT_EQ(counters["requests"]["new"], 2);
  EXPECT_EQ(counters["requests"]["progress"], 0);
  EXPECT_EQ(counters["replies"]["group"], 1);
  EXPECT_EQ(counters["datagrams"]["data"], 5);
  EXPECT_EQ(counters["datagram_bytes"]["data"], 5'365);
  EXPECT_EQ(counters["transfers"], 1);
  EXPECT_DOUBLE_EQ(counters["transfer_seconds"], 1.5);
  EXPECT_EQ(counters["datagram_send_errors"], 0);
  EXPECT_EQ(status["warnings"], json::array());
}

TEST_F(StatusReportTest, SnapshotShowsThePromptRoundSettingsOnlyWhenSet) {
  settings.InitialFileExpectedClients = 32;
  // A setting given as false still counts as set and is shown as 0. The four settings of this test
  // bring the count from 19 to 23.
  settings.ReSendingPrompt = false;
  settings.ReSendingCountStalledRounds = true;
  settings.ReSendingSkipSilent = false;
  const json status = report.Snapshot();
  EXPECT_EQ(status["settings"]["InitialFile/Expected_Clients"], 32);
  EXPECT_EQ(status["settings"]["ReSending/Prompt"], 0);
  EXPECT_EQ(status["settings"]["ReSending/Count_Stalled_Rounds"], 1);
  EXPECT_EQ(status["settings"]["ReSending/Skip_Silent"], 0);
  EXPECT_EQ(status["settings"].size(), 23U);
}

TEST_F(StatusReportTest, SnapshotShowsThePaceSettingsOnlyWhenSet) {
  // Taken before the settings are changed, to show that the key is absent and not merely 0.
  // Snapshot reads the live settings, so the same report object sees the change below.
  EXPECT_FALSE(report.Snapshot()["settings"].contains("Pace/Smooth"));
  settings.PaceSmooth = true;
  settings.PaceAdaptive = false;
  const json status = report.Snapshot();
  EXPECT_EQ(status["settings"]["Pace/Smooth"], 1);
  EXPECT_EQ(status["settings"]["Pace/Adaptive"], 0);
}

TEST_F(StatusReportTest, ScheduleShowsThePaceItsTransfersSendAt) {
  EXPECT_EQ(report.Snapshot()["schedules"][0]["pace"],
            json::parse(R"({"datagrams":20,"ms":1,"adaptive":false})"))
      << "the configured pace before the first transfer";
  Schedule& schedule = tables.schedules[2];
  // The pace is changed through a function that gets the current pace and returns the new one. The
  // current one is ignored here, and the generation says which use of the slot is meant.
  schedule.ChangePace(schedule.Generation.load(), [](const SchedulePace&) {
    return SchedulePace{5, 1, true};
  });
  EXPECT_EQ(report.Snapshot()["schedules"][0]["pace"],
            json::parse(R"({"datagrams":5,"ms":1,"adaptive":true})"));
}

TEST_F(StatusReportTest, SnapshotSaysWhatIsWrong) {
  tables.warnings.Raise("settings", "//Data_Block",
                        "//Data_Block value \"huge\" cannot be used; its built-in value is used");
  tables.warnings.Raise("send", "239.192.65.84", "Datagrams to 239.192.65.84 cannot be sent");
  // The same warning is raised again 30 seconds later. Kind and subject match, so it stays one
  // entry with a count of 2, keeps its first time of 10:10:00 and gets a last time of 10:10:30.
  log.clock().Advance(30'000);
  tables.warnings.Raise("send", "239.192.65.84", "Datagrams to 239.192.65.84 cannot be sent");
  tables.tasks[5].SendErrors = 1234;
  // The report gives the error as the system's text for the errno value, while send_errors carries
  // the number of failures.
  tables.tasks[5].LastSendError = ENETUNREACH;
  tables.counters.datagram_send_errors = 1234;
  Schedule& schedule = tables.schedules[2];
  // Warnings about a set are kept on their schedule. They appear in its own list and not in the
  // service's, which is why the list checked below has just two entries.
  schedule.SetSetWarnings(schedule.Generation.load(),
                          {"firmware/T1 has wes.f03 but no wes.f02", "firmware/T1 has no MSR.img"});

  const json status = report.Snapshot();
  EXPECT_EQ(status["warnings"], json::parse(R"([
      {"kind":"settings","subject":"//Data_Block",
       "text":"//Data_Block value \"huge\" cannot be used; its built-in value is used",
       "count":1,"first_time":"2026-03-02T10:10:00","last_time":"2026-03-02T10:10:00"},
      {"kind":"send","subject":"239.192.65.84",
       "text":"Datagrams to 239.192.65.84 cannot be sent",
       "count":2,"first_time":"2026-03-02T10:10:00","last_time":"2026-03-02T10:10:30"}])"));
  EXPECT_EQ(status["tasks"][0]["send_errors"], 1234);
  EXPECT_EQ(status["tasks"][0]["send_error"], "Network is unreachable");
  EXPECT_EQ(status["tasks"][1]["send_errors"], 0);
  EXPECT_FALSE(status["tasks"][1].contains("send_error"));
  EXPECT_EQ(status["schedules"][0]["warnings"],
            json::parse(R"(["firmware/T1 has wes.f03 but no wes.f02",
                            "firmware/T1 has no MSR.img"])"));
  EXPECT_EQ(status["counters"]["datagram_send_errors"], 1234);

  const std::string metrics = MetricsText(status);
  // The gauge counts warning entries and not how often they were raised: send stays at 1 although
  // it was raised twice. Kinds with no warning are still written as 0, so a series exists before
  // the first problem.
  for (const char* sample : {
           "velmoran_datagram_send_errors_total 1234",
           R"(velmoran_warnings{kind="settings"} 1)",
           R"(velmoran_warnings{kind="send"} 1)",
           R"(velmoran_warnings{kind="image_set"} 0)",
           R"(velmoran_warnings{kind="log"} 0)",
           R"(velmoran_warnings{kind="status_address"} 0)",
       }) {
    // The line breaks on both sides make this a match of a whole line; without them a value of 1
    // would also be found in 1234.
    EXPECT_THAT(metrics, HasSubstr(std::string("\n") + sample + "\n"));
  }
}

// The warnings that are about the log file, by the logger's state.
json LogWarnings(const json& status) {
  // Starts as an empty array, not as a default value, which would be null and unequal to the
  // json::array() that the callers compare with.
  json found = json::array();
  for (const json& warning : status["warnings"]) {
    if (warning["kind"] == "log")
      found.push_back(warning);
  }
  return found;
}

TEST_F(StatusReportTest, LogFileThatCannotBeWrittenIsAWarningWhileItLasts) {
  // Everything queued so far is written; then a folder takes the file's place.
  log.FileText();
  std::filesystem::remove(log.path());
  // A directory cannot be opened for writing as a file, so each write attempt fails with the error
  // text Is a directory. This also works when the tests run as root, where file permissions would
  // not stop the write.
  std::filesystem::create_directory(log.path());
  for (int i = 0; i < 3; ++i)
    log.logger().WriteLog("Test", 1, "a line");
  // This attempt fails and the three lines stay queued, which gives 3 pending and 0 dropped.
  log.logger().WriteQueuedLines();

  json status = report.Snapshot();
  // A list of pairs that each start with a string becomes a JSON object. The times are null here,
  // unlike those of warnings that were raised through the warnings table.
  const json expected = {
      {"kind", "log"},
      {"subject", log.path()},
      {"text", "The log file cannot be written (Is a directory): 3 lines pending, 0 dropped"},
      {"count", 1},
      {"first_time", nullptr},
      {"last_time", nullptr},
  };
  EXPECT_EQ(LogWarnings(status), json::array({expected}));
  EXPECT_THAT(MetricsText(status), HasSubstr("\nvelmoran_warnings{kind=\"log\"} 1\n"));

  // Removing works because the directory is empty. The next write can then create the file and
  // empties the queue, which ends the warning.
  std::filesystem::remove(log.path());
  log.logger().WriteQueuedLines();
  status = report.Snapshot();
  EXPECT_EQ(LogWarnings(status), json::array()) << "written again, nothing lost";
  EXPECT_THAT(MetricsText(status), HasSubstr("\nvelmoran_warnings{kind=\"log\"} 0\n"));
}

TEST_F(StatusReportTest, LogLinesDroppedStayAWarningAfterTheFileIsWrittenAgain) {
  // Writes out what is already queued, so that the pending and dropped counts below cover only the
  // lines of this test and can add up to their exact number.
  log.FileText();
  std::filesystem::remove(log.path());
  std::filesystem::create_directory(log.path());
  // More than the logger keeps while the file cannot be written.
  const std::string text(1200, 'x');
  // The whole division gives the lines that fit by their text alone, and 100 more go clearly over
  // the limit. Some lines are therefore dropped, whatever the logger adds to each one.
  const size_t lines = Logger::kMaxPendingBytes / text.size() + 100;
  for (size_t i = 0; i < lines; ++i)
    log.logger().WriteLog("Test", 1, text);
  log.logger().WriteQueuedLines();

  // Both counts are read before the file is writable again, because the later write empties the
  // queue while the dropped count remains.
  const uint64_t pending = log.logger().lines_pending();
  const uint64_t dropped = log.logger().lines_dropped();
  ASSERT_GT(dropped, 0U);
  // A line is either still queued or dropped, so none is lost without being counted and none is
  // counted twice.
  EXPECT_EQ(pending + dropped, lines);
  json warnings = LogWarnings(report.Snapshot());
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0]["text"],
            "The log file cannot be written (Is a directory): " + std::to_string(pending) +
                " lines pending, " + std::to_string(dropped) + " dropped");

  std::filesystem::remove(log.path());
  log.logger().WriteQueuedLines();
  warnings = LogWarnings(report.Snapshot());
  ASSERT_EQ(warnings.size(), 1U);
  // The pending part is gone from the text, but the dropped number is the one read before: those
  // lines cannot be brought back, so the warning stays.
  EXPECT_EQ(warnings[0]["text"], std::to_string(dropped) +
                                     " log lines were dropped while the log file could not be "
                                     "written");
}

TEST_F(StatusReportTest, SnapshotKeepsTheRecentResultsAndChangesNothing) {
  // Records a result without closing the schedule, so the schedule, its task and its clients must
  // still be there at the end of the test.
  results.ShowResult(2, CloseReason::kFinished);
  const json status = report.Snapshot();
  ASSERT_EQ(status["results"].size(), 1U);
  EXPECT_EQ(status["results"][0]["path"], "firmware/T1");
  EXPECT_EQ(status["results"][0]["run"], tables.schedules[2].RunId());
  EXPECT_EQ(status["results"][0]["registered_clients"], 2);
  EXPECT_EQ(status["results"][0]["lost_clients"], 1);

  // The whole JSON can be compared, with its time and uptime, because the clock stands still
  // between the two snapshots.
  EXPECT_EQ(report.Snapshot(), status) << "a second snapshot of the same state is the same";
  EXPECT_EQ(tables.tasks[5].State, kTaskTransferring);
  EXPECT_EQ(tables.schedules[2].InUse, 1);
  EXPECT_EQ(registry.Nodes().size(), 2U);
}

TEST_F(StatusReportTest, TaskOfAnOldClientShowsItsProtocolAndBlockSize) {
  Task& task = tables.tasks[7];
  // Clearing this flag changes both the protocol name and the block size, from 1024 to 8832. The
  // schedule name comes from the index set on the next line.
  task.NewProtocol = 0;
  task.ScheduleIndex = kOldSchedule;
  const json status = report.Snapshot();
  EXPECT_EQ(status["tasks"][1]["protocol"], "old");
  EXPECT_EQ(status["tasks"][1]["block_size"], 8832);
  EXPECT_EQ(status["tasks"][1]["schedule"], "OLD");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line break and yields no empty last line for text that ends in one. That is
  // why the metrics test checks the final line break on the text itself.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST_F(StatusReportTest, MetricsGiveTheTotalsAndTheStateInTheExpositionFormat) {
  const std::string text = MetricsText(report.Snapshot());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = Lines(text);
  // Each sample has to equal a complete line. States, kinds and reasons that did not occur are
  // expected with the value 0, and whole numbers are written without a decimal point, as in 90
  // beside 1.5.
  for (const char* sample : {
           R"(velmoran_requests_total{type="new"} 2)",
           R"(velmoran_requests_total{type="other"} 0)",
           R"(velmoran_replies_total{code="group"} 1)",
           R"(velmoran_datagrams_sent_total{kind="data"} 5)",
           R"(velmoran_datagram_bytes_sent_total{kind="data"} 5365)",
           R"(velmoran_datagrams_sent_total{kind="end"} 0)",
           "velmoran_resend_blocks_total 0",
           "velmoran_datagram_send_errors_total 0",
           "velmoran_transfers_total 1",
           "velmoran_transfer_seconds_total 1.5",
           R"(velmoran_tasks{state="Transferring"} 1)",
           R"(velmoran_tasks{state="Waiting"} 1)",
           R"(velmoran_tasks{state="Cooldown"} 0)",
           "velmoran_schedules_in_use 1",
           "velmoran_clients_registered 2",
           "velmoran_clients_given_up 1",
           "velmoran_clients_given_up_total 1",
           "velmoran_clients_black_listed 1",
           R"(velmoran_warnings{kind="settings"} 0)",
           R"(velmoran_warnings{kind="log"} 0)",
           R"(velmoran_warnings{kind="status_address"} 0)",
           "velmoran_uptime_seconds 90",
           R"(velmoran_build_info{version="1.2.3.4"} 1)",
           R"(velmoran_results_total{reason="finished"} 0)",
           R"(velmoran_results_total{reason="no_response"} 0)",
           "velmoran_tasks_waiting_longest_seconds 0",
       }) {
    EXPECT_THAT(lines, Contains(sample));
  }

  // Every family is announced, HELP then TYPE, before its first sample; every sample is a
  // name, at most one label and a number.
  const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[^"]*"\})? -?[0-9][0-9.e+-]*)");
  std::vector<std::string> announced;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("# HELP ", 0) == 0) {
      // The name starts after the 7 characters of the prefix and runs to the next space. For
      // velmoran_transfers_total that space is at index 31, so 31 - 7 gives its 24 characters.
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(lines[i + 1].rfind("# TYPE " + name + " ", 0), 0U) << lines[i + 1];
      announced.push_back(name);
      // Steps over the TYPE line just checked. A TYPE line without a HELP line before it is not
      // skipped and fails the sample pattern below.
      ++i;
      continue;
    }
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, sample)) << line;
    // Comparing with the last announced name also requires the samples of a family to stand
    // together; one that appears after another family's HELP line would fail.
    EXPECT_EQ(announced.back(), match[1]) << line;
  }
  EXPECT_THAT(announced, Contains("velmoran_log_lines_written_total"));
  EXPECT_THAT(announced, Contains("velmoran_log_lines_dropped_total"));
}

// The gauge counts the given-up clients of the schedules in use; the total keeps them once their
// schedule has closed, so that an alert sees a give-up however soon the schedule ends.
TEST_F(StatusReportTest, GivenUpTotalStaysWhenTheScheduleCloses) {
  // The clients are removed and the slot reset before the snapshot, so nothing of the give-up is
  // left in the schedule. The total has to come from a count kept apart from it.
  registry.RemoveScheduleClients(2);
  tables.ResetSchedule(2);
  const std::vector<std::string> lines = Lines(MetricsText(report.Snapshot()));
  EXPECT_THAT(lines, Contains("velmoran_clients_given_up 0"));
  EXPECT_THAT(lines, Contains("velmoran_clients_given_up_total 1"));
}

// What an alert needs: the schedules ended by each reason since the start, and how long the
// longest-waiting task has waited for its turn to send (a task waiting since before the
// service counted it shows no time).
TEST_F(StatusReportTest, MetricsCountResultsByReasonAndTimeTheLongestWaitForAdmission) {
  results.ShowResult(2, CloseReason::kFinished);
  results.ShowResult(2, CloseReason::kNoResponse);
  results.ShowResult(2, CloseReason::kNoResponse);
  results.ShowResult(2, CloseReason::kFileChanged);
  results.ShowResult(2, CloseReason::kClosedByAdministrator);
  // A reason outside the four reported ones. Six results are shown but the expected counts add up
  // to five, so this one must neither be counted under another reason nor add a key.
  results.ShowResult(2, CloseReason{1});
  tables.tasks[7].WaitingSince = log.clock().Counter() - 200 * kTicksPerSecond;
  tables.lifecycle.Create(9, TaskDraft{.RequestPath = "other/second.bin"}, kSingleSchedule,
                          tables.schedules[kSingleSchedule].Generation.load());
  Task& recent = tables.tasks[9];
  // The two waiting tasks have different waits, 200 and 30 seconds, and the longer one is in the
  // lower slot. The gauge of 200 is thus the longest wait, not the last one seen or the sum of
  // 230.
  recent.WaitingSince = log.clock().Counter() - 30 * kTicksPerSecond;
  testing::MoveTaskTo(tables, 9, kTaskWaiting);
  // The sending task gets the oldest time of all. If its state were ignored, the gauge would show
  // 500 instead of 200.
  tables.tasks[5].WaitingSince = log.clock().Counter() - 500 * kTicksPerSecond;

  const json status = report.Snapshot();
  EXPECT_EQ(status["counters"]["results"],
            json::parse(R"({"finished":1,"no_response":2,"file_changed":1,"closed":1})"));
  ASSERT_EQ(status["tasks"].size(), 3U);
  EXPECT_FALSE(status["tasks"][0].contains("admission_wait_seconds")) << "a transfer waits not";
  EXPECT_DOUBLE_EQ(status["tasks"][1]["admission_wait_seconds"], 200.0);
  EXPECT_DOUBLE_EQ(status["tasks"][2]["admission_wait_seconds"], 30.0);
  const std::vector<std::string> lines = Lines(MetricsText(status));
  EXPECT_THAT(lines, Contains(R"(velmoran_results_total{reason="finished"} 1)"));
  EXPECT_THAT(lines, Contains(R"(velmoran_results_total{reason="no_response"} 2)"));
  EXPECT_THAT(lines, Contains(R"(velmoran_results_total{reason="file_changed"} 1)"));
  EXPECT_THAT(lines, Contains(R"(velmoran_results_total{reason="closed"} 1)"));
  EXPECT_THAT(lines, Contains("velmoran_tasks_waiting_longest_seconds 200"));
}

// Where each client of a schedule stands, as the dispatcher last served it and as its task
// stands now.
struct ClientPhaseCase {
  std::string name;
  // Brings the client into the state under test. It runs after the client is registered, with the
  // generation of the schedule's current use.
  std::function<void(testing::StatusState&, uint32_t address, uint64_t generation)> act;
  std::string state;
  std::string file;
};

TEST(StatusClients, EachClientShowsWhereItStands) {
  constexpr int32_t kSet = 4;
  FileInfo f01;
  f01.FileName = "wes.f01";
  f01.FileIndex = 2;
  FileInfo f02;
  f02.FileName = "wes.f02";
  // Index 3 equals the LastFileIndex set for each schedule below, which makes this the set's last
  // file; the other file, at index 2, has one after it.
  f02.FileIndex = 3;
  // Task slot `slot` of the schedule, moved to `state`; its use of the slot.
  const auto task = [](testing::StatusState& s, int slot, int32_t state, uint64_t generation) {
    s.tables.lifecycle.Create(slot, TaskDraft{.RequestPath = "firmware/T1/wes.f01"}, kSet,
                              generation);
    testing::MoveTaskTo(s.tables, slot, state);
    // The generation tells this use of the slot from later ones, so a client's record can be
    // matched with the very task that served it.
    return s.tables.tasks[slot].Generation.load();
  };
  const std::vector<ClientPhaseCase> cases = {
      {"its task gathers",
       [&](testing::StatusState& s, uint32_t a, uint64_t g) {
         // The task is created while the arguments are evaluated, so it exists before Served
         // records it. The flag after the file is false for a task that still gathers and true in
         // the next case, where it sends.
         s.tables.client_states.Served(a, kSet, g, 3, task(s, 3, kTaskCreated, g), f01, false,
                                       s.log.clock().Counter());
       },
       "waiting", "wes.f01"},
      {"its task sends",
       [&](testing::StatusState& s, uint32_t a, uint64_t g) {
         s.tables.client_states.Served(a, kSet, g, 3, task(s, 3, kTaskTransferring, g), f01, true,
                                       s.log.clock().Counter());
       },
       "receiving", "wes.f01"},
      {"its task ended, and it asked nothing since",
       [&](testing::StatusState& s, uint32_t a, uint64_t g) {
         const uint64_t used = task(s, 3, kTaskCooldown, g);
         // The record has to be made while the task exists. The reset then ends that use of the
         // slot, and the client is left pointing to a task that is gone.
         s.tables.client_states.Served(a, kSet, g, 3, used, f01, false, s.log.clock().Counter());
         s.tables.lifecycle.ResetTask(3);
       },
       "silent", "wes.f01"},
      {"it reported a file a round ago and asked for no other",
       [&](testing::StatusState& s, uint32_t a, uint64_t g) {
         s.tables.client_states.Reported(a, kSet, g, f01, s.log.clock().Counter());
         // Two minutes pass here and in the next case alike. Only the reported file differs, so it
         // decides between silent, where another file was still due, and reported, where none was.
         s.log.clock().Advance(120 * 1000);
       },
       "silent", "wes.f01"},
      {"it reported the set's last file",
       [&](testing::StatusState& s, uint32_t a, uint64_t g) {
         s.tables.client_states.Reported(a, kSet, g, f02, s.log.clock().Counter());
         s.log.clock().Advance(120 * 1000);
       },
       "reported", "wes.f02"},
      {"it was given up",
       [&](testing::StatusState& s, uint32_t a, uint64_t g) {
         // Both calls are needed: the registry's mark gives the state, and this record gives the
         // file. In the fixture, which makes only the mark, the file stays empty.
         s.tables.client_states.GivenUp(a, kSet, g, f01, s.log.clock().Counter());
         s.registry.MarkClientStatus(kSet, kClientGiveUp, 0, "wes.f01", {a});
       },
       "given up", "wes.f01"},
      {"it is black-listed",
       [&](testing::StatusState& s, uint32_t a, uint64_t) {
         // The client has no served or reported file here, so the file is empty. It is still
         // registered, and being black-listed takes the place of the waiting state it would
         // otherwise show.
         s.black_list.addClientToBlackList({a});
       },
       "black-listed", ""},
  };
  for (const ClientPhaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case keeps advanced clocks, used task slots and black-list entries from
    // reaching the next one.
    testing::StatusState s;
    Schedule& schedule = s.tables.schedules[kSet];
    const uint64_t generation =
        schedule.Describe(s.log.clock().LocalNow(), "/opt/velmoran\\set", 4);
    schedule.LastFileIndex = 3;
    schedule.InUse = 1;
    constexpr uint32_t kClient = 0x0A000009;
    s.registry.RegisterClient(kSet, {kClient});
    c.act(s, kClient, generation);

    const json clients = s.report.Clients(kSet)["clients"];
    ASSERT_EQ(clients.size(), 1U);
    EXPECT_EQ(clients[0]["address"], "10.0.0.9");
    EXPECT_EQ(clients[0]["schedule"], kSet);
    EXPECT_EQ(clients[0]["state"], c.state);
    EXPECT_EQ(clients[0]["file"], c.file);
    // The client list for one schedule and the full snapshot must agree on the state, so that two
    // views of the service do not contradict each other.
    EXPECT_EQ(s.report.Snapshot()["schedules"][0]["clients"][0]["state"], c.state);
  }
}

TEST_F(StatusReportTest, MetricsEscapeTheirLabelValues) {
  // The kind holds the three characters that the exposition format escapes in label values: quote,
  // backslash and line break. Left as it is, the line break would split the sample in two. The
  // test also shows that a kind outside the fixed ones gets its own sample.
  tables.warnings.Raise("odd \"kind\"\\\n", "subject", "text");
  EXPECT_THAT(MetricsText(report.Snapshot()),
              HasSubstr("\nvelmoran_warnings{kind=\"odd \\\"kind\\\"\\\\\\n\"} 1\n"));
}

}  // namespace
}  // namespace velmoran
