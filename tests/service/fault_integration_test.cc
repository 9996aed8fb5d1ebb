// Faults a running in-process service meets: image files that change under their task, a
// request port taken at start, a settings file it cannot load, and clients that misbehave.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "platform/wire_protocol.h"
#include "service/in_process_service.h"
#include "service/intake_watcher.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmoran {
namespace {

using testing::AdvanceUntil;
using testing::Client;
using testing::ConnectFrom;
using testing::GroupReply;
using testing::RequestBytes;

// Reads what the running service did through the recorded datagrams, the log and the task table,
// so faults are judged from outside the sender. The helpers that look at tasks need StartService
// to have succeeded, because they dereference host_.service().
class ServiceFaultTest : public testing::InProcessService {
 protected:
  // Must stay equal to the Data_Block that SettingsText writes, or SentBytes would put the
  // payloads at wrong offsets.
  static constexpr size_t kBlockSize = 1024;  // the Data_Block of the test settings

  std::filesystem::path Image(const std::string& path) const { return app_.path() / path; }

  // The bytes WriteImage gives a file of `size` bytes, cut to `kept` and padded with zeros
  // back to `size`.
  static std::vector<uint8_t> ImageBytes(size_t size, size_t kept) {
    std::vector<uint8_t> bytes(size, 0);
    // Same formula as WriteImage, so a change to one needs the other. The size takes part in it:
    // byte 0 of a 5000-byte file is 5000 % 253 = 193. `kept` must not exceed `size`, as the loop
    // writes without a bounds check.
    for (size_t i = 0; i < kept; ++i)
      bytes[i] = static_cast<uint8_t>((i * 7 + size) % 253);
    return bytes;
  }

  // The payloads of the data datagrams of `path`, from the `first` datagram sent on, put
  // together at their blocks' offsets.
  std::vector<uint8_t> SentBytes(const std::string& path, size_t first = 0) const {
    const std::string tag = FileTag(path);
    // A copy, so the indexes stay valid while the service's threads go on sending.
    const std::vector<RecordingUdpSender::Datagram> datagrams = udp_.datagrams();
    std::vector<uint8_t> bytes;
    for (size_t i = first; i < datagrams.size(); ++i) {
      const RecordingUdpSender::Datagram& datagram = datagrams[i];
      const std::span<const uint8_t> data(datagram.bytes);
      // The length test comes first, so a short datagram is skipped before its kind and tag are
      // read.
      if (data.size() < kHeaderSize || data[0] != kDatagramData ||
          std::string(reinterpret_cast<const char*>(data.data() + kFileTagOffset),
                      kFileTagDigits) != tag)
        continue;
      // Block 4 of a 5000-byte file lands at 4 * 1024 = 4096, and its 904 bytes bring the result
      // to 5000.
      const size_t offset = size_t{ReadU32(data, kBlockIndexOffset)} * kBlockSize;
      const std::span<const uint8_t> payload = data.subspan(kHeaderSize);
      // Grows only when needed, so blocks may come in any order or twice. A block that never came
      // leaves zeros, which the comparison with ImageBytes then shows; the length alone does not.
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
        // A wrong destination fails the test but the datagram still counts, so the caller's count
        // stays meaningful.
        EXPECT_EQ(datagram.destination, (Ipv4Endpoint{testing::kGroupAddress, testing::kDataPort}));
        ++count;
      }
    }
    return count;
  }

  // Each state is loaded atomically but one after another while the service runs, so the answer is
  // no snapshot of the whole table.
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
    // Waiting for free slots first lets the faulty transfer finish, so that none of its datagrams
    // fall after `first`.
    ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return EveryTaskFree(); })) << LogText();
    // Without this mark the blocks of the earlier transfer of the same path would satisfy the wait
    // below at once.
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
  // The fixture's constructor made the folder, so it has to go before the service starts.
  std::filesystem::remove_all(app_.path() / "logs");
  StartService();
  // An ASSERT inside StartService leaves only that function; this check stops the test too, before
  // it uses a service that is not there.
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
  // A missing text cannot slip through these two comparisons: find then gives npos, the largest
  // value, and one of them has npos on its left and fails.
  EXPECT_LT(log.find("[.Version]"), log.find("Load config done")) << log;
  EXPECT_LT(log.find("Load config done"), log.find("Ready to accept client")) << log;
  // This request was served while the folder was missing, so its line shows that entries from that
  // time are kept and written later.
  EXPECT_NE(log.find("Allow New    MSR.img("), std::string::npos) << log;
}

