// A client asking at any moment of another client's transfer of the same file is served: the
// request arrives while a thread of the service is held between two steps of the first
// client's task, and both clients must end with the whole file, as a client that asks again
// for what it missed (velmoran-client does) would.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/wire_protocol.h"
#include "service/in_process_service.h"
#include "transfer/datagram.h"
#include "transfer/file_tag.h"

namespace velmoran {
namespace {

using testing::Client;
using testing::ResendBytes;

constexpr uint32_t kBlockSize = 1024;  // the test settings' Data_Block
// Service time a client may take from its first request to the whole file: gathering, two
// passes, a cooldown and a Resend round or two, with room to spare.
constexpr int64_t kServedWithinMs = 60000;
constexpr int kMaxRequests = 6;

// A thin client's view of one file: it hears the datagrams sent after its answer, and when a
// transfer of its file ends without the whole file it asks again: Resend for the blocks it
// misses, or New when it has none. Once it has the file it reports it.
struct ModelClient {
  uint32_t address = 0;
  std::string path;
  std::set<uint32_t> blocks{};
  std::optional<uint32_t> file_size{};
  size_t heard_from = 0;      // datagrams recorded before its latest answer went unheard
  bool transfer_over = true;  // no transfer of its file is on its way to it
  int requests = 0;
  int64_t first_request_ms = -1;
  int64_t complete_ms = -1;
  bool reported = false;
  std::string failure{};

  bool Complete() const {
    return file_size.has_value() && blocks.size() == BlockCountOf(*file_size, kBlockSize);
  }
  std::vector<uint32_t> Missing() const {
    std::vector<uint32_t> missing;
    for (uint32_t k = 0; file_size && k < BlockCountOf(*file_size, kBlockSize); ++k) {
      if (!blocks.contains(k))
        missing.push_back(k);
    }
    return missing;
  }
};

enum class Kind { kNew, kResend, kProgress };

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kNew:
      return "New";
    case Kind::kResend:
      return "Resend";
    case Kind::kProgress:
      return "Progress";
  }
  return "";
}

struct MomentCase {
  std::string moment;
  // The step of the first client's task, the n-th time it comes (passes count from 1). No
  // step: right after the first client's answer.
  std::optional<Seam::Step> step;
  int occurrence = 1;
};

struct PathCase {
  std::string name;
  std::string path;
  size_t size;
};

const std::vector<MomentCase> kMoments = {
    {"Created", std::nullopt},
    {"Waiting", Seam::Step::kBeganWaiting},
    {"Admitted", Seam::Step::kAdmitted},
    {"FirstPassSent", Seam::Step::kPassSent, 1},
    {"Sealed", Seam::Step::kSealed},
    {"LastPassSent", Seam::Step::kPassSent, 2},
    {"EndDatagramsSent", Seam::Step::kEndSent},
    {"CoolingDown", Seam::Step::kCoolingDown},
    {"Reset", Seam::Step::kFreed},
};
const std::vector<PathCase> kPaths = {
    {"FileOfNoSet", "firmware/T9/small.bin", 3000},
    {"SingleFileSet", "firmware/T2/rootfs.sfs", 3000},
    {"FirstFileOfASet", "firmware/T1/MSR.img", 3000},
};

struct Row {
  MomentCase moment;
  Kind kind;
  PathCase path;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.path.name << " " << row.moment.moment << " " << KindName(row.kind);
}

class TaskMoments : public testing::InProcessService, public ::testing::WithParamInterface<Row> {
 protected:
  TaskMoments() {
    WriteSettings({.complete_send = 2});
    WriteImage("firmware/T9/small.bin", 3000);
    WriteImage("firmware/T2/rootfs.sfs", 3000);
  }

  // Sends `request` for `client` and takes the answer as the client would.
  void Ask(ModelClient& client, const std::vector<uint8_t>& request) {
    if (client.first_request_ms < 0)
      client.first_request_ms = clock_.ElapsedMs();
    ++client.requests;
    const std::vector<uint8_t> reply = Send(client.address, request);
    if (reply.empty()) {
      client.failure = "no answer";
      return;
    }
    switch (reply[0]) {
      case kReplyGroup:
      case kReplyGroupPartial:
        // Only what is sent from now on reaches it.
        client.heard_from = udp_.datagrams().size();
        client.transfer_over = false;
        return;
      case kReplyMember:
        // A member of a task that is still to send it data: it listens on.
        client.transfer_over = false;
        return;
      default:
        client.failure = "answered " + std::to_string(reply[0]);
    }
  }

  void AskAgain(ModelClient& client) {
    if (client.blocks.empty())
      Ask(client, testing::RequestBytes(kRequestNew, 0, client.path));
    else
      Ask(client, ResendBytes(client.path, client.Missing()));
  }

