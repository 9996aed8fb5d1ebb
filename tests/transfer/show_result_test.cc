/*
 * Checks the report written when a schedule closes: the rows added to the log, the JSON record
 * that may be queued, and the recent reports kept in memory. The fixture describes a finished
 * firmware schedule; tests adjust that schedule or the client registry, call ShowResult with a
 * close reason and compare the outcome. The log rows and the record draw on the same figures, so
 * changing a number in the fixture changes the expected values of both. Rows are compared by
 * position, so a row added to or dropped from the report shifts the indexes the parameterised
 * cases use. Clients are registered before the report is asked for, which keeps log lines of the
 * set-up out of the comparison.
 */
#include "transfer/show_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "platform/neighbour_table.h"
#include "state/black_list.h"
#include "support/log_capture.h"

namespace velmoran {
namespace {

using ::testing::ElementsAreArray;

// Fixes the function name, so that an expected row states just its line number and text. Both go
// into the expected body.
std::string Body(int line, const std::string& text) {
  return testing::LogBody("ShowResult", line, text);
}

const std::string kHeader(
    ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> Result <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
// The parentheses matter: with braces, std::string{40, '>'} would be the two characters "(>"
// instead of forty.
const std::string kFooter(std::string(40, '>') + std::string(40, '<'));

constexpr int32_t kScheduleSlot = 4;
// The fake clock's counter runs at 10 MHz: 10,000 ticks per millisecond.
constexpr int64_t kTicksPerMs = 10'000;

constexpr Ipv4Endpoint kA{0x0A000001, 40001};
constexpr Ipv4Endpoint kB{0x0A000002, 40002};
constexpr Ipv4Endpoint kC{0x0A000003, 40003};
constexpr Ipv4Endpoint kD{0x0A000004, 40004};

// Knows no hardware address for any client, which is why the records below expect an empty "mac".
class NoNeighbours final : public NeighbourTable {
 public:
  std::optional<NeighbourRow> Find(uint32_t) const override { return std::nullopt; }
};

// A firmware schedule in slot 4 that started two seconds after the fake clock's start
// (2026-03-02 10:08:32) and whose last task ended 90,500 ms later; the report comes 95,250 ms
// after the clock's start, at 10:10:05.
class ShowResultTest : public ::testing::Test {
 protected:
  // The wall-clock start and the counters are set separately and have to agree. The report comes
  // 95,250 - 2,000 = 93,250 ms after the start, and 10:08:32.250 plus 93.250 s is 10:10:05.500,
  // shown as 10:10:05.
  ShowResultTest() {
    Schedule& schedule = tables_.schedules[kScheduleSlot];
    schedule.Describe({.year = 2026,
                       .month = 3,
                       .day_of_week = 1,
                       .day = 2,
                       .hour = 10,
                       .minute = 8,
                       .second = 32,
                       .millisecond = 250},
                      "firmware\\T1", 5);
    schedule.ImageType = 1;
    // Five files, four successes, two clients in position and six tasks: the numbers differ from
    // each other, so a row that reads the wrong one of these fields fails.
    schedule.FileSuccessCount = 4;
    schedule.ClientsInPosition = 2;
    schedule.TaskCounter = 6;
    // Counters are in clock ticks, so the milliseconds are scaled: the start is 20,000,000 and the
    // end 925,000,000. Their difference is the 90,500 ms of the time summary.
    schedule.StartCounter = 2'000 * kTicksPerMs;
    schedule.EndCounter = (2'000 + 90'500) * kTicksPerMs;
    schedule.SendSeconds = 42.25;
    schedule.CollectMilliseconds = 12'345;
    schedule.WaitMilliseconds = 30'845;
    log_.clock().Advance(95'250);
  }

  // The log bodies `write` adds, none of the set-up's.
  std::vector<std::string> Written(const std::function<void()>& write) {
    // Remembers how many bodies were there and later cuts off that many from the front. This
    // relies on the log just growing while `write` runs.
    const size_t before = log_.Bodies().size();
    write();
    std::vector<std::string> bodies = log_.Bodies();
    bodies.erase(bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(before));
    return bodies;
  }
  std::vector<std::string> Report(int32_t schedule_index, CloseReason reason) {
    return Written([&] { report_.ShowResult(schedule_index, reason); });
  }

  // Callers register the client in the same schedule first; this then changes the status of that
  // entry.
  void GiveUp(int32_t schedule_index, const Ipv4Endpoint& address) {
    registry_.MarkClientStatus(schedule_index, kClientGiveUp, 0, "MSR.img", address);
  }

  Schedule& schedule() { return tables_.schedules[kScheduleSlot]; }

  // The order of these members is the order of their construction, and later ones hold on to
  // earlier ones: the log supplies the clock and the logger, the registry needs the tables,
  // settings, black list and neighbours, and the report needs the registry. Destruction runs the
  // other way, so the report goes first.
  testing::LogCapture log_;
  Tables tables_{log_.clock()};
  Settings settings_ = Settings::BuiltIn();
  BlackList black_list_{log_.logger()};
  NoNeighbours neighbours_;
  ClientRegistry registry_{tables_, settings_, log_.logger(), black_list_, neighbours_};
  // Tests assign this after report_ is constructed and still expect the shortened path in the
  // record, so the report has to read the string when it reports and not keep an early copy.
  std::string image_root_;
  ResultReport report_{tables_, registry_, log_.logger(), log_.clock(), image_root_};
};

// Three clients in slot 4 with one given up give "3, lost clients: 1", so a given-up client still
// counts as registered. The fourth belongs to slot 7 and must change neither number.
TEST_F(ShowResultTest, ReportsAFinishedFirmwareScheduleWithItsTimeSummary) {
  registry_.RegisterClient(kScheduleSlot, kA);
  registry_.RegisterClient(kScheduleSlot, kB);
  registry_.RegisterClient(kScheduleSlot, kC);
  GiveUp(kScheduleSlot, kB);
  registry_.RegisterClient(7, kD);  // given up in another schedule: not lost here
  GiveUp(7, kD);

  // The task manager holds the report as a plain function of schedule and reason.
  const std::function<void(int32_t, CloseReason)> show = [this](int32_t index, CloseReason reason) {
    report_.ShowResult(index, reason);
  };
  const std::vector<std::string> bodies =
      Written([&] { show(kScheduleSlot, CloseReason::kFinished); });

  // Rows 0 and 19 are blank, the header is row 1, the type row 5, the clients row 6, the time
  // summary rows 12 to 17 and the footer row 18; the edge cases below use these indexes. The end
  // time is the moment of the report, while the total runs to the last task's end: 90.5 s, and
  // 90.5 / 60 = 1.508 gives the 1.51 minutes.
  const std::vector<std::string> expected = {
      "",
      Body(2670, kHeader),
      Body(2672, "Schedule ID: 4"),
      Body(2676, "Start Time: 2026-03-02 10:08:32"),
      Body(2683, "End Time:   2026-03-02 10:10:05"),
      Body(2686, "Type: Firmware"),
      Body(2693, "Register clients: 3, lost clients: 1"),
      Body(2696, "Path: firmware\\T1"),
      Body(2699, "File count: 5"),
      Body(2702, "File success count: 4"),
      Body(2705,
           "Client in Position: 2 (All client request is receive. The First file would not "
           "count)"),
      Body(2708, "Task count: 6"),
      Body(2756, "Time summary"),
      Body(2758, "  Total Schedule Time: 90.500/1.51 Seconds/Minutes"),
      Body(2761, "  Total Spending Time: 42.250 seconds"),
      Body(2764, "  Collect Client Time: 12.345 seconds"),
      // The gathering of the later files: 30,845 - 12,345 ms.
      Body(2767, "  Total Waiting Time : 18.500 seconds"),
      // 90,500 - 42,250 - 30,845 ms spent neither sending nor gathering.
      Body(2770, "  IDEL Time          : 17.405 seconds"),
      Body(2773, kFooter),
      "",
  };
  EXPECT_THAT(bodies, ElementsAreArray(expected));
  // The report only reads.
  EXPECT_EQ(registry_.Nodes().size(), 4U);
  EXPECT_EQ(schedule().TaskCounter, 6);
}

// One edge case: a change to the fixture's schedule, the close reason, and the rows (0-based
// index, body) the report must show among `rows` rows in all.
struct EdgeCase {
  const char* name;
  // A plain function pointer takes lambdas without captures, so a case reaches the fixture's state
  // through these three arguments.
  void (*prepare)(Schedule& schedule, ClientRegistry& registry, FakeClock& clock);
  CloseReason reason;
  // 20 with the time summary, 14 without it.
  size_t rows;
  std::vector<std::pair<size_t, std::string>> expected;
};

// GoogleTest finds this overload through the namespace of EdgeCase, so it has to stay beside the
// type. Failure messages then show the case's name and not the raw bytes of the struct.
void PrintTo(const EdgeCase& edge_case, std::ostream* out) {
  *out << edge_case.name;
}

// Adds a parameter to the fixture above, so the cases start from the same schedule as the plain
// tests.
class ShowResultEdgeTest : public ShowResultTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(ShowResultEdgeTest, ShowsTheRowsOfTheCase) {
  // Runs before Report takes its count of the log, so what a case logs by registering clients is
  // not taken for part of the report.
  GetParam().prepare(schedule(), registry_, log_.clock());
  const std::vector<std::string> bodies = Report(kScheduleSlot, GetParam().reason);
  // Stops the test on a wrong count, as the loop below indexes `bodies` without a check of its
  // own.
  ASSERT_EQ(bodies.size(), GetParam().rows);
  for (const auto& [row, body] : GetParam().expected)
    EXPECT_EQ(bodies[row], body) << "row " << row;
}

void NoChange(Schedule&, ClientRegistry&, FakeClock&) {}

// Without the heading and the five figures of the time summary, six rows fewer, the footer moves
// from row 18 to 12 and the closing blank from 19 to 13.
const std::vector<std::pair<size_t, std::string>> kNoSummaryTail = {
    {11, Body(2708, "Task count: 6")}, {12, Body(2773, kFooter)}, {13, ""}};

// The first cases vary the type with the finish reason kept, then the reasons vary with the
// schedule kept. The summary is expected for kFinished and kNoResponse, and left out for the
// administrator's close and for the raw values 1, 3 and -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShowResultEdgeTest,
    ::testing::Values(
        EdgeCase{"TypeZeroIsUnknown",
                 [](Schedule& s, ClientRegistry&, FakeClock&) { s.ImageType = 0; },
                 CloseReason::kFinished,
                 20,
                 {{5, Body(2690, "Type: Unknown")}}},
        EdgeCase{"TypeTwoIsSnapshot",
                 [](Schedule& s, ClientRegistry&, FakeClock&) { s.ImageType = 2; },
                 CloseReason::kFinished,
                 20,
                 {{5, Body(2688, "Type: Snapshot")}}},
        EdgeCase{"AnyOtherTypeIsUnknown",
                 [](Schedule& s, ClientRegistry&, FakeClock&) { s.ImageType = 3; },
                 CloseReason::kFinished,
                 20,
                 {{5, Body(2690, "Type: Unknown")}}},
        EdgeCase{"AllGivenUpAreAllLost",
                 [](Schedule&, ClientRegistry& r, FakeClock&) {
                   // A lambda without captures cannot call the fixture's GiveUp, so it registers
                   // and marks through the registry it is handed.
                   r.RegisterClient(kScheduleSlot, kA);
                   r.RegisterClient(kScheduleSlot, kB);
                   r.MarkClientStatus(kScheduleSlot, kClientGiveUp, 0, "MSR.img", kA);
                   r.MarkClientStatus(kScheduleSlot, kClientGiveUp, 0, "MSR.img", kB);
                 },
                 CloseReason::kFinished,
                 20,
                 {{6, Body(2693, "Register clients: 2, lost clients: 2")}}},
        EdgeCase{"NoResponseShowsTheTimeSummary",
                 NoChange,
                 CloseReason::kNoResponse,
                 20,
                 {{12, Body(2756, "Time summary")},
                  {13, Body(2758, "  Total Schedule Time: 90.500/1.51 Seconds/Minutes")},
                  {18, Body(2773, kFooter)}}},
        EdgeCase{"ReasonOneLeavesOutTheTimeSummary", NoChange, CloseReason{1}, 14, kNoSummaryTail},
        EdgeCase{"ReasonThreeLeavesOutTheTimeSummary", NoChange, CloseReason{3}, 14,
                 kNoSummaryTail},
        EdgeCase{"ClosedByTheAdministratorLeavesOutTheTimeSummary", NoChange,
                 CloseReason::kClosedByAdministrator, 14, kNoSummaryTail},
        EdgeCase{"NegativeReasonLeavesOutTheTimeSummary", NoChange, CloseReason{-1}, 14,
                 kNoSummaryTail},
        // Started at counter 2 s, no task ended, reported at 95.25 s: 93,250 ms, of which
        // 42,250 sending and 30,845 gathering.
        EdgeCase{"NoTaskEndedRunsToTheReport",
                 [](Schedule& s, ClientRegistry&, FakeClock&) { s.EndCounter = 0; },
                 CloseReason::kNoResponse,
                 20,
                 {{13, Body(2758, "  Total Schedule Time: 93.250/1.55 Seconds/Minutes")},
                  {17, Body(2770, "  IDEL Time          : 20.155 seconds")}}}),
    [](const ::testing::TestParamInfo<EdgeCase>& case_info) {
      // This becomes part of the test's name, so a case name has to be unique and made of letters,
      // digits or underscores.
      return std::string(case_info.param.name);
    });

// Tasks that send and gather side by side add up to more than the schedule's 90,500 ms:
// 60,000 sending and 30,845 gathering leave no idle time, never a negative one.
TEST_F(ShowResultTest, IdleTimeOfOverlappingTasksIsZeroInTheLogAndTheRecord) {
  // 90,500 - 60,000 - 30,845 is -345 ms, which has to come out as zero.
  schedule().SendSeconds = 60;
  const std::vector<std::string> bodies = Report(kScheduleSlot, CloseReason::kFinished);
  ASSERT_EQ(bodies.size(), 20U);
  EXPECT_EQ(bodies[17], Body(2770, "  IDEL Time          : 0.000 seconds"));
  const std::vector<std::string> records = log_.Records();
  ASSERT_EQ(records.size(), 1U);
  // The record carries the idle time as a number of its own, so the lower limit has to hold there
  // as well as in the printed row.
  EXPECT_EQ(nlohmann::json::parse(records[0])["time_summary"]["idle_seconds"], 0.0);
}

// Reports the same schedule twice, first with reason 1 and then as finished. Both reports are kept
// in memory, but just the second reaches the record queue.
TEST_F(ShowResultTest, KeepsTheRecentReportsAndQueuesTheTimedOnesAsRecords) {
  image_root_ = "firmware";
  registry_.RegisterClient(kScheduleSlot, kA);
  registry_.RegisterClient(kScheduleSlot, kB);
  GiveUp(kScheduleSlot, kB);
  registry_.RegisterClient(7, kD);  // another schedule's client
  // The first client reported the set's last file: the run is complete for it.
  Schedule& schedule = tables_.schedules[kScheduleSlot];
  // The index matches the one in the client's file report below, which is what makes its outcome
  // "complete". The set has five files, so the last index is 4.
  schedule.LastFileIndex = 4;
  FileInfo last;
  last.FileName = "wes.f03";
  last.FileIndex = 4;
  tables_.client_states.Reported(kA.address, kScheduleSlot, schedule.Generation.load(), last,
                                 log_.clock().Counter());
  // Comes before ChangePace, so that this report is made while the schedule has no pace; the
  // second report then has one.
  report_.ShowResult(kScheduleSlot, CloseReason{1});
  EXPECT_FALSE(report_.Recent().back().pace.has_value()) << "nothing sent, no pace";
  // The pace the adaptive pace found last.
  schedule.ChangePace(schedule.Generation.load(), [](const SchedulePace&) {
    return SchedulePace{5, 1, true};
  });
  report_.ShowResult(kScheduleSlot, CloseReason::kFinished);

  const std::vector<std::string> records = log_.Records();
  ASSERT_EQ(records.size(), 1U) << "a report without its time summary writes no record";
  const nlohmann::json record = nlohmann::json::parse(records[0]);
  EXPECT_EQ(record["schedule"], 4);
  EXPECT_EQ(record["run"], schedule.RunId()) << "the schedule's run id, unique to it";
  EXPECT_EQ(record["reason"], 0);
  EXPECT_EQ(record["start_time"], "2026-03-02T10:08:32");
  EXPECT_EQ(record["end_time"], "2026-03-02T10:10:05");
  EXPECT_EQ(record["type"], "Firmware");
  EXPECT_EQ(record["path"], "T1") << "the set's folder below the image root";
  EXPECT_EQ(record["registered_clients"], 2);
  EXPECT_EQ(record["lost_clients"], 1);
  EXPECT_EQ(record["file_count"], 5);
  EXPECT_EQ(record["file_success_count"], 4);
  EXPECT_EQ(record["clients_in_position"], 2);
  EXPECT_EQ(record["task_count"], 6);
  // The client of slot 7 must be absent, and the array's order counts: kA was registered before
  // kB. The order of the keys within an object does not matter to the comparison.
  EXPECT_EQ(record["clients"], nlohmann::json::parse(R"([
      {"address": "10.0.0.1", "mac": "", "given_up": false, "outcome": "complete",
       "file": "wes.f03", "files_reported": 1, "resend_requests": 0},
      {"address": "10.0.0.2", "mac": "", "given_up": true, "outcome": "given up",
       "file": "", "files_reported": 0, "resend_requests": 0}])"));
  EXPECT_DOUBLE_EQ(record["time_summary"]["schedule_seconds"], 90.5);
  EXPECT_DOUBLE_EQ(record["time_summary"]["sending_seconds"], 42.25);
  EXPECT_DOUBLE_EQ(record["time_summary"]["collect_seconds"], 12.345);
  EXPECT_DOUBLE_EQ(record["time_summary"]["waiting_seconds"], 18.5);
  // Idle time is the result of subtractions on floating-point values, so it gets a tolerance where
  // the others are compared closely.
  EXPECT_NEAR(record["time_summary"]["idle_seconds"], 17.405, 1e-9);
  EXPECT_EQ(record["pace"], nlohmann::json::parse(R"({"datagrams":5,"ms":1,"adaptive":true})"));

  // The newest report is last. Its kept form must turn into the same JSON as the queued record.
  std::vector<ResultRecord> recent = report_.Recent();
  ASSERT_EQ(recent.size(), 2U);
  EXPECT_EQ(ToJson(recent[1]), record);
  EXPECT_EQ(recent[0].reason, 1);
  EXPECT_FALSE(recent[0].times.has_value());

  // Twelve more make fourteen in all. The front can have reason 3 only once both earlier reports
  // have been pushed out, so this check needs kRecentReports to be at most 12.
  for (int i = 0; i < 12; ++i)
    report_.ShowResult(kScheduleSlot, CloseReason{3});
  recent = report_.Recent();
  ASSERT_EQ(recent.size(), ResultReport::kRecentReports);
  EXPECT_EQ(recent.front().reason, 3) << "the oldest reports make room";
}

// A schedule the administrator closed (velmoran ctl close) has no time summary, as one closed
// for a changed file, but its record is written all the same: reason 4, the clients and files.
TEST_F(ShowResultTest, AnAdministratorsCloseWritesARecordWithoutATimeSummary) {
  image_root_ = "firmware";
  registry_.RegisterClient(kScheduleSlot, kA);
  report_.ShowResult(kScheduleSlot, CloseReason::kClosedByAdministrator);

  const std::vector<std::string> records = log_.Records();
  ASSERT_EQ(records.size(), 1U);
  const nlohmann::json record = nlohmann::json::parse(records[0]);
  EXPECT_EQ(record["reason"], 4);
  EXPECT_EQ(record["schedule"], 4);
  EXPECT_EQ(record["registered_clients"], 1);
  EXPECT_EQ(record["file_success_count"], 4);
  // The key is expected to be missing altogether, not present with a null value.
  EXPECT_FALSE(record.contains("time_summary"));
  EXPECT_FALSE(record.contains("changed_file"));
  ASSERT_EQ(record["clients"].size(), 1U);
  EXPECT_EQ(record["clients"][0]["address"], "10.0.0.1");
  EXPECT_EQ(record["clients"][0]["given_up"], false);
  EXPECT_EQ(report_.ReportsByReason().closed, 1U);
  EXPECT_EQ(report_.ReportsByReason().file_changed, 0U);
}

// The two indexes lie just below the first slot and just past the last. Not even the blank opening
// row may be logged.
TEST_F(ShowResultTest, LogsNothingForASlotOutsideTheScheduleTable) {
  EXPECT_THAT(Report(-1, CloseReason::kFinished), ::testing::IsEmpty());
  EXPECT_THAT(Report(kScheduleCount, CloseReason::kFinished), ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmoran
