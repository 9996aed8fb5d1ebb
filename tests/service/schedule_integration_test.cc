// A whole update of a multi-file image set through a real in-process service: three clients
// ask for each file in turn, report it complete, and the schedule closes with its report.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fake_clock.h"
#include "platform/fake_service_control.h"
#include "platform/recording_udp_sender.h"
#include "platform/socket.h"
#include "request/wire_format.h"
#include "service/service_host.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "transfer/datagram.h"
#include "transfer/file_tag.h"

namespace velmoran {
namespace {

using testing::ReadFileText;
using testing::TempDir;

constexpr char kGroupText[] = "239.192.65.84";
constexpr uint32_t kGroupAddress = 0xEFC04154;  // 239.192.65.84
constexpr uint16_t kDataPort = 10081;
constexpr std::array<uint32_t, 3> kClients = {0x7F000002, 0x7F000003, 0x7F000004};

struct ImageFile {
  std::string name;
  size_t size = 0;
};
const std::vector<ImageFile> kFiles = {
    {"MSR.img", 3000}, {"wes.fsa", 5000}, {"wes.f01", 4096}, {"wes.f02", 2500}};

// The settings file, with the no-response limit of a schedule in minutes.
std::string SettingsText(int no_response_minutes) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<Velmoran>\n"
         "  <Parallel_Transfer>2</Parallel_Transfer>\n"
         "  <Stop_FirmwareUpdate_In_No_Response>" +
         std::to_string(no_response_minutes) +
         "</Stop_FirmwareUpdate_In_No_Response>\n"
         "  <Data_Block>1024</Data_Block>\n"
         "  <Broadcast_Delay>0</Broadcast_Delay>\n"
         "  <CompleteSend>1</CompleteSend>\n"
         "  <ResendSend>1</ResendSend>\n"
         "  <InitialFile>\n"
         "    <Delay_Increase>1</Delay_Increase>\n"
         "    <Delay_BASE>3</Delay_BASE>\n"
         "    <MaximumWait>10</MaximumWait>\n"
         "  </InitialFile>\n"
         "  <ReSending>\n"
         "    <LastWait>30</LastWait>\n"
         "  </ReSending>\n"
         "  <NextFile>\n"
         "    <Delay>2</Delay>\n"
         "  </NextFile>\n"
         "</Velmoran>\n";
}

// Real time every wait of the whole test shares. A minute of the service's time is 6000 task
// manager passes, each at least a millisecond of real time, so a slow or busy machine (a
// sanitizer build on two cores) needs room beyond the few seconds a test takes here.
class Budget {
 public:
  bool Spent() const { return std::chrono::steady_clock::now() > deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
};

// Advances the fake clock 100 ms at a time until `done` holds or the budget is spent.
bool AdvanceUntil(FakeClock& clock, const Budget& budget, const std::function<bool()>& done) {
  while (!done()) {
    if (budget.Spent())
      return false;
    clock.Advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<uint8_t> RequestBytes(uint8_t type, uint8_t stage, std::string_view path) {
  std::vector<uint8_t> bytes(kRequestHeaderBytes, 0);
  bytes[0] = type;
  bytes[1] = stage;
  bytes[kRequestProtocolOffset] = 1;
  std::copy(path.begin(), path.end(), bytes.begin() + kRequestPathOffset);
  return bytes;
}

// Sends `request` from `client` to the service on `port` and reads the reply until the server
// closes or two seconds pass.
std::vector<uint8_t> Exchange(uint16_t port, uint32_t client, const std::vector<uint8_t>& request) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(client);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> reply;
  if (!socket.valid() ||
      bind(socket.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
    return reply;
  if (send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return reply;
  shutdown(socket.fd(), SHUT_WR);
  const timeval timeout{2, 0};
  setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::array<uint8_t, 64> chunk{};
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t got = recv(socket.fd(), chunk.data(), chunk.size(), 0);
    if (got <= 0)
      break;
    reply.insert(reply.end(), chunk.begin(), chunk.begin() + got);
  }
  return reply;
}

std::vector<uint8_t> GroupReply() {
  std::vector<uint8_t> reply(kGroupReplyBytes, 0);
  reply[0] = kReplyGroup;
  std::copy_n(kGroupText, sizeof(kGroupText) - 1, reply.begin() + 1);
  return reply;
}

ServiceHost::EnvironmentLookup AppPathIs(std::string app_path) {
  return [app_path](const std::string& name) -> std::optional<std::string> {
    return name == "APP_PATH" ? std::optional<std::string>(app_path) : std::nullopt;
  };
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

class ScheduleIntegrationTest : public ::testing::Test {
 protected:
  ScheduleIntegrationTest() {
    std::filesystem::create_directories(app_.path() / "logs");
    WriteSettings(10);
    for (const ImageFile& file : kFiles)
      WriteImage("firmware/T1/" + file.name, file.size);
  }

  void WriteSettings(int no_response_minutes) {
    app_.WriteFile("vlm/server/quellon/Velmoran.xml", SettingsText(no_response_minutes));
  }

  void WriteImage(const std::string& path, size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>((i * 7 + size) % 253);
    app_.WriteFile(path, content);
  }

  // Starts the service and waits until it listens.
  void StartService() {
    host_.ServiceMain();
    ASSERT_NE(host_.service(), nullptr);
    ASSERT_TRUE(
        AdvanceUntil(clock_, budget_, [&] { return host_.service()->listening_port() != 0; }));
  }

  // Every block of `path` went out exactly once, indexes 0..n-1, the payloads adding up to it.
  void ExpectSentOnce(const std::string& path, size_t size) const {
    SCOPED_TRACE(path);
    const std::map<uint32_t, std::vector<uint32_t>> blocks = BlocksSent(path);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.rbegin()->first + 1, blocks.size());
    size_t bytes = 0;
    for (const auto& [index, lengths] : blocks) {
      EXPECT_EQ(lengths.size(), 1U) << "block " << index;
      bytes += lengths.front();
    }
    EXPECT_EQ(bytes, size);
  }

  bool LogHas(const std::string& part) const { return LogText().find(part) != std::string::npos; }

  std::string LogText() const { return ReadFileText(app_.path() / "logs" / "Velmoran.log"); }

  // Sends the request on its own thread while the clock advances, so that the service's waits
  // on the fake clock end.
  std::vector<uint8_t> Ask(uint32_t client, uint8_t type, uint8_t stage, const std::string& path) {
    const uint16_t port = host_.service()->listening_port();
    std::future<std::vector<uint8_t>> reply = std::async(std::launch::async, [=] {
      return Exchange(port, client, RequestBytes(type, stage, path));
    });
    AdvanceUntil(clock_, budget_, [&] {
      return reply.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    });
    return reply.get();
  }

  // The payload bytes per block index of the data datagrams sent to the group for `path`.
  std::map<uint32_t, std::vector<uint32_t>> BlocksSent(const std::string& path) const {
    const std::string tag = FileTag(path);
    std::map<uint32_t, std::vector<uint32_t>> blocks;
    for (const RecordingUdpSender::Datagram& datagram : udp_.datagrams()) {
      const std::span<const uint8_t> bytes(datagram.bytes);
      if (bytes.size() < kHeaderSize || bytes[0] != kDatagramData ||
          std::string(reinterpret_cast<const char*>(bytes.data() + kFileTagOffset),
                      kFileTagDigits) != tag)
        continue;
      EXPECT_EQ(datagram.destination, (Ipv4Endpoint{kGroupAddress, kDataPort}));
      blocks[ReadU32(bytes, kBlockIndexOffset)].push_back(ReadU16(bytes, kLengthOffset));
    }
    return blocks;
  }

  TempDir app_;
  Budget budget_;
  FakeClock clock_{
      LocalTime{.year = 2026, .month = 3, .day = 2, .hour = 10, .minute = 8, .second = 30}};
  RecordingUdpSender udp_{clock_};
  FakeServiceControl control_;
  ServiceHost host_{control_, clock_, "Velmoran", AppPathIs(app_.path().string()),
                    ServiceOptions{.listen_port = 0, .udp = &udp_}};
};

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

    // All blocks out: their payload adds up to the file.
    const auto all_sent = [&] {
      size_t bytes = 0;
      for (const auto& [index, lengths] : BlocksSent(path))
        bytes += lengths.front();
      return bytes >= file.size;
    };
    ASSERT_TRUE(AdvanceUntil(clock_, budget_, all_sent));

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

TEST_F(ScheduleIntegrationTest, ASilentScheduleIsClosedByItsNoResponseCountdown) {
  WriteSettings(1);
  const std::string path = "firmware/T1/" + kFiles.front().name;
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(kClients[0], kRequestNew, 0, path), GroupReply());
  ASSERT_EQ(host_.service()->registry().FindRegisteredSchedule(kClients[0]), 0);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Schedule ID: 0"); })) << LogText();
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Time summary"); })) << LogText();
  const std::string log = LogText();

  ExpectSentOnce(path, kFiles.front().size);
  EXPECT_EQ(log.find("Transfer last file is done"), std::string::npos) << log;
  EXPECT_EQ(log.find("has success send to all clients"), std::string::npos) << log;
  EXPECT_EQ(host_.service()->tables().schedules[0].InUse.load(), 0);
  EXPECT_EQ(host_.service()->registry().FindRegisteredSchedule(kClients[0]), -1);
  host_.ServiceCtrlHandler(kControlStop);
  EXPECT_EQ(udp_.open_sockets(), 0);
}

}  // namespace
}  // namespace velmoran