// What happens to an image file while its task gathers clients.
struct GatheringCase {
  // Becomes part of the test's name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  // Changes the image `file`; `outside` is a folder of the test's own outside the root.
  std::function<void(const std::filesystem::path& file, const std::filesystem::path& outside)>
      change;
  bool changed;  // in place: the transfer ends as for a missing file; otherwise the file as asked
};

class ImageChangedWhileGathering : public ServiceFaultTest,
                                   public ::testing::WithParamInterface<GatheringCase> {
 protected:
  // Ends of `path`'s transfers: its end datagrams.
  size_t EndDatagramsOf(const std::string& path) const {
    size_t count = 0;
    for (const RecordingUdpSender::Datagram& datagram : udp_.datagrams()) {
      const std::span<const uint8_t> data(datagram.bytes);
      // The conditional takes the whole && chain as its condition, so a datagram adds 1 only if
      // length, kind and tag all fit.
      count += data.size() >= kHeaderSize && data[0] == kDatagramEnd &&
                       std::string(reinterpret_cast<const char*>(data.data() + kFileTagOffset),
                                   kFileTagDigits) == FileTag(path)
                   ? 1
                   : 0;
    }
    return count;
  }

  // Checks the outcome in each place it shows: the datagrams, the log, the counter and the
  // warnings list. The counter must be exactly 1, so it fits only a service that has met one
  // changed file.
  void ExpectEndedAsChanged(const std::string& path) {
    EXPECT_EQ(NotFoundDatagramsOf(path), 1U);
    EXPECT_EQ(EndDatagramsOf(path), 0U);
    EXPECT_TRUE(LogHas("[Error] The file " + app_.path().string() + "\\" + path +
                       " was changed in place after its request"))
        << LogText();
    EXPECT_EQ(host_.service()->tables().counters.files_changed.load(), 1U);
    const std::vector<Warnings::Warning> warnings = host_.service()->tables().warnings.List();
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [](const Warnings::Warning& w) { return w.kind == "file_changed"; }));
  }
};

TEST_P(ImageChangedWhileGathering, SendsTheFileAsAskedForOrEndsItAsMissing) {
  constexpr size_t kSize = 5000;
  const std::string path = "firmware/T9/one.bin";  // in no set: a Single task
  WriteImage(path, kSize);
  // An hour old, so that a write in place shows in the modification time at once.
  std::filesystem::last_write_time(
      Image(path), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
  // The fake clock stands still once Ask returns, so the task is still gathering when the change
  // is made and no block has gone out yet.
  ASSERT_TRUE(AnyTaskIn(kTaskCreated));
  // Lives to the end of the test, so the link's target exists for as long as the service might
  // follow it.
  const testing::TempDir outside;
  GetParam().change(Image(path), outside.path());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("~* Task 0 Closed"); }))
      << LogText();

  if (GetParam().changed) {
    // Not even the blocks whose bytes are still intact may go out.
    EXPECT_TRUE(BlocksSent(path).empty());
    ExpectEndedAsChanged(path);
  } else {
    // The bytes expected are those at the time of the request, although the path may by now name
    // nothing, another file or a link.
    EXPECT_EQ(SentBytes(path), ImageBytes(kSize, kSize));
    EXPECT_EQ(NotFoundDatagramsOf(path), 0U);
    EXPECT_GT(EndDatagramsOf(path), 0U);
  }
  // A link is taken away, not written through.
  std::filesystem::remove(Image(path));
  ExpectALaterRequestIsServed(path, kSize);
  host_.ServiceCtrlHandler(kControlStop);
  EXPECT_EQ(udp_.open_sockets(), 0);
}

