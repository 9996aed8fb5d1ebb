// velmoran ctl against a real in-process service, through its control socket: the close of a
// schedule that still gathers, the drain, and the protocol's refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "control/control_client.h"
#include "platform/unix_socket.h"
#include "platform/wire_protocol.h"
#include "service/in_process_service.h"
#include "support/file_text.h"

namespace velmoran {
namespace {

using testing::AdvanceUntil;
using testing::Client;
using testing::CountOf;
using testing::GroupReply;

struct CtlOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

class ControlIntegrationTest : public testing::InProcessService {
 protected:
  std::string SocketPath() const { return (app_.path() / "run" / "control.sock").string(); }

  // Starts velmoran ctl WORDS... on its own thread.
  std::future<CtlOutcome> StartCtl(std::vector<std::string> words) {
    words.insert(words.begin(), {"--socket", SocketPath()});
    return std::async(std::launch::async, [words] {
      std::ostringstream out;
      std::ostringstream err;
      const int status = RunControlCommand(words, "", out, err);
      return CtlOutcome{status, out.str(), err.str()};
    });
  }

  // Waits for `ctl` while the fake clock advances.
  CtlOutcome Finish(std::future<CtlOutcome>& ctl) {
    AdvanceUntil(
        clock_, budget_,
        [&] { return ctl.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; },
        10);
    return ctl.get();
  }

  CtlOutcome Ctl(std::vector<std::string> words) {
    std::future<CtlOutcome> ctl = StartCtl(std::move(words));
    return Finish(ctl);
  }

  // Sends `bytes` as they are and reads the answer to the end, the clock advancing meanwhile.
  std::string Raw(const std::string& bytes) {
    Result<LocalConnection> connection = LocalConnection::Connect(SocketPath());
    if (!connection.ok())
      return "connect failed";
    std::future<std::string> answer = std::async(std::launch::async, [&] {
      if (!connection->Send(bytes, 2000).ok())
        return std::string("send failed");
      std::string text;
      std::array<char, 512> buffer{};
      while (connection->WaitReadable(5000)) {
        const Result<size_t> got = connection->Receive(buffer);
        if (!got.ok() || got.value() == 0)
          break;
        text.append(buffer.data(), got.value());
      }
      return text;
    });
    AdvanceUntil(
        clock_, budget_,
        [&] { return answer.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; },
        10);
    return answer.get();
  }

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> records;
    std::istringstream lines(
        testing::ReadFileText(app_.path() / "logs" / "Velmoran.results.jsonl"));
    for (std::string line; std::getline(lines, line);)
      records.push_back(nlohmann::json::parse(line));
    return records;
  }
};

TEST_F(ControlIntegrationTest, TheSocketListensBelowTheInstallationFolderForTheServicesAccount) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  struct stat info {};
  ASSERT_EQ(lstat(SocketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0660U);
  ASSERT_EQ(stat((app_.path() / "run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750U);

  const CtlOutcome status = Ctl({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.err;
  const nlohmann::json summary = nlohmann::json::parse(status.out);
  EXPECT_EQ(summary["draining"], false);
  EXPECT_TRUE(summary["schedules"].empty());

  host_.ServiceCtrlHandler(kControlStop);
  EXPECT_NE(lstat(SocketPath().c_str(), &info), 0) << "the stop removes the socket";
}

// A schedule whose first task still gathers: the close hands the task over to Single, which
// sends the file to its clients, writes the report and its record (reason 4), and a client that
// asks for the set again opens a new schedule at once.
TEST_F(ControlIntegrationTest, CloseOfAGatheringScheduleReportsAndTheNextRequestOpensANewOne) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  const std::string msr = "firmware/T1/MSR.img";
  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, msr), GroupReply());
  ASSERT_EQ(Ask(Client(1), kRequestNew, 0, msr), GroupReply());
  Schedule& schedule = host_.service()->tables().schedules[0];
  ASSERT_EQ(schedule.InUse.load(), 1);

  const CtlOutcome closed = Ctl({"close", "0"});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_NE(closed.out.find("closed schedule 0 (firmware/T1); its clients' next requests open a "
                            "new schedule\n"),
            std::string::npos)
      << closed.out;
  EXPECT_NE(closed.out.find("result report: reason 4 (closed by the administrator), 2 clients "
                            "registered, 0 lost, 0 of 4 files a success, 1 task\n"),
            std::string::npos)
      << closed.out;
  EXPECT_EQ(schedule.InUse.load(), 0);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return Records().size() == 1; }));
  EXPECT_EQ(Records()[0]["reason"], 4);
  EXPECT_FALSE(Records()[0].contains("time_summary"));

  // The task goes on in Single and sends its file to both.
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent(msr, testing::kFiles[0].size); }));
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, "goes on in Schedule 10 (Single)."), 1U) << log;
  EXPECT_EQ(CountOf(log, "Schedule 0 closes: the administrator closed it."), 1U) << log;
  EXPECT_EQ(CountOf(log, "Time summary"), 0U);

  // No member of a schedule any more: a client that starts its update again opens a new
  // schedule at once, instead of being served (or given up) in the closed one.
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return NoTaskBeforeCooldown(); }));
  ASSERT_EQ(Ask(Client(1), kRequestNew, 0, msr), GroupReply());
  EXPECT_EQ(schedule.InUse.load(), 1);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_,
                           [&] { return CountOf(LogText(), "=== New Schedule start") == 2; }));
  host_.ServiceCtrlHandler(kControlStop);
}

