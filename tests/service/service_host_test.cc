#include "service/service_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fake_clock.h"
#include "platform/fake_service_control.h"
#include "platform/text.h"
#include "support/file_text.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace velmoran {
namespace {

using testing::EchoedLine;
using testing::ReadFileText;
using testing::RecordingSink;
using testing::SplitCrLfLines;
using testing::TempDir;

ServiceHost::EnvironmentLookup AppPathIs(std::optional<std::string> app_path) {
  return [app_path](const std::string& name) -> std::optional<std::string> {
    return name == "APP_PATH" ? app_path : std::nullopt;
  };
}

constexpr ServiceStatus kStartPending{0x30, kServiceStartPending, 0, 0, 0, 1, 3000};
constexpr ServiceStatus kRunning{0x30, kServiceRunning, 0x85, 0, 0, 0, 0};
constexpr ServiceStatus kStopped{0x30, kServiceStopped, 0x85, 0, 0, 0, 0};

// Advances the fake clock in steps until `done` holds; bounded in real time.
template <typename Done>
bool AdvanceUntil(FakeClock& clock, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    clock.Advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string Column(const std::string& tag_and_number) {
  std::string column = tag_and_number;
  column.resize(std::max<size_t>(30, column.size()), ' ');
  return column + " ";
}

// Sends a Progress report to the service on `port` and returns the reply ("" when none came
// within two seconds).
std::string ReportProgress(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const char request[128] = {static_cast<char>(0xDD)};
    if (send(fd, request, sizeof(request), 0) == sizeof(request)) {
      char buffer[16];
      for (ssize_t got; (got = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        reply.append(buffer, got);
    }
  }
  close(fd);
  return reply;
}

TEST(ServiceHost, ReportsStartPendingThenRunningAndStopsOnTheStopControl) {
  FakeServiceControl control;
  FakeClock clock;
  ServiceHost host(control, clock, "XMulticast", AppPathIs(std::nullopt));
  host.ServiceMain();
  EXPECT_EQ(control.reports(), (std::vector<ServiceStatus>{kStartPending, kRunning}));
  EXPECT_EQ(host.ServiceCtrlHandler(kControlStop), 0U);
  EXPECT_EQ(control.reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopped}));
}

TEST(ServiceHost, ShutdownReportsStopPendingBeforeStopped) {
  FakeServiceControl control;
  FakeClock clock;
  ServiceHost host(control, clock, "XMulticast", AppPathIs(std::nullopt));
  host.ServiceMain();
  host.ServiceCtrlHandler(kControlShutdown);
  const ServiceStatus stop_pending{0x30, kServiceStopPending, 0x85, 0, 0, 2, 3000};
  EXPECT_EQ(control.reports(),
            (std::vector<ServiceStatus>{kStartPending, kRunning, stop_pending, kStopped}));
}

TEST(ServiceHost, OtherControlsReportNothing) {
  FakeServiceControl control;
  FakeClock clock;
  ServiceHost host(control, clock, "XMulticast", AppPathIs(std::nullopt));
  host.ServiceMain();
  EXPECT_EQ(host.ServiceCtrlHandler(4), 0U);     // interrogate
  EXPECT_EQ(host.ServiceCtrlHandler(0x0E), 0U);  // session change
  EXPECT_EQ(control.reports().size(), 2U);
}

TEST(ServiceHost, FailedRunningReportStartsNothing) {
  FakeServiceControl control;
  control.fail_reports = true;
  FakeClock clock;
  TempDir app;
  ServiceHost host(control, clock, "XMulticast", AppPathIs(app.path().string()));
  host.ServiceMain();
  EXPECT_EQ(host.service(), nullptr);
}

// Logging is off then, so the echo is the one place that can say why the service does nothing.
TEST(ServiceHost, WithoutUsableAppPathTheServiceIdlesAndSaysWhy) {
  struct Case {
    std::optional<std::string> app_path;
    std::string reason;
  };
  for (const auto& [app_path, reason] : std::vector<Case>{
           {std::nullopt, "APP_PATH is not set"},
           {"", "APP_PATH is not set"},
           {"/" + std::string(259, 'a'), "APP_PATH is longer than 259 characters"},
       }) {
    SCOPED_TRACE(reason);
    FakeServiceControl control;
    FakeClock clock;
    RecordingSink echo;
    ServiceHost host(control, clock, "XMulticast", AppPathIs(app_path), {}, &echo);
    host.ServiceMain();
    EXPECT_EQ(host.service(), nullptr);
    EXPECT_EQ(host.AppPath(), "");
    EXPECT_EQ(control.reports(), (std::vector<ServiceStatus>{kStartPending, kRunning}));
    const std::vector<EchoedLine> expected = {
        {"The service idles: " + reason + ", so there is no log, no settings and no listener.",
         LogPriority::kError}};
    EXPECT_EQ(echo.lines, expected);
  }
}

// A whole start in-process: the log's banner, settings and ready lines in order, a request
// answered, and every queued line written at the stop, to the file and to the echo alike.
TEST(ServiceHost, StartsLogsListensAndFlushesAtStop) {
  // A soft descriptor limit below the hard one, which the start-up raises and logs.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 512U);
  limit.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  TempDir app;
  std::filesystem::create_directories(app.path() / "logs");
  FakeServiceControl control;
  FakeClock clock(
      LocalTime{.year = 2026, .month = 3, .day = 2, .hour = 10, .minute = 8, .second = 30});
  RecordingSink echo;
  ServiceHost host(control, clock, "XMulticast", AppPathIs(app.path().string()),
                   ServiceOptions{.listen_port = 0, .udp = nullptr, .status_port = 0}, &echo);
  host.ServiceMain();
  ASSERT_NE(host.service(), nullptr);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return host.service()->listening_port() != 0; }));
  // "Ready" comes about a second after the start-up lines.
  EXPECT_GE(clock.ElapsedMs(), Service::kReadyDelayMs);

  // The start-up sequence made every slot's objects and reset the tables.
  Tables& tables = host.service()->tables();
  for (int slot = 0; slot < kTaskCount; ++slot) {
    EXPECT_NE(tables.TaskStartEvent[slot], nullptr);
    EXPECT_NE(tables.tasks[slot].AdmitEvent, nullptr);
    EXPECT_NE(tables.SendingSemaphore[slot], nullptr);
    EXPECT_NE(tables.MergeSemaphore[slot], nullptr);
    EXPECT_NE(tables.ReloadSemaphore[slot], nullptr);
    EXPECT_EQ(tables.tasks[slot].State, kTaskFree);
  }
  EXPECT_EQ(tables.schedules[kOldSchedule].FileCount, -1);

  // A request goes the whole way: accepted, held until readable, queued and answered.
  EXPECT_EQ(ReportProgress(host.service()->listening_port()), "\x12");

  host.ServiceCtrlHandler(kControlStop);
  EXPECT_EQ(control.reports().back(), kStopped);

  std::vector<std::string> lines =
      SplitCrLfLines(ReadFileText(app.path() / "logs" / "Velmoran.log"));
  std::vector<std::string> echoed;
  for (const EchoedLine& line : echo.lines)
    echoed.push_back(line.text);
  EXPECT_EQ(echoed, lines);
  // The ServiceMain line follows the banner and races the start-up lines; check it and set it
  // aside.
  const auto service_main = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("ServiceMain(168)") != std::string::npos;
  });
  ASSERT_NE(service_main, lines.end());
  EXPECT_GT(service_main - lines.begin(), 2);
  EXPECT_EQ(service_main->substr(26),
            Column("ServiceMain(168)") + "Service initialization completed.");
  lines.erase(service_main);

  // Each task thread says it is ready; those lines interleave with the start-up lines.
  const auto ready = std::remove_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("TaskThread(1947)") != std::string::npos &&
           line.find("is ready to go.") != std::string::npos;
  });
  EXPECT_EQ(lines.end() - ready, kTaskCount);
  lines.erase(ready, lines.end());
  ASSERT_EQ(lines.size(), 25U);
  EXPECT_EQ(lines[0], "");
  // The fake clock's time; how far it ran depends on how fast the start-up went in real time.
  const std::regex kTimeStamp(R"(\[2026-03-02 10:0[89]:\d\d\.\d{3}\] )");
  std::vector<std::string> bodies;
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_GE(lines[i].size(), 26U) << lines[i];
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 26), kTimeStamp)) << lines[i];
    bodies.push_back(lines[i].substr(26));
  }
  EXPECT_EQ(bodies[0], Column("MainThread(634)") + "[.Version] " + WideToUtf8(getSelfVersion()));
  EXPECT_EQ(bodies[1].rfind(Column("MainThread(638)") + "[.Build]", 0), 0U) << bodies[1];
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_GT(limit.rlim_cur, 512U);
  // The settings follow the banner; the descriptor limit follows the start-up lines.
  EXPECT_EQ(bodies[2], Column("readXMLConfig(1028)") + "[Setting]Max Transfer Task 2");
  EXPECT_EQ(bodies[19], Column("readXMLConfig(1062)") +
                            "[************--              Load config done                       "
                            "--***************]");
  EXPECT_EQ(bodies[20],
            Column("InitialEnvironment(620)") +
                "[************--              Initialization done                       "
                "--***************]");
  EXPECT_EQ(bodies[21], Column("MainThread(640)") + "Descriptor limit raised from 512 to " +
                            std::to_string(limit.rlim_cur) + " (hard limit " +
                            (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited")
                                                             : std::to_string(limit.rlim_max)) +
                            ")");
  // The control socket of velmoran ctl, below the installation folder outside systemd.
  EXPECT_EQ(bodies[22], Column("Control(907)") + "Control socket " + app.path().string() +
                            "/run/control.sock listens (velmoran ctl)");
  EXPECT_EQ(bodies[23], Column("MainThread(667)") + "==> Ready to accept client. <==");
}

}  // namespace
}  // namespace velmoran
