// Faults a running in-process service meets: image files that change under their task, a
// request port taken at start, a settings file it cannot load, and clients that misbehave.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/wire_protocol.h"
#include "service/in_process_service.h"
#include "service/intake_watcher.h"
#include "support/log_capture.h"

namespace velmoran {
namespace {

using testing::AdvanceUntil;
using testing::Client;
using testing::ConnectFrom;
using testing::GroupReply;
using testing::RequestBytes;

class ServiceFaultTest : public testing::InProcessService {
 protected:
  static constexpr size_t kBlockSize = 1024;  // the Data_Block of the test settings

  std::filesystem::path Image(const std::string& path) const { return app_.path() / path; }

  // The bytes WriteImage gives a file of `size` bytes, cut to `kept` and padded with zeros
  // back to `size`.
  static std::vector<uint8_t> ImageBytes(size_t size, size_t kept) {
    std::vector<uint8_t> bytes(size, 0);
    for (size_t i = 0; i < kept; ++i)
      bytes[i] = static_cast<uint8_t>((i * 7 + size) % 253);
    return bytes;
  }

  // The payloads of the data datagrams of `path`, from the `first` datagram sent on, put
  // together at their blocks' offsets.
  std::vector<uint8_t> SentBytes(const std::string& path, size_t first = 0) const {
    const std::string tag = FileTag(path);
    const std::vector<RecordingUdpSender::Datagram> datagrams = udp_.datagrams();
    std::vector<uint8_t> bytes;
    for (size_t i = first; i < datagrams.size(); ++i) {
      const RecordingUdpSender::Datagram& datagram = datagrams[i];
      const std::span<const uint8_t> data(datagram.bytes);
      if (data.size() < kHeaderSize || data[0] != kDatagramData ||
          std::string(reinterpret_cast<const char*>(data.data() + kFileTagOffset),
                      kFileTagDigits) != tag)
        continue;
      const size_t offset = size_t{ReadU32(data, kBlockIndexOffset)} * kBlockSize;
      const std::span<const uint8_t> payload = data.subspan(kHeaderSize);
      if (bytes.size() < offset + payload.size())
        bytes.resize(offset + payload.size());
      std::copy(payload.begin(), payload.end(), bytes.begin() + static_cast<ptrdiff_t>(offset));
    }
    return bytes;
  }

  size_t NotFoundDatagramsOf(const std::string& path) const {
    const std::string tag = FileTag(path);
    size_t count = 0;
    for (const RecordingUdpSender::Datagram& datagram : udp_.datagrams()) {
      const std::span<const uint8_t> data(datagram.bytes);
      if (data.size() >= kHeaderSize && data[0] == kDatagramNotFound &&
          std::string(reinterpret_cast<const char*>(data.data() + kFileTagOffset),
                      kFileTagDigits) == tag) {
        EXPECT_EQ(datagram.destination, (Ipv4Endpoint{testing::kGroupAddress, testing::kDataPort}));
        ++count;
      }
    }
    return count;
  }

  bool AnyTaskIn(int32_t state) {
    for (const Task& task : host_.service()->tables().tasks) {
      if (task.State.load() == state)
        return true;
    }
    return false;
  }

  bool EveryTaskFree() {
    for (const Task& task : host_.service()->tables().tasks) {
      if (task.State.load() != kTaskFree)
        return false;
    }
    return true;
  }

  // After the fault: the slot is free again, and the file, whole again, is sent on request.
  void ExpectALaterRequestIsServed(const std::string& path, size_t size) {
    ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return EveryTaskFree(); })) << LogText();
    const size_t first = udp_.datagrams().size();
    WriteImage(path, size);
    ASSERT_EQ(Ask(Client(1), kRequestNew, 0, path), GroupReply());
    ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] {
      return SentBytes(path, first).size() >= size;
    })) << LogText();
    EXPECT_EQ(SentBytes(path, first), ImageBytes(size, size));
  }
};

