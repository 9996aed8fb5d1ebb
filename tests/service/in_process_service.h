#pragma once

// A real service in process for integration tests: on a fake clock, with the recording UDP
// sender, in an installation folder of its own, and clients that speak the wire format to it
// over loopback TCP.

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
#include <span>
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
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "transfer/datagram.h"
#include "transfer/file_tag.h"

namespace velmoran::testing {

inline constexpr char kGroupText[] = "239.192.65.84";
inline constexpr uint32_t kGroupAddress = 0xEFC04154;  // 239.192.65.84
inline constexpr uint16_t kDataPort = 10081;
inline constexpr std::array<uint32_t, 3> kClients = {0x7F000002, 0x7F000003, 0x7F000004};

// The n-th test client's loopback address, from 127.0.0.2 on.
constexpr uint32_t Client(int n) {
  return 0x7F000002 + static_cast<uint32_t>(n);
}

struct ImageFile {
  std::string name;
  size_t size = 0;
};
inline const std::vector<ImageFile> kFiles = {
    {"MSR.img", 3000}, {"wes.fsa", 5000}, {"wes.f01", 4096}, {"wes.f02", 2500}};

// The settings a test runs with: short gatherings and cooldowns, no pacing.
struct TestSettings {
  int parallel_transfer = 2;
  int no_response_minutes = 10;
  int broadcast_delay = 0;  // milliseconds after every delay_in_time data datagrams
  int delay_in_time = 1;
  bool pace_adaptive = false;  // //Pace/Adaptive
  int abandon_tolerance = 5;
  int initial_delay_base = 3;
  int resend_delay = 1;  // seconds a Resend task gathers
  int resend_retry = 8;
  int last_wait = 30;     // tenths of a second of cooldown
  int complete_send = 1;  // passes of a New task
};

inline std::string Element(const std::string& name, int value) {
  return "  <" + name + ">" + std::to_string(value) + "</" + name + ">\n";
}

inline std::string SettingsText(const TestSettings& settings) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Velmoran>\n" +
         Element("Parallel_Transfer", settings.parallel_transfer) +
         Element("Stop_FirmwareUpdate_In_No_Response", settings.no_response_minutes) +
         Element("Data_Block", 1024) + Element("Broadcast_Delay", settings.broadcast_delay) +
         Element("Broadcast_Delay_In_Time", settings.delay_in_time) +
         Element("CompleteSend", settings.complete_send) + Element("ResendSend", 1) +
         Element("AbandonTolerance", settings.abandon_tolerance) + "  <InitialFile>\n" +
         Element("Delay_Increase", 1) + Element("Delay_BASE", settings.initial_delay_base) +
         Element("MaximumWait", 10) + "  </InitialFile>\n  <ReSending>\n" +
         Element("Delay", settings.resend_delay) + Element("Retry", settings.resend_retry) +
         Element("LastWait", settings.last_wait) + "  </ReSending>\n  <NextFile>\n" +
         Element("Delay", 2) + "  </NextFile>\n" +
         (settings.pace_adaptive ? "  <Pace>\n" + Element("Adaptive", 1) + "  </Pace>\n" : "") +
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

// Advances the fake clock `step_ms` at a time until `done` holds or the budget is spent.
inline bool AdvanceUntil(FakeClock& clock, const Budget& budget, const std::function<bool()>& done,
                         int64_t step_ms = 100) {
  while (!done()) {
    if (budget.Spent())
      return false;
    clock.Advance(step_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::vector<uint8_t> RequestBytes(uint8_t type, uint8_t stage, std::string_view path) {
  std::vector<uint8_t> bytes(kRequestHeaderBytes, 0);
  bytes[0] = type;
  bytes[1] = stage;
  bytes[kRequestProtocolOffset] = 1;
  std::copy(path.begin(), path.end(), bytes.begin() + kRequestPathOffset);
  return bytes;
}

// A current client's Resend of `blocks` of `path`, one segment word a block.
inline std::vector<uint8_t> ResendBytes(std::string_view path,
                                        const std::vector<uint32_t>& blocks) {
  std::vector<uint8_t> bytes = RequestBytes(kRequestResend, 0, path);
  const auto count = static_cast<uint32_t>(blocks.size());
  for (int i = 0; i < 4; ++i)
    bytes[1 + i] = static_cast<uint8_t>(count >> (8 * i));
  for (const uint32_t block : blocks) {
    const uint32_t word = block << 10;
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

// A TCP connection from `client` to the service on `port`; not valid when it failed.
inline Socket ConnectFrom(uint16_t port, uint32_t client) {
  return ConnectLoopbackFrom(port, client);
}

// Sends `request` from `client` to the service on `port` and reads the reply until the server
// closes or two seconds pass.
inline std::vector<uint8_t> Exchange(uint16_t port, uint32_t client,
                                     const std::vector<uint8_t>& request) {
  Socket socket = ConnectFrom(port, client);
  std::vector<uint8_t> reply;
  if (!socket.valid())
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

inline std::vector<uint8_t> GroupReply() {
  std::vector<uint8_t> reply(kGroupReplyBytes, 0);
  reply[0] = kReplyGroup;
  std::copy_n(kGroupText, sizeof(kGroupText) - 1, reply.begin() + 1);
  return reply;
}

inline ServiceHost::EnvironmentLookup AppPathIs(std::string app_path) {
  return [app_path](const std::string& name) -> std::optional<std::string> {
    return name == "APP_PATH" ? std::optional<std::string>(app_path) : std::nullopt;
  };
}

inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

class InProcessService : public ::testing::Test {
 protected:
  explicit InProcessService(uint16_t listen_port = 0)
      : host_{control_, clock_, "Velmoran", AppPathIs(app_.path().string()),
              ServiceOptions{.listen_port = listen_port, .udp = &udp_, .status_port = 0}} {
    std::filesystem::create_directories(app_.path() / "logs");
    WriteSettings({});
    for (const ImageFile& file : kFiles)
      WriteImage("firmware/T1/" + file.name, file.size);
  }

  void WriteSettings(const TestSettings& settings) {
    app_.WriteFile("vlm/server/quellon/Velmoran.xml", SettingsText(settings));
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

  // Every block of `path` has gone out at least once.
  bool AllSent(const std::string& path, size_t size) const {
    size_t bytes = 0;
    for (const auto& [index, lengths] : BlocksSent(path))
      bytes += lengths.front();
    return bytes >= size;
  }

  // Lets `ms` of the service's time pass.
  void Pass(int64_t ms) {
    const int64_t until = clock_.ElapsedMs() + ms;
    ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return clock_.ElapsedMs() >= until; }));
  }

  bool NoTaskBeforeCooldown() {
    for (const Task& task : host_.service()->tables().tasks) {
      const int32_t state = task.State.load();
      if (state >= kTaskCreated && state <= kTaskTransferring)
        return false;
    }
    return true;
  }

  // Where the test acts between two steps of the service's threads; the hook runs on the
  // thread that reached the step. Taken off again before the test ends.
  void BetweenSteps(Seam::Hook hook) { host_.service()->tables().seam.Install(std::move(hook)); }

  bool LogHas(const std::string& part) const { return LogText().find(part) != std::string::npos; }

  std::string LogText() const { return ReadFileText(app_.path() / "logs" / "Velmoran.log"); }

  // Sends the request on its own thread while the clock advances, so that the service's waits
  // on the fake clock end.
  // The clock moves in small steps meanwhile, so that a few requests in a row take a small
  // part of a second of the service's time.
  std::vector<uint8_t> Ask(uint32_t client, uint8_t type, uint8_t stage, const std::string& path) {
    return Send(client, RequestBytes(type, stage, path));
  }
  std::vector<uint8_t> Send(uint32_t client, const std::vector<uint8_t>& request) {
    const uint16_t port = host_.service()->listening_port();
    std::future<std::vector<uint8_t>> reply =
        std::async(std::launch::async, [=] { return Exchange(port, client, request); });
    AdvanceUntil(
        clock_, budget_,
        [&] { return reply.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; },
        10);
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
  ServiceHost host_;
};

}  // namespace velmoran::testing