  // The datagrams of its file sent since it last listened.
  void Listen(ModelClient& client) {
    const std::vector<RecordingUdpSender::Datagram> all = udp_.datagrams();
    const std::string tag = FileTag(client.path);
    for (size_t i = client.heard_from; i < all.size(); ++i) {
      const std::optional<DatagramFields> datagram = DecodeDatagram(all[i].bytes);
      if (!datagram || datagram->file_tag != tag)
        continue;
      if (datagram->type == kDatagramData) {
        client.file_size = datagram->file_size;
        client.blocks.insert(datagram->block_index);
      } else {
        client.transfer_over = true;
      }
    }
    client.heard_from = all.size();
    if (client.Complete() && client.complete_ms < 0)
      client.complete_ms = clock_.ElapsedMs();
  }

  // One look at a client: listens, reports a completed file once, asks again once its
  // transfer is over without the file.
  void Serve(ModelClient& client) {
    if (!client.failure.empty())
      return;
    Listen(client);
    if (client.Complete()) {
      if (!client.reported) {
        client.reported = true;
        Send(client.address, testing::RequestBytes(kRequestProgress, 1, client.path));
      }
      return;
    }
    if (!client.transfer_over)
      return;
    if (client.requests >= kMaxRequests) {
      client.failure = "still missing blocks after " + std::to_string(kMaxRequests) + " requests";
      return;
    }
    AskAgain(client);
  }

  static void ExpectServed(const ModelClient& client, const char* who) {
    SCOPED_TRACE(who);
    EXPECT_EQ(client.failure, "");
    EXPECT_TRUE(client.Complete()) << "blocks " << client.blocks.size();
    if (client.complete_ms >= 0) {
      EXPECT_LE(client.complete_ms - client.first_request_ms, kServedWithinMs);
    }
  }
};

TEST_P(TaskMoments, ClientAskingThenIsServedTheWholeFile) {
  const Row& row = GetParam();
  const std::string& path = row.path.path;
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  ModelClient first{.address = Client(0), .path = path};
  ModelClient second{.address = Client(1), .path = path};
  if (row.kind == Kind::kResend) {
    // It has the file but blocks 1 and 2, from an earlier transfer.
    second.file_size = static_cast<uint32_t>(row.path.size);
    for (uint32_t k = 0; k < BlockCountOf(*second.file_size, kBlockSize); ++k) {
      if (k != 1 && k != 2)
        second.blocks.insert(k);
    }
  }
  std::optional<std::vector<uint8_t>> progress_reply;
  const auto second_asks = [&] {
    switch (row.kind) {
      case Kind::kNew:
        Ask(second, testing::RequestBytes(kRequestNew, 0, path));
        break;
      case Kind::kResend:
        Ask(second, ResendBytes(path, second.Missing()));
        break;
      case Kind::kProgress:
        progress_reply = Send(second.address, testing::RequestBytes(kRequestProgress, 1, path));
        break;
    }
  };

  // Set once the second client's request has been answered: from then on only this thread
  // looks after it.
  std::atomic<bool> asked{false};
  std::atomic<bool> fired{false};
  std::atomic<int> seen{0};
  // The first client's task is slot 0; the request is made the first time (or the n-th) the
  // moment comes. Installed before the first client asks, so that no moment passes unseen
  // however long its answer takes, and taken off however the test ends.
  struct Uninstall {
    Seam& seam;
    ~Uninstall() { seam.Install(nullptr); }
  } uninstall{host_.service()->tables().seam};
  if (row.moment.step) {
    BetweenSteps([&](Seam::Step step, int index) {
      if (index != 0 || step != *row.moment.step || fired.load())
        return;
      if (++seen == row.moment.occurrence && !fired.exchange(true)) {
        second_asks();
        asked = true;
      }
    });
  }

  Ask(first, testing::RequestBytes(kRequestNew, 0, path));
  ASSERT_EQ(first.failure, "");
  if (!row.moment.step) {
    second_asks();
    asked = true;
  }

  const bool fetches = row.kind != Kind::kProgress;
  ASSERT_TRUE(testing::AdvanceUntil(
      clock_, budget_,
      [&] {
        Serve(first);
        if (asked.load() && fetches)
          Serve(second);
        return asked.load() && (first.Complete() || !first.failure.empty()) &&
               (!fetches || second.Complete() || !second.failure.empty());
      },
      50))
      << "the moment " << (asked.load() ? "came" : "never came") << "\n"
      << LogText();
  host_.ServiceCtrlHandler(kControlStop);

  ExpectServed(first, "first client");
  if (fetches) {
    ExpectServed(second, "second client");
  } else {
    EXPECT_EQ(progress_reply, std::vector<uint8_t>{kReplyProgressAck});
  }
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const PathCase& path : kPaths) {
    for (const MomentCase& moment : kMoments) {
      for (const Kind kind : {Kind::kNew, Kind::kResend, Kind::kProgress})
        rows.push_back({moment, kind, path});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, TaskMoments, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& param_info) {
                           const Row& row = param_info.param;
                           return row.path.name + "_" + row.moment.moment + "_" +
                                  KindName(row.kind);
                         });

}  // namespace
}  // namespace velmoran