TEST_F(ServiceFaultTest, ServesWithoutItsLogFolderAndWritesTheWholeLogOnceItAppears) {
  std::filesystem::remove_all(app_.path() / "logs");
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, "firmware/T1/MSR.img"), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AllSent("firmware/T1/MSR.img", 3000); }));
  EXPECT_TRUE(LogText().empty());

  std::filesystem::create_directory(app_.path() / "logs");
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("Ready to accept client"); }));
  host_.ServiceCtrlHandler(kControlStop);
  const std::string log = LogText();
  // From the banner at its start, in order.
  EXPECT_EQ(log.rfind("\r\n", 0), 0U) << log;
  EXPECT_LT(log.find("[.Version]"), log.find("Load config done")) << log;
  EXPECT_LT(log.find("Load config done"), log.find("Ready to accept client")) << log;
  EXPECT_NE(log.find("Allow New    MSR.img("), std::string::npos) << log;
}

// What happens to an image file while its task gathers clients.
struct GatheringCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> change;
  size_t kept;  // bytes the file keeps; the rest of its blocks go out as zeros
  bool found;
};

class ImageChangedWhileGathering : public ServiceFaultTest,
                                   public ::testing::WithParamInterface<GatheringCase> {};

TEST_P(ImageChangedWhileGathering, SendsWhatTheFileStillHoldsAndFreesTheSlot) {
  constexpr size_t kSize = 5000;
  const std::string path = "firmware/T9/one.bin";  // in no set: a Single task
  WriteImage(path, kSize);
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
  ASSERT_TRUE(AnyTaskIn(kTaskCreated));
  GetParam().change(Image(path));
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("~* Task 0 Closed"); }))
      << LogText();

  if (GetParam().found) {
    // The blocks of the size the task was made with; only the last is shorter.
    EXPECT_EQ(SentBytes(path), ImageBytes(kSize, GetParam().kept));
    EXPECT_EQ(BlocksSent(path).rbegin()->second.front(), kSize % kBlockSize);
    EXPECT_EQ(NotFoundDatagramsOf(path), 0U);
  } else {
    EXPECT_TRUE(BlocksSent(path).empty());
    EXPECT_EQ(NotFoundDatagramsOf(path), 1U);
    EXPECT_TRUE(LogHas("[ERROR] Can't not find download file!")) << LogText();
  }
  ExpectALaterRequestIsServed(path, kSize);
  host_.ServiceCtrlHandler(kControlStop);
  EXPECT_EQ(udp_.open_sockets(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageChangedWhileGathering,
                         ::testing::Values(GatheringCase{"Truncated",
                                                         [](const std::filesystem::path& file) {
                                                           std::filesystem::resize_file(file, 1500);
                                                         },
                                                         1500, true},
                                           GatheringCase{"TruncatedToNothing",
                                                         [](const std::filesystem::path& file) {
                                                           std::filesystem::resize_file(file, 0);
                                                         },
                                                         0, true},
                                           GatheringCase{"Deleted",
                                                         [](const std::filesystem::path& file) {
                                                           std::filesystem::remove(file);
                                                         },
                                                         0, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ServiceFaultTest, ImageTruncatedWhileSendingGoesOutAsZerosFromTheCut) {
  // A pause after every datagram: each clock step of 100 ms lets 50 of the 1000 blocks go, and
  // the sender reads 64 blocks ahead, so the cut at block 300 comes before it reads there.
  WriteSettings({.broadcast_delay = 2});
  constexpr size_t kSize = 1000 * 1024;
  constexpr size_t kKept = 300 * 1024 + 500;
  const std::string path = "firmware/T9/big.bin";
  WriteImage(path, kSize);
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AnyTaskIn(kTaskTransferring); }));
  ASSERT_LT(BlocksSent(path).size(), 100U);
  std::filesystem::resize_file(Image(path), kKept);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("~* Task 0 Closed"); }))
      << LogText();

  EXPECT_EQ(SentBytes(path), ImageBytes(kSize, kKept));
  ExpectALaterRequestIsServed(path, 4096);
  host_.ServiceCtrlHandler(kControlStop);
}

// A test's own listener on a free port, made before the service so that the service finds the
// port taken.
class PortOccupant {
 protected:
  PortOccupant() {
    Result<TcpListener> listener = TcpListener::Listen(0, 1);
    if (listener.ok())
      occupant_.emplace(std::move(listener.value()));
  }