// Writes `bytes` over the start of `file`, in place.
void Overwrite(const std::filesystem::path& file, const std::string& bytes) {
  // Mode "r+b" keeps the file and its length, where "wb" would cut it to the 11 bytes written. The
  // size stays 5000, so size alone cannot give the change away.
  std::FILE* out = std::fopen(file.c_str(), "r+b");
  ASSERT_NE(out, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageChangedWhileGathering,
    ::testing::Values(
        GatheringCase{"Truncated",
                      [](const std::filesystem::path& file, const std::filesystem::path&) {
                        // Cuts inside the second block, which spans bytes 1024 to 2047.
                        std::filesystem::resize_file(file, 1500);
                      },
                      true},
        GatheringCase{"TruncatedToNothing",
                      [](const std::filesystem::path& file, const std::filesystem::path&) {
                        std::filesystem::resize_file(file, 0);
                      },
                      true},
        GatheringCase{"OverwrittenInPlace",
                      [](const std::filesystem::path& file, const std::filesystem::path&) {
                        Overwrite(file, "other bytes");
                      },
                      true},
        // Its bytes stay: permissions and owner are not the file's content.
        GatheringCase{"PermissionsChanged",
                      [](const std::filesystem::path& file, const std::filesystem::path&) {
                        // Moves the inode's change time but not its modification time, so a check
                        // on the change time would wrongly end this transfer.
                        std::filesystem::permissions(file, std::filesystem::perms::owner_read);
                      },
                      false},
        GatheringCase{"OwnerSetAgain",
                      [](const std::filesystem::path& file, const std::filesystem::path&) {
                        // Setting the owner it already has needs no privileges, yet still updates
                        // the change time.
                        ASSERT_EQ(chown(file.c_str(), getuid(), getgid()), 0);
                      },
                      false},
        GatheringCase{"Deleted",
                      [](const std::filesystem::path& file, const std::filesystem::path&) {
                        std::filesystem::remove(file);
                      },
                      false},
        GatheringCase{"ReplacedByRename",
                      [](const std::filesystem::path& file, const std::filesystem::path&) {
                        // Written in the same folder, so the rename stays on one file system and
                        // swaps the name in one step. The old file's bytes are never touched.
                        const std::filesystem::path beside = file.string() + ".new";
                        std::FILE* out = std::fopen(beside.c_str(), "wb");
                        ASSERT_NE(out, nullptr);
                        std::fputs("a new image", out);
                        std::fclose(out);
                        std::filesystem::rename(beside, file);
                      },
                      false},
        GatheringCase{"ReplacedByALinkOutOfTheRoot",
                      [](const std::filesystem::path& file, const std::filesystem::path& outside) {
                        const std::filesystem::path target = outside / "outside.bin";
                        std::FILE* out = std::fopen(target.c_str(), "wb");
                        ASSERT_NE(out, nullptr);
                        std::fputs("outside the root", out);
                        std::fclose(out);
                        // create_symlink fails on a name that exists, so the image has to go
                        // first.
                        std::filesystem::remove(file);
                        std::filesystem::create_symlink(target, file);
                      },
                      false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ServiceFaultTest, ImageTruncatedWhileSendingEndsAsMissingAfterThePass) {
  // A pause after every datagram: each clock step of 100 ms lets 50 of the 1000 blocks go, and
  // the sender reads 64 blocks ahead, so the cut at block 300 comes before it reads there.
  WriteSettings({.broadcast_delay = 2});
  constexpr size_t kSize = 1000 * 1024;
  // 307200 + 500 = 307700 bytes, so the file now ends partway through block 300.
  constexpr size_t kKept = 300 * 1024 + 500;
  const std::string path = "firmware/T9/big.bin";
  WriteImage(path, kSize);
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(Ask(Client(0), kRequestNew, 0, path), GroupReply());
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return AnyTaskIn(kTaskTransferring); }));
  // With fewer than 100 blocks sent and 64 read ahead, the reader is below block 164, well short
  // of the cut.
  ASSERT_LT(BlocksSent(path).size(), 100U);
  std::filesystem::resize_file(Image(path), kKept);
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas("~* Task 0 Closed"); }))
      << LogText();

  // What the pass sent is followed by the not-found datagram, never by an end.
  EXPECT_EQ(NotFoundDatagramsOf(path), 1U);
  EXPECT_TRUE(LogHas("(1024000 bytes then, 307700 now): the transfer ends as for a missing file"))
      << LogText();
  EXPECT_EQ(host_.service()->tables().counters.files_changed.load(), 1U);
  ExpectALaterRequestIsServed(path, 4096);
  host_.ServiceCtrlHandler(kControlStop);
}

TEST_F(ServiceFaultTest, FifoRequestedIsRefusedAtOnceAndOthersAreServed) {
  // Opening a FIFO to read normally blocks until a writer comes, and none ever does here. A
  // service that opened it that way would hang, and the second request below would show it.
  ASSERT_EQ(mkfifo(Image("firmware/T1/fifo.img").c_str(), 0644), 0);
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(Ask(Client(0), kRequestNew, 0, "firmware/T1/fifo.img"),
            std::vector<uint8_t>{kReplyFileNotExist});
  EXPECT_EQ(Ask(Client(1), kRequestNew, 0, "firmware/T1/MSR.img"), GroupReply());
  host_.ServiceCtrlHandler(kControlStop);
  EXPECT_TRUE(LogHas("fifo.img is a FIFO, not a regular file.")) << LogText();
}