// While the service drains, a request that would open a schedule is refused as by a full
// table (0xD2, the client asks again); the drain answers once the running schedule has ended.
TEST_F(ControlIntegrationTest, DrainRefusesNewSchedulesAndAnswersOnceTheRunningOneEnds) {
  const std::string snapshot = "snapshot/S1/base.sfs";
  WriteImage(snapshot, 4000);
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, "firmware/T1/MSR.img"), GroupReply());

  std::future<CtlOutcome> drain = StartCtl({"drain"});
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return host_.service()->tables().draining.load() && LogHas("velmoran ctl by uid");
  }));
  EXPECT_EQ(Ask(Client(1), kRequestNew, 0, snapshot), std::vector<uint8_t>{kReplyUnknownType});
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return LogHas(
        "[Reject]The service drains: no new schedule opens; request of client "
        "127.0.0.3 for snapshot/S1/base.sfs not taken.");
  }));
  EXPECT_EQ(host_.service()->tables().schedules[1].InUse.load(), 0);
  // A client of the running schedule is still served in it.
  EXPECT_EQ(Ask(Client(2), kRequestNew, 0, "firmware/T1/MSR.img"), GroupReply());
  EXPECT_EQ(drain.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  const CtlOutcome closed = Ctl({"close", "0"});
  EXPECT_EQ(closed.status, 0) << closed.err;
  const CtlOutcome drained = Finish(drain);
  EXPECT_EQ(drained.status, 0) << drained.err;
  // A line whenever what runs changes (the second client may join before the drain looks
  // again), then the last one.
  EXPECT_EQ(drained.out.rfind("draining: no new schedule opens from now on\n"
                              "waiting for schedule 0 (firmware/T1, 1 client)\n",
                              0),
            0U)
      << drained.out;
  EXPECT_TRUE(
      drained.out.ends_with("\ndrained: no schedule runs; new schedules stay refused "
                            "until velmoran ctl undrain or a restart\n"))
      << drained.out;

  const CtlOutcome status = Ctl({"status"});
  EXPECT_NE(status.out.find(": draining since 2026-03-02 10:08:"), std::string::npos) << status.out;
  const CtlOutcome undrain = Ctl({"undrain"});
  EXPECT_EQ(undrain.status, 0);
  EXPECT_EQ(undrain.out, "drain off: new schedules open again\n");
  EXPECT_EQ(Ask(Client(1), kRequestNew, 0, snapshot), GroupReply());
  host_.ServiceCtrlHandler(kControlStop);
}

TEST_F(ControlIntegrationTest, RequestsThatAreNoCommandsAreAnsweredWithTheReason) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Raw("bogus\n"),
            "error unknown command \"bogus\" (one of: status, close, release, drain, undrain)\n");
  EXPECT_EQ(Raw("close 4\r\n"), "error no such schedule: schedule 4 is not in use\n");
  EXPECT_EQ(Raw("status"), "error no request line came within 2 seconds\n")
      << "a request without its line end";
  EXPECT_EQ(Raw(std::string(300, 's')), "error the request is longer than 255 bytes\n");
  EXPECT_EQ(Raw("undrain\nstatus\n"), "ok not draining: nothing changed\n")
      << "one command per connection";
  // Nothing of it changed anything, and none of it is logged.
  EXPECT_EQ(CountOf(LogText(), "velmoran ctl by"), 0U);
  host_.ServiceCtrlHandler(kControlStop);
}

// Commands run on threads of their own, at most eight at once: a ninth is told so and closed,
// and once the others are gone commands are served again.
TEST_F(ControlIntegrationTest, ANinthCommandAtOnceIsToldThatTheServiceIsBusy) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  // Eight peers that send nothing: their commands wait for their request lines, on a clock that
  // does not move meanwhile.
  std::vector<LocalConnection> silent;
  for (size_t i = 0; i < ControlServer::kMaxConnections; ++i) {
    Result<LocalConnection> connection = LocalConnection::Connect(SocketPath());
    ASSERT_TRUE(connection.ok());
    silent.push_back(std::move(connection.value()));
  }
  Result<LocalConnection> ninth = LocalConnection::Connect(SocketPath());
  ASSERT_TRUE(ninth.ok());
  std::string answer;
  std::array<char, 256> buffer{};
  while (ninth->WaitReadable(5000)) {
    const Result<size_t> got = ninth->Receive(buffer);
    if (!got.ok() || got.value() == 0)
      break;
    answer.append(buffer.data(), got.value());
  }
  EXPECT_EQ(answer, "error busy: 8 velmoran ctl commands run already; try again\n");

  for (LocalConnection& connection : silent)
    connection.Close();
  CtlOutcome status;
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    status = Ctl({"status"});
    return status.status == 0;
  })) << status.err;
  host_.ServiceCtrlHandler(kControlStop);
}

}  // namespace
}  // namespace velmoran