  uint16_t taken_port() const { return occupant_.has_value() ? occupant_->port() : 0; }

  std::optional<TcpListener> occupant_;
};

class TakenPortTest : public PortOccupant, public testing::InProcessService {
 protected:
  TakenPortTest() : InProcessService(taken_port()) {}
};

TEST_F(TakenPortTest, ServiceLogsTheTakenPortAndAcceptsOnceItIsFree) {
  const uint16_t port = taken_port();
  ASSERT_NE(port, 0);
  host_.ServiceMain();
  ASSERT_NE(host_.service(), nullptr);
  const std::string failed = testing::LogBody(
      "MainThread", 655,
      "Listen on TCP port " + std::to_string(port) + " failed; retrying in 5 seconds",
      "Error code: 0x00000062");
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas(failed); })) << LogText();
  EXPECT_EQ(host_.service()->listening_port(), 0);

  occupant_.reset();
  ASSERT_TRUE(
      AdvanceUntil(clock_, budget_, [&] { return host_.service()->listening_port() == port; }));
  EXPECT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return LogHas("==> Ready to accept client. <==");
  })) << LogText();
  EXPECT_EQ(Ask(Client(0), kRequestNew, 0, "firmware/T1/MSR.img"), GroupReply());
  host_.ServiceCtrlHandler(kControlStop);
}

TEST_F(ServiceFaultTest, UnloadableSettingsFileStartsWithTheBuiltInValues) {
  std::filesystem::remove(app_.path() / "vlm/server/quellon/Velmoran.xml");
  std::filesystem::create_directory(app_.path() / "vlm/server/quellon/Velmoran.xml");
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(host_.service()->settings(), Settings::BuiltIn());
  EXPECT_EQ(Ask(Client(0), kRequestNew, 0, "firmware/T1/MSR.img"), GroupReply());
  host_.ServiceCtrlHandler(kControlStop);
  EXPECT_TRUE(
      LogHas("[Setting]Settings file could not be loaded; all settings take their "
             "built-in values"))
      << LogText();
  EXPECT_TRUE(LogHas("[Setting]Max Transfer Task 2")) << LogText();
}

// Reads from `socket` until the peer closes it; false when data came or nothing did for a
// second of real time.
bool ClosedByPeer(const Socket& socket) {
  const timeval timeout{1, 0};
  setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char byte = 0;
  return recv(socket.fd(), &byte, 1, 0) == 0;
}

TEST_F(ServiceFaultTest, SilentHalfAndResetClientsDoNotHoldUpOthers) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  const uint16_t port = host_.service()->listening_port();
  const std::vector<uint8_t> request = RequestBytes(kRequestNew, 0, "firmware/T1/MSR.img");
  const std::span<const uint8_t> half = std::span(request).first(request.size() / 2);

  const Socket silent = ConnectFrom(port, Client(0));
  const Socket halfway = ConnectFrom(port, Client(1));
  Socket reset = ConnectFrom(port, Client(2));
  ASSERT_TRUE(silent.valid() && halfway.valid() && reset.valid());
  ASSERT_EQ(send(halfway.fd(), half.data(), half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(half.size()));
  ASSERT_EQ(send(reset.fd(), half.data(), half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(half.size()));
  const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close)),
            0);
  reset = Socket();

  // Answered well within the 5 s a silent connection may wait.
  const int64_t asked_at = clock_.ElapsedMs();
  EXPECT_EQ(Ask(Client(3), kRequestNew, 0, "firmware/T1/MSR.img"), GroupReply());
  EXPECT_LT(clock_.ElapsedMs() - asked_at, 1000);

  // The silent one is closed once its wait runs out; the dispatcher serves on.
  Pass(IntakeWatcher::kRequestWaitMs + 500);
  EXPECT_TRUE(ClosedByPeer(silent));
  EXPECT_EQ(Ask(Client(4), kRequestNew, 0, "firmware/T1/MSR.img"), GroupReply());
  host_.ServiceCtrlHandler(kControlStop);
}

}  // namespace
}  // namespace velmoran