// A test's own listener on a free port, made before the service so that the service finds the
// port taken.
class PortOccupant {
 protected:
  PortOccupant() {
    // Port 0 lets the system pick a free one. On failure the optional stays empty and taken_port()
    // gives 0, which the test asserts against.
    Result<TcpListener> listener = TcpListener::Listen(0, 1);
    if (listener.ok())
      occupant_.emplace(std::move(listener.value()));
  }

  uint16_t taken_port() const { return occupant_.has_value() ? occupant_->port() : 0; }

  std::optional<TcpListener> occupant_;
};

// The order of the bases matters: they are constructed left to right, so the port is already held
// when its number is passed to InProcessService.
class TakenPortTest : public PortOccupant, public testing::InProcessService {
 protected:
  TakenPortTest() : InProcessService(taken_port()) {}
};

TEST_F(TakenPortTest, ServiceLogsTheTakenPortAndAcceptsOnceItIsFree) {
  // Kept in a variable because taken_port() gives 0 once the occupant is released.
  const uint16_t port = taken_port();
  ASSERT_NE(port, 0);
  // Not StartService, which waits for a listening port and would use up the budget while the port
  // is taken.
  host_.ServiceMain();
  ASSERT_NE(host_.service(), nullptr);
  // 0x62 is 98, EADDRINUSE on Linux.
  const std::string failed = testing::LogBody(
      "MainThread", 655,
      "Listen on TCP port " + std::to_string(port) + " failed; retrying in 5 seconds",
      "Error code: 0x00000062");
  ASSERT_TRUE(AdvanceUntil(clock_, budget_, [&] { return LogHas(failed); })) << LogText();
  EXPECT_EQ(host_.service()->listening_port(), 0);

  // Destroys the listener, which frees the port for the next retry.
  occupant_.reset();
  ASSERT_TRUE(
      AdvanceUntil(clock_, budget_, [&] { return host_.service()->listening_port() == port; }));
  EXPECT_TRUE(AdvanceUntil(clock_, budget_, [&] {
    return LogHas("==> Ready to accept client. <==");
  })) << LogText();
  EXPECT_EQ(Ask(Client(0), kRequestNew, 0, "firmware/T1/MSR.img"), GroupReply());
  host_.ServiceCtrlHandler(kControlStop);
}

class UnloadableSettingsFile : public ServiceFaultTest,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(UnloadableSettingsFile, StartsWithTheBuiltInValues) {
  const std::filesystem::path settings = app_.path() / "vlm/server/quellon/Velmoran.xml";
  // The fixture wrote a regular file here, and neither mkfifo nor create_directory can take a name
  // in use.
  std::filesystem::remove(settings);
  // The parameter is a char pointer; the string_view makes this compare text, not addresses.
  if (std::string_view(GetParam()) == "Fifo")
    ASSERT_EQ(mkfifo(settings.c_str(), 0644), 0);
  else
    std::filesystem::create_directory(settings);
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

INSTANTIATE_TEST_SUITE_P(Kinds, UnloadableSettingsFile, ::testing::Values("Folder", "Fifo"));

// Reads from `socket` until the peer closes it; false when data came or nothing did for a
// second of real time.
bool ClosedByPeer(const Socket& socket) {
  const timeval timeout{1, 0};
  setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char byte = 0;
  // recv gives 0 only for an orderly close; a timeout or a reset gives -1 and so counts as false.
  return recv(socket.fd(), &byte, 1, 0) == 0;
}

TEST_F(ServiceFaultTest, SilentHalfAndResetClientsDoNotHoldUpOthers) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  const uint16_t port = host_.service()->listening_port();
  const std::vector<uint8_t> request = RequestBytes(kRequestNew, 0, "firmware/T1/MSR.img");
  const std::span<const uint8_t> half = std::span(request).first(request.size() / 2);

  // These sockets stay open to the end of the test, so the service cannot get rid of them by
  // seeing the client close.
  const Socket silent = ConnectFrom(port, Client(0));
  const Socket halfway = ConnectFrom(port, Client(1));
  Socket reset = ConnectFrom(port, Client(2));
  ASSERT_TRUE(silent.valid() && halfway.valid() && reset.valid());
  ASSERT_EQ(send(halfway.fd(), half.data(), half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(half.size()));
  ASSERT_EQ(send(reset.fd(), half.data(), half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(half.size()));
  // A linger time of zero makes close send a reset instead of the normal end of the connection.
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
