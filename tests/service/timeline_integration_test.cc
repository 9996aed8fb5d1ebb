// The timeline of a multi-file schedule with a resend round, as the status report gives it while
// the schedule runs and after it has finished.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/wire_protocol.h"
#include "service/in_process_service.h"

namespace velmoran {
namespace {

using nlohmann::json;
using testing::AdvanceUntil;
using testing::GroupReply;
using testing::ImageFile;
using testing::kClients;
using testing::kFiles;
using testing::ResendBytes;

class TimelineIntegrationTest : public testing::InProcessService {
 protected:
  json Snapshot() { return host_.service()->status_report().Snapshot(); }
};

// The kinds of `spans` of round `round`, in order.
std::vector<std::string> Kinds(const json& spans, int round) {
  std::vector<std::string> kinds;
  for (const json& span : spans) {
    if (span["round"] == round)
      kinds.push_back(span["kind"]);
  }
  return kinds;
}

TEST_F(TimelineIntegrationTest, ShowsEachFilesTasksTheResendRoundAndTheJoinsWhileRunningAndAfter) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  json running;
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
    // A client asks for a block of the first file again: a resend round on its row.
    ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return NoTaskBeforeCooldown(); }));
    ASSERT_EQ(Send(kClients[1], ResendBytes(path, {1})), GroupReply());
    // Seen while the schedule runs, once the round cools down.
    ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
      running = Snapshot()["schedules"][0];
      const json& spans = running["timeline"]["rows"][0]["spans"];
      return !spans.empty() && spans.back()["kind"] == "cooldown" && spans.back()["round"] == 1;
    })) << running.dump(1);
  }
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Time summary"); })) << LogText();
  const json status = Snapshot();
  host_.ServiceCtrlHandler(kControlStop);

  ASSERT_TRUE(running.contains("timeline")) << running.dump(1);
  const json& live = running["timeline"];
  EXPECT_FALSE(live["finished"].get<bool>());
  EXPECT_EQ(live["rows"][0]["resend_rounds"], 1);
  EXPECT_EQ(Kinds(live["rows"][0]["spans"], 1),
            (std::vector<std::string>{"gathering", "admission_wait", "pass", "cooldown"}));

  ASSERT_EQ(status["recent_timelines"].size(), 1U) << status.dump(1);
  const json& timeline = status["recent_timelines"][0];
  EXPECT_TRUE(timeline["finished"].get<bool>());
  EXPECT_EQ(timeline["key"], live["key"]);
  EXPECT_EQ(timeline["svg"], "/timeline/" + timeline["key"].get<std::string>() + ".svg");
  EXPECT_EQ(timeline["set_path"], "firmware/T1");
  EXPECT_FALSE(timeline["capped"].get<bool>());
  ASSERT_EQ(timeline["rows"].size(), kFiles.size()) << timeline.dump(1);
  int64_t previous_pass_end = 0;
  for (size_t f = 0; f < kFiles.size(); ++f) {
    const json& row = timeline["rows"][f];
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["name"], kFiles[f].name);
    EXPECT_EQ(Kinds(row["spans"], 0),
              (std::vector<std::string>{"gathering", "admission_wait", "pass", "cooldown"}));
    EXPECT_EQ(row["resend_rounds"], f == 0 ? 1 : 0);
    for (const json& span : row["spans"]) {
      ASSERT_TRUE(span["end_ms"].is_number()) << "every task has ended";
      EXPECT_LE(span["start_ms"], span["end_ms"]);
      EXPECT_LE(span["end_ms"], timeline["now_ms"]);
    }
    // Each file's New transfer comes after the one before it.
    const json& pass = row["spans"][2];
    EXPECT_GE(pass["start_ms"].get<int64_t>(), previous_pass_end);
    previous_pass_end = pass["end_ms"];
  }
  // Row 0's resend round follows its New task's pass.
  EXPECT_GT(timeline["rows"][0]["spans"][4]["start_ms"], timeline["rows"][0]["spans"][2]["end_ms"]);
  ASSERT_EQ(timeline["joins"].size(), kClients.size());
  for (size_t n = 0; n < kClients.size(); ++n) {
    EXPECT_EQ(timeline["joins"][n]["count"], n + 1);
    EXPECT_EQ(timeline["joins"][n]["address"], DottedQuad(kClients[n]));
  }

  // Served by its key once finished; the slot itself runs no schedule any more.
  const StatusReport& report = host_.service()->status_report();
  const std::optional<std::string> svg = report.TimelineDrawing(timeline["key"].get<std::string>());
  ASSERT_TRUE(svg.has_value());
  EXPECT_NE(svg->find("data-round=\"1\""), std::string::npos);
  EXPECT_NE(svg->find(">3  wes.f02<"), std::string::npos);
  EXPECT_FALSE(report.TimelineDrawing("0").has_value());
}

}  // namespace
}  // namespace velmoran
