/*
 * Drives the request dispatcher over real loopback TCP connections and checks the reply bytes, the
 * log lines and what is left in the task, schedule, client and echo tables. Helpers build raw
 * requests and the expected log lines; the fixture owns the tables, a folder of image files and
 * the listener. Most tests seed the tables and call Exchange, which connects, runs the dispatcher
 * on the test's own thread and reads the reply to its end. As no task thread runs, a created task
 * keeps its slot and state until the test moves or resets it. Requests within one test share the
 * tables, so a loop over cases calls ResetAll where each case needs a clean start.
 */
#include "request/dispatcher.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fake_clock.h"
#include "platform/recording_udp_sender.h"
#include "platform/wire_protocol.h"
#include "request/image_set.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/task_states.h"
#include "support/temp_dir.h"
#include "support/waiter.h"
#include "transfer/datagram.h"
#include "transfer/file_tag.h"

namespace velmoran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::TempDir;
using testing::Waiter;

// Each client connects from a loopback address of its own.
constexpr uint32_t kServer = 0x7F000001;
constexpr uint32_t kClientA = 0x7F000001;  // 127.0.0.1, the one the neighbour table knows
// Clients B to D have no row in the neighbour table, so their registration lines end in empty
// brackets.
constexpr uint32_t kClientB = 0x7F000002;
constexpr uint32_t kClientC = 0x7F000003;
constexpr uint32_t kClientD = 0x7F000004;
// The log form of the six bytes in FakeNeighbourTable's row; the two have to be changed together.
constexpr char kMacA[] = "0A-1B-2C-3D-4E-5F";

// ReadAnswer turns this into whole seconds, so it should stay a multiple of 1000: 2000 gives a
// timeout of 2 s, while 2500 would give the same.
constexpr int kWaitMs = 2000;

constexpr char kMsrPath[] = "firmware/T1/MSR.img";
constexpr char kF01Path[] = "firmware/T1/wes.f01";
constexpr uint32_t kMsrSize = 20000;  // 20 blocks of 1024 bytes, 3 of 8832
constexpr uint32_t kF01Size = 40960;  // 40 blocks of 1024 bytes

constexpr Ipv4Endpoint kOldGroup{0xE0000000, kMulticastPort};  // 224.0.0.0

// A request as a client sends it: the 128-byte fixed part (bytes 1..4 as given), then the list.
std::vector<uint8_t> RequestBytes(uint8_t type, uint8_t protocol, std::string_view path,
                                  uint32_t bytes_1_to_4 = 0,
                                  const std::vector<uint32_t>& words = {}) {
  std::vector<uint8_t> bytes(kRequestHeaderBytes + 4 * words.size(), 0);
  bytes[0] = type;
  // Low byte first. An announced count of 3 becomes 03 00 00 00; a progress stage of 2 puts 2 in
  // byte 1 and zeros after it.
  for (size_t i = 0; i < 4; ++i)
    bytes[1 + i] = static_cast<uint8_t>(bytes_1_to_4 >> (8 * i));
  bytes[kRequestProtocolOffset] = protocol;
  // The path is cut to its field. One that fills the field leaves no zero byte in it, which is how
  // the refusal test builds a path without an end.
  std::copy_n(path.begin(), std::min(path.size(), kRequestPathBytes),
              bytes.begin() + kRequestPathOffset);
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t b = 0; b < 4; ++b)
      bytes[kRequestHeaderBytes + 4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  return bytes;
}

// A MemberResend, New or Resend request without a list.
std::vector<uint8_t> Ask(uint8_t type, std::string_view path, uint8_t protocol = 1) {
  return RequestBytes(type, protocol, path);
}

// A list request that announces `announced` words and carries `words`.
std::vector<uint8_t> ListRequest(uint8_t type, std::string_view path,
                                 const std::vector<uint32_t>& words, uint32_t announced) {
  // The announced count and the words sent are independent, so a list can be made to look cut
  // short: two words with three announced give a request of 128 + 8 = 136 bytes where 140 were
  // promised.
  return RequestBytes(type, 1, path, announced, words);
}
std::vector<uint8_t> ListRequest(uint8_t type, std::string_view path,
                                 const std::vector<uint32_t>& words) {
  return ListRequest(type, path, words, static_cast<uint32_t>(words.size()));
}

// The current-protocol list word for blocks first..last.
constexpr uint32_t Blocks(uint32_t first, uint32_t last) {
  // The first block sits above the low ten bits, which hold how many blocks follow it. Blocks(5,
  // 7) is 5 * 1024 + 2 = 5122, and Blocks(9, 9) is 9216, a single block. A run can cover at most
  // 1024 blocks before the length spills into the first block's bits.
  return first << 10 | (last - first);
}

// What the client read: the reply bytes, and whether the server closed within 2 s.
struct Answer {
  std::vector<uint8_t> bytes;
  bool ended = false;

  // Compares the bytes and the close, so a right reply on a connection that was left open still
  // fails a test.
  bool operator==(const Answer&) const = default;
};

// gtest finds this function through the argument's namespace and uses it to show an Answer in a
// failed comparison.
void PrintTo(const Answer& answer, std::ostream* out) {
  *out << "{";
  for (const uint8_t byte : answer.bytes) {
    // A space, two hex digits and the terminating zero.
    char hex[4];
    std::snprintf(hex, sizeof(hex), " %02X", byte);
    *out << hex;
  }
  *out << (answer.ended ? " } ended" : " } still open");
}

Answer Ended(std::vector<uint8_t> bytes) {
  return {std::move(bytes), true};
}
// The server closed without sending a byte. It is not equal to an empty Answer{}, which Exchange
// returns when no connection came about, because `ended` is false there.
const Answer kNoReply = Ended({});

// Layout of the group reply: the code in byte 0, the group address as text from byte 1 and zero
// padded, and in bytes 20 to 23 the number of request bytes that arrived, low byte first. The
// count is given only for a list that was cut short: 136 becomes 88 00 00 00.
Answer GroupReply(uint8_t code, std::string_view group, uint32_t received = 0) {
  std::vector<uint8_t> bytes(kGroupReplyBytes, 0);
  bytes[0] = code;
  std::copy(group.begin(), group.end(), bytes.begin() + 1);
  for (size_t i = 0; i < 4; ++i)
    bytes[20 + i] = static_cast<uint8_t>(received >> (8 * i));
  return Ended(std::move(bytes));
}
// The usual success for a client of the current protocol. Its received count is zero, so it also
// states that no part of a list was reported as lost.
const Answer kGroup = GroupReply(kReplyGroup, kCurrentGroupText);

// A log line after its time stamp.
std::string Body(int line, std::string_view text, std::string_view detail = {},
                 std::string_view tag = kDispatcherTag) {
  return testing::LogBody(tag, line, text, detail);
}

std::string Padded(uint32_t client) {
  std::string text = DottedQuad(client);
  text.resize(15, ' ');
  return text;
}

// `number` counts the clients of that one schedule, starting at 1: a client registered in schedule
// 1 does not move the numbers of schedule 0. Without a `mac` the brackets stay empty.
std::string Registered(int number, int schedule, uint32_t client, std::string_view mac = "") {
  char text[160];
  std::snprintf(text, sizeof(text), "Client number %4d of Schedule %d register by IP: %s [%s]",
                number, schedule, Padded(client).c_str(), std::string(mac).c_str());
  return Body(779, text, {}, "RegisterClient");
}

// `last` is the file count of the task's schedule less one, so 3 for a set of four files. Tasks
// that belong to no update schedule show -2 there.
std::string TaskLine(int slot, std::string_view kind, std::string_view file_name, int index,
                     int last, uint32_t client) {
  char text[256];
  std::snprintf(text, sizeof(text), "\t\t-Task- %02d %s Filename: %s [%02d/%02d] Request: %s", slot,
                std::string(kind).c_str(), std::string(file_name).c_str(), index, last,
                DottedQuad(client).c_str());
  return Body(480, text);
}

// For the 136-byte request with three words announced and two sent, the arguments are 136, 4, 3
// and 2: the bytes that came, the bytes of the one missing word, and the words announced and used.
std::string PacketLack(int received, int lost, int announced, int used) {
  char text[160];
  std::snprintf(text, sizeof(text),
                "\t[Packet Lack] Only receive %d bytes(Lost %d bytes), MissingBlockSegment %d => "
                "%d",
                received, lost, announced, used);
  return Body(420, text);
}

// The client's address is fixed in the text, so this fits only requests sent by kClientA.
std::string TableFull(std::string_view table, std::string_view path) {
  return Body(485,
              std::string(table) + " is full; request of client 127.0.0.1 for " +
                  std::string(path) + " not taken.",
              "Reject");
}

using testing::WaitUntil;

// Stands in for the system's neighbour table, so that the MAC addresses in the log do not depend
// on the machine. An address other than kClientA has no row.
class FakeNeighbourTable final : public NeighbourTable {
 public:
  std::optional<NeighbourRow> Find(uint32_t address) const override {
    const NeighbourRow rows[] = {{kClientA, true, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}}};
    return FindRow(rows, address);
  }
};

// The image files, each filled with a byte pattern.
void WriteImage(const TempDir& dir, const std::string& relative, size_t size) {
  std::string content(size, '\0');
  // The pattern repeats every 251 bytes, which does not divide the block sizes, so neighbouring
  // blocks differ: block 0 starts with 0, block 1 with 1024 % 251 = 20. A test can thus tell from
  // a few bytes which offset of the file was read.
  for (size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>(i % 251);
  dir.WriteFile("images/" + relative, content);
}

// The dispatcher over real loopback connections, with fresh tables, lists and an image root.
// No task thread runs: the tests look at the tables once a connection has been handled. The
// tables' clock advances itself through the dispatcher's short waits; the notifier's clock
// stands still, so a delay-client job sends once and then waits to be stopped.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    log_.clock().SetAutoAdvance(true);
    tables_.CreateSemaphores();
    for (int slot = 0; slot < kTaskCount; ++slot)
      tables_.CreateTaskEvents(slot);
    ResetAll();
    // firmware/T1 is a set of four files with indexes 0 to 3 (MSR.img, wes.fsa, wes.f01, wes.f02);
    // README is not counted. firmware/T2 is a single-file set. snapshot/S1 has no MSR.img and so
    // starts at index 1. Many expected counts and indexes below follow from these files, so adding
    // one here changes them.
    WriteImage(dir_, kMsrPath, kMsrSize);
    WriteImage(dir_, "firmware/T1/wes.fsa", 5000);
    WriteImage(dir_, kF01Path, kF01Size);
    WriteImage(dir_, "firmware/T1/wes.f02", 3000);
    WriteImage(dir_, "firmware/T1/README", 100);
    WriteImage(dir_, "firmware/T2/base.sfs", 3000);
    WriteImage(dir_, "snapshot/S1/wes.fsa", 3000);
    WriteImage(dir_, "snapshot/S1/wes.f01", 3000);
  }

  // Done here and not in the constructor because ASSERT needs a function that returns void. Port 0
  // lets the system pick a free port, which Connect asks the listener for, so test runs side by
  // side do not collide.
  void SetUp() override {
    Result<TcpListener> listener = TcpListener::Listen(0, 8);
    ASSERT_TRUE(listener.ok()) << listener.error();
    listener_.emplace(std::move(listener.value()));
  }

  // Requests of the old protocol start delay-client jobs that outlive the request; they are
  // stopped while the tables, the log and the recording sender they use still exist.
  void TearDown() override { echo_.Stop(); }

  // The stalled-rounds tests change settings_ after dispatcher_ has been built and expect it to
  // obey the new values, so the context has to refer to the fixture's settings and not to a copy.
  RequestContext Context() {
    return RequestContext{tables_,       settings_,   log_.logger(),   log_.clock(),
                          registry_,     black_list_, single_clients_, echo_,
                          task_manager_, closer_,     image_root_};
  }

  // Every slot free, no schedule, no client, no single-client record.
  void ResetAll() {
    // The log, the recorded datagrams, the black list and the image files are left as they are.
    // Tests that loop over cases therefore compare against a Mark or an earlier datagram count.
    // The single-client records have to go, or lone requests of earlier cases would count towards
    // the limit of later ones.
    for (int slot = 0; slot < kTaskCount; ++slot)
      tables_.lifecycle.ResetTask(slot);
    for (int slot = 0; slot < kScheduleCount; ++slot)
      tables_.ResetSchedule(slot);
    tables_.ClearEchoSlots();
    registry_.Clear();
    single_clients_.Clear();
  }

  // A client connection from `client` whose request has been sent, and the server's end.
  struct Pending {
    Socket client;
    // Empty when the connection could not be made or accepted; the test failure has been recorded
    // by then, and the caller only has to stop.
    std::optional<TcpConnection> server;
  };

  Pending Connect(const std::vector<uint8_t>& request, uint32_t client) {
    Pending pending{Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), std::nullopt};
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(client);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener_->port());
    to.sin_addr.s_addr = htonl(kServer);
    if (!pending.client.valid() ||
        bind(pending.client.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(pending.client.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
      ADD_FAILURE() << "cannot connect from " << DottedQuad(client);
      return pending;
    }
    if (!request.empty()) {
      const ssize_t sent = send(pending.client.fd(), request.data(), request.size(), MSG_NOSIGNAL);
      EXPECT_EQ(sent, static_cast<ssize_t>(request.size()));
    }
    // Closes the sending direction only: the server meets the end of the request and does not wait
    // for more bytes, which matters for an empty request and for a list that is shorter than
    // announced. The client can still read the reply.
    shutdown(pending.client.fd(), SHUT_WR);
    // The kernel completes the connection and takes in the request while it sits in the listener's
    // queue, so one thread can connect, send and only then accept.
    Result<TcpConnection> accepted = listener_->Accept(kWaitMs);
    if (!accepted.ok()) {
      ADD_FAILURE() << "no connection accepted: " << accepted.error();
      return pending;
    }
    pending.server.emplace(std::move(accepted.value()));
    return pending;
  }

  static Answer ReadAnswer(const Socket& client) {
    Answer answer;
    timeval timeout{kWaitMs / 1000, 0};
    // Limits each recv, so a server that forgets to close the connection fails the test and does
    // not hang it.
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::array<uint8_t, 256> chunk{};
    // At most 64 reads of 256 bytes, so even a server that never stops sending cannot keep the
    // test here.
    for (int reads = 0; reads < 64; ++reads) {
      const ssize_t got = recv(client.fd(), chunk.data(), chunk.size(), 0);
      if (got == 0) {
        answer.ended = true;
        break;
      }
      // A timeout or a reset: what has arrived is kept and `ended` stays false, so the answer
      // cannot match one built by Ended.
      if (got < 0)
        break;
      answer.bytes.insert(answer.bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    return answer;
  }

  // Sends `request` from `client`, has the dispatcher handle the connection and reads the reply.
  Answer Exchange(const std::vector<uint8_t>& request, uint32_t client = kClientA) {
    Pending pending = Connect(request, client);
    if (!pending.server)
      return {};
    // Runs on the calling thread until the dispatcher has finished with the connection, so the
    // caller may look at the tables without waiting. The reply stays in the client's socket until
    // it is read below.
    dispatcher_.HandleConnection(std::move(*pending.server));
    return ReadAnswer(pending.client);
  }

  // The log is only appended to, so its present length marks where the next request's lines begin.
  // Set up schedules and clients before taking the mark, as registering a client logs a line too.
  size_t Mark() { return log_.Bodies().size(); }
  std::vector<std::string> LinesSince(size_t mark) {
    const std::vector<std::string> bodies = log_.Bodies();
    return {bodies.begin() + static_cast<std::ptrdiff_t>(std::min(mark, bodies.size())),
            bodies.end()};
  }

  // In the log and in a task's FilePath the root is joined with a backslash, while the part after
  // it keeps its slashes: <root>\firmware/T1/MSR.img. Tests that touch the disk build their paths
  // from dir_ instead.
  std::string FullPath(std::string_view normalised) const {
    return image_root_ + "\\" + std::string(normalised);
  }
  std::string NotFound(std::string_view normalised) const {
    return Body(462,
                "Could not find or access " + FullPath(normalised) +
                    ". Response File is not exist and quit.",
                "Error");
  }

  // `kind` carries its own article, as in "a folder" or "a FIFO". This line comes before the
  // NotFound line of the same request, never in place of it.
  std::string NotRegular(std::string_view normalised, std::string_view kind) const {
    return Body(463, FullPath(normalised) + " is " + std::string(kind) + ", not a regular file.",
                "Error");
  }

  // Takes schedule `slot` for the set in `folder` with `file_count` files, as a new schedule
  // does, with the set's files as they are now; returns its generation.
  uint64_t OpenSchedule(int slot, std::string_view folder, int32_t file_count) {
    Schedule& schedule = tables_.schedules[slot];
    // Describe starts a new generation of the slot, and PinSet and AddResend take that number to
    // show which use of the slot they mean. Tests that add resends later need the value returned.
    const uint64_t generation =
        schedule.Describe(log_.clock().LocalNow(), FullPath(folder), file_count);
    const std::string set_path(folder);
    schedule.PinSet(generation, PinnedSetOf(image_root_, set_path,
                                            CheckImageSet(image_root_, set_path), std::nullopt));
    schedule.ImageType.store(kImageFirmware);
    schedule.SetKind.store(kSetKindMulti);
    schedule.InUse.store(1);
    return generation;
  }

  void Register(uint32_t client, int32_t schedule) { registry_.RegisterClient(schedule, {client}); }

  // Fills slot `slot` as a running task of `schedule` for `path`.
  void PlaceTask(int slot, int32_t schedule, int32_t state, const std::string& path,
                 uint8_t type = kRequestNew) {
    // The draft keeps the path as it was spelled but parses its normalised form, as the tests
    // expect of real requests. The task carries the schedule's present generation, so open the
    // schedule before placing tasks in it. It has no client and no opened file.
    tables_.lifecycle.Create(
        slot,
        TaskDraft{.RequestType = type,
                  .CooldownSeconds = 5,
                  .RequestPath = path,
                  .FileInfo = ParseRequestPath(NormalisePath(path), image_root_),
                  .GroupAddressText = kCurrentGroupText},
        schedule, tables_.schedules[schedule].Generation.load());
    testing::MoveTaskTo(tables_, slot, state);
  }

  Task& TaskAt(int slot) { return tables_.tasks[slot]; }

  // The addresses in the order in which the clients joined; the lock is the one that guards the
  // task's list.
  std::vector<uint32_t> Clients(int slot) {
    Task& task = TaskAt(slot);
    MutexLock guard(task.lock);
    std::vector<uint32_t> clients;
    for (const ClientNode& node : task.ClientList)
      clients.push_back(node.Address.address);
    return clients;
  }

  // The blocks marked to be sent.
  std::vector<size_t> Marked(int slot) {
    // Indexes come out in ascending order, whatever the order of the words in the request's list.
    Task& task = TaskAt(slot);
    MutexLock guard(task.lock);
    std::vector<size_t> marked;
    for (size_t block = 0; block < task.BlockMap.size(); ++block) {
      if (task.BlockMap[block].load() == 1)
        marked.push_back(block);
    }
    return marked;
  }

  // Counts each slot that is not free, so tasks in cooldown or closing are included: such a slot
  // cannot take a new task either.
  int BusySlots() {
    return static_cast<int>(std::count_if(tables_.tasks.begin(), tables_.tasks.end(),
                                          [](Task& t) { return t.State.load() != kTaskFree; }));
  }
  // Tasks filed under kSingleSchedule or kOldSchedule do not mark a schedule as in use, so after a
  // lone or an old request this is still 0.
  int SchedulesInUse() {
    return static_cast<int>(std::count_if(tables_.schedules.begin(), tables_.schedules.end(),
                                          [](Schedule& s) { return s.InUse.load() != 0; }));
  }
  int EchoSlotsTaken() {
    return static_cast<int>(std::count_if(tables_.EchoSlots.begin(), tables_.EchoSlots.end(),
                                          [](auto& slot) { return slot.load() != kEchoFree; }));
  }

  // Nothing of the request stayed behind: no task, schedule, client or echo slot.
  void ExpectNothingTaken() {
    EXPECT_EQ(BusySlots(), 0);
    EXPECT_EQ(SchedulesInUse(), 0);
    EXPECT_THAT(registry_.Nodes(), IsEmpty());
    EXPECT_EQ(EchoSlotsTaken(), 0);
  }

  // Declared before log_, which is given its address.
  testing::RecordingSink shown_;  // the log lines as standard error shows them
  LogCapture log_{&shown_};
  FakeClock echo_clock_;
  Settings settings_ = Settings::BuiltIn();
  // The tables and the log run on one clock, so the time stamps and start times that a request
  // leaves behind agree.
  Tables tables_{log_.clock()};
  BlackList black_list_{log_.logger()};
  SingleClientRecords single_clients_;
  FakeNeighbourTable neighbours_;
  ClientRegistry registry_{tables_, settings_, log_.logger(), black_list_, neighbours_};
  RecordingUdpSender udp_{echo_clock_};
  SingleEcho echo_{tables_, log_.logger(), echo_clock_, udp_};
  // Not started: the tests look at the tables as the dispatcher left them.
  TaskManager task_manager_{tables_,   settings_,   log_.logger(),   log_.clock(),
                            registry_, black_list_, single_clients_, {}};
  DescriptorCloser closer_;
  TempDir dir_;
  const std::string image_root_ = (dir_.path() / "images").string();
  // Keep this below the members that Context() names: members are initialised in the order of
  // their declaration, and Context() runs at this point.
  RequestDispatcher dispatcher_{Context()};
  std::optional<TcpListener> listener_;
};

struct SendFailureCase {
  std::string name;
  std::vector<uint8_t> request;
  std::string last_line;
};

TEST_F(DispatcherTest, ReplyThatCannotBeSentIsLoggedAndKeepsWhatTheRequestDid) {
  const std::string unknown =
      Body(440, "Client 127.0.0.1       Unknown ID type: 0x07, request resend", "ERROR");
  const std::vector<SendFailureCase> cases = {
      {"progress acknowledgement", RequestBytes(kRequestProgress, 1, kF01Path, 1),
       Body(430, "Could not send give up message that may cause client wait to receive.", "ERROR")},
      {"missing file", Ask(kRequestNew, "firmware/T1/none.img"),
       Body(432, "Could not send file not exist that may cause client wait to receive.", "ERROR")},
      {"group", Ask(kRequestNew, kMsrPath),
       Body(434, "Could not send Multicast IP Address that may cause client failed to receive.",
            "ERROR")},
      {"unknown type: silent", RequestBytes(0x07, 1, kMsrPath), unknown},
  };
  // The tables are not reset between these cases. Of the four requests only the one for MSR.img
  // creates a task, so the checks after the loop look at slot 0 and schedule 0.
  for (const SendFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pending pending = Connect(c.request, kClientA);
    ASSERT_TRUE(pending.server.has_value());
    // The client resets the connection once its request is out.
    const linger abort{1, 0};
    // With a linger time of zero, closing the socket sends a reset in place of an orderly end.
    // Replacing the client's socket on the next line closes it, and the server's reply then fails
    // to go out.
    setsockopt(pending.client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    pending.client = Socket();
    const size_t mark = Mark();
    dispatcher_.HandleConnection(std::move(*pending.server));
    const std::vector<std::string> lines = LinesSince(mark);
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared, as the missing file and the new schedule log lines of their
    // own before the reply is tried.
    EXPECT_EQ(lines.back(), c.last_line);
    // This client is of the current protocol and would be sent a reply; the failure to send it
    // adds no line here, unlike in the three cases above.
    if (c.last_line == unknown) {
      EXPECT_EQ(lines.size(), 1U);
    }
  }
  // The task and its schedule stay.
  EXPECT_EQ(TaskAt(0).State.load(), kTaskCreated);
  EXPECT_EQ(tables_.schedules[0].InUse.load(), 1);
  EXPECT_EQ(registry_.FindRegisteredSchedule(kClientA), 0);
}

struct ProgressCase {
  std::string name;
  uint32_t client;
  uint8_t stage;
  std::string path;
  int32_t row;      // -1: nothing counted
  int counter = 0;  // 0..2
};

TEST_F(DispatcherTest, ProgressCountsInTheReportedRowAndIsAlwaysAcknowledged) {
  // With four files there are five rows: one for each index and one more for the file after the
  // last, which a client also asks for.
  OpenSchedule(0, "firmware/T1", 4);  // rows 0..4
  Register(kClientA, 0);
  Register(kClientC, 0);
  // The order matters, because the counts carry over: client A's second report of stage 1 and its
  // stage 0 add nothing only because its stage 1 was counted before. Client C has not reported
  // yet, so its stage 0 counts. The rows follow the file names: MSR.img is row 0, wes.f01 is 2 and
  // wes.f03 is 4.
  const std::vector<ProgressCase> cases = {
      {"stage 1 in the first counter", kClientA, 1, kF01Path, 2, 0},
      {"stage 2 in the second counter", kClientA, 2, kF01Path, 2, 1},
      {"stage 3 in the third counter", kClientA, 3, kF01Path, 2, 2},
      {"stage 0 in the first counter", kClientC, 0, kF01Path, 2, 0},
      {"a client repeating its report counts once", kClientA, 1, kF01Path, -1},
      {"stage 0 is the first counter's repeat", kClientA, 0, kF01Path, -1},
      {"stage 4 in the first counter", kClientA, 4, kMsrPath, 0, 0},
      {"the last row, FileCount", kClientA, 1, "firmware/T1/wes.f03", 4, 0},
      {"beyond the last row", kClientA, 1, "firmware/T1/wes.f04", -1},
      {"a path without an extension", kClientA, 1, "firmware/T1/README", -1},
      {"an unregistered client", kClientB, 1, kF01Path, -1},
  };
  const Schedule& schedule = tables_.schedules[0];
  // Reads rows -1 to 6 although only 0 to 4 exist, so a report counted next to the table's edge
  // would show up as well.
  const auto counters = [&] {
    std::vector<int32_t> all;
    for (int32_t row = -1; row <= 6; ++row) {
      for (int counter = 0; counter < kProgressCounters; ++counter)
        all.push_back(schedule.Progress(row, counter));
    }
    return all;
  };
  const size_t mark = Mark();
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> expected = counters();
    // The list starts at row -1, hence the + 1. With three counters a row, row 2 and counter 1 are
    // at (2 + 1) * 3 + 1 = 10. A row of -1 leaves the list as it was, and the comparison then
    // shows that nothing was counted.
    if (c.row >= 0)
      ++expected[static_cast<size_t>((c.row + 1) * kProgressCounters + c.counter)];
    // The stage travels in byte 1 of the request. The acknowledgement is the same whether or not
    // the report was counted, so the client learns nothing of a refusal.
    EXPECT_EQ(Exchange(RequestBytes(kRequestProgress, 1, c.path, c.stage), c.client),
              Ended({kReplyProgressAck}));
    EXPECT_EQ(counters(), expected);
  }
  EXPECT_THAT(LinesSince(mark), IsEmpty());
}

struct RefusalCase {
  std::string name;
  std::vector<uint8_t> request;
  Answer answer;
  std::vector<std::string> log;
};

TEST_F(DispatcherTest, RefusedRequestsAreAnsweredByKindAndTakeNothing) {
  // Files that would be reached if the path were taken as it stands.
  dir_.WriteFile("x", "outside");
  dir_.WriteFile("etc/passwd", "outside");
  const std::filesystem::path outside = dir_.WriteFile("outside.img", "outside");
  // The link's name lies inside the image root but its target does not, so the request has to be
  // refused by where the link leads.
  std::filesystem::create_symlink(outside, dir_.path() / "images/firmware/T1/link.img");
  // This file exists too; the tab in its name is what makes the request fail.
  WriteImage(dir_, "firmware/T1/a\tb.img", 100);
  // One character more than the longest name that is taken, as the test with 31 characters shows.
  const std::string long_name = std::string(28, 'n') + ".img";  // 32 characters
  WriteImage(dir_, "firmware/T1/" + long_name, 100);
  std::filesystem::create_directories(dir_.path() / "images/firmware/T1/sub.img");

  // Uses one path for the request and for the log line, so it has to be in normalised form
  // already. For other spellings, missing_as takes the two apart.
  const auto missing = [&](std::string_view path, uint8_t type = kRequestNew) {
    return RefusalCase{
        std::string(path), Ask(type, path), Ended({kReplyFileNotExist}), {NotFound(path)}};
  };
  // A path with backslashes is logged in its normalised form.
  const auto missing_as = [&](std::string_view path, std::string_view normalised) {
    return RefusalCase{std::string(path),
                       Ask(kRequestNew, path),
                       Ended({kReplyFileNotExist}),
                       {NotFound(normalised)}};
  };
  // The protocol byte decides between an error reply and silence, since an old client expects no
  // such code. A connection without a byte reads as type 0x00 with protocol 0, so it is closed in
  // silence as well. A path field without a zero byte is treated like an empty path.
  const std::vector<RefusalCase> cases = {
      {"unknown type, current client",
       RequestBytes(0x07, 1, kMsrPath),
       Ended({kReplyUnknownType}),
       {Body(440, "Client 127.0.0.1       Unknown ID type: 0x07, request resend", "ERROR")}},
      {"unknown type, old client",
       RequestBytes(0x07, 0, kMsrPath),
       kNoReply,
       {Body(440, "Client 127.0.0.1       Unknown ID type: 0x07, request resend", "ERROR")}},
      {"nothing received",
       {},
       kNoReply,
       {Body(440, "Client 127.0.0.1       Unknown ID type: 0x00, request resend", "ERROR")}},
      {"empty path",
       Ask(kRequestNew, ""),
       kNoReply,
       {Body(445, "Request Path is empty, quit it.")}},
      {"path field without an end",
       Ask(kRequestResend, std::string(96, 'a')),
       kNoReply,
       {Body(445, "Request Path is empty, quit it.")}},
      missing("firmware/T1/none.img"),
      missing("firmware/T1/none.img", kRequestResend),
      missing("firmware/T1/none.img", kRequestMemberResend),
      missing("../x"),
      missing("firmware/../../etc/passwd"),
      missing("/etc/passwd"),
      missing_as("..\\x", "../x"),
      missing_as("firmware\\..\\..\\etc\\passwd", "firmware/../../etc/passwd"),
      missing_as(".\\..\\x", "../x"),
      missing_as("\\etc\\passwd", "/etc/passwd"),
      missing_as("firmware\\T1\\link.img", "firmware/T1/link.img"),
      missing_as("firmware\\T1\\", "firmware/T1/"),
      missing("firmware/T1/a\tb.img"),
      missing("firmware/T1/link.img"),
      missing("firmware/T1/" + long_name),
      {"folder",
       Ask(kRequestNew, "firmware/T1/sub.img"),
       Ended({kReplyFileNotExist}),
       {NotRegular("firmware/T1/sub.img", "a folder"), NotFound("firmware/T1/sub.img")}},
      missing("firmware/T1/"),
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = Mark();
    EXPECT_EQ(Exchange(c.request), c.answer);
    // Compares the complete list of lines, so a refusal that logs one line too many fails here
    // too.
    EXPECT_EQ(LinesSince(mark), c.log);
    ExpectNothingTaken();
  }
  // A refused Resend must leave no record, or refusals would use up the few lone requests that a
  // client may make for one path.
  EXPECT_THAT(single_clients_.Records(), IsEmpty());
  EXPECT_THAT(udp_.datagrams(), IsEmpty());
}

TEST_F(DispatcherTest, OldClientIsToldOfAMissingFileByDatagramOnly) {
  // The datagram's tag is that of the path as the client sent it.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"firmware/T1/none.img", "firmware/T1/none.img"},
      {"../x", "../x"},
      {"firmware\\T1\\none.img", "firmware/T1/none.img"},
  };
  for (const auto& [path, normalised] : paths) {
    SCOPED_TRACE(path);
    // The datagram does not have to be out when the dispatcher returns, so the test waits until
    // the number grows. The count before the request is needed because datagrams of earlier paths
    // stay recorded.
    const size_t sent_before = udp_.datagrams().size();
    const size_t mark = Mark();
    EXPECT_EQ(Exchange(Ask(kRequestNew, path, 0)), kNoReply);
    EXPECT_THAT(LinesSince(mark), ElementsAre(NotFound(normalised)));
    ExpectNothingTaken();

    ASSERT_TRUE(WaitUntil([&] { return udp_.datagrams().size() > sent_before; }));
    const RecordingUdpSender::Datagram datagram = udp_.datagrams().back();
    EXPECT_EQ(datagram.destination, kOldGroup);
    // The tag is made from the raw path, since that is the only form the client knows:
    // firmware\T1\none.img has a tag of its own even though the log shows it with slashes.
    const HeaderDatagram expected = NotFoundDatagram(FileTag(path));
    EXPECT_EQ(datagram.bytes, std::vector<uint8_t>(expected.begin(), expected.end()));
    // It leaves from the address the client reached.
    EXPECT_EQ(udp_.sockets()[static_cast<size_t>(datagram.socket)].bound, int64_t{kServer});
  }
}

TEST_F(DispatcherTest, FileOfFourGibibytesIsRefusedAndOneByteLessIsTaken) {
  // resize_file extends the empty file without writing to it, so on a file system with sparse
  // files the 4 GiB take up almost no room.
  const auto sparse = [&](const std::string& relative, uintmax_t size) {
    const std::filesystem::path file = dir_.WriteFile("images/" + relative, "");
    std::filesystem::resize_file(file, size);
  };
  sparse("firmware/T3/big.img", uintmax_t{1} << 32);
  sparse("firmware/T3/most.img", (uintmax_t{1} << 32) - 1);

  size_t mark = Mark();
  EXPECT_EQ(Exchange(Ask(kRequestNew, "firmware/T3/big.img")), Ended({kReplyFileNotExist}));
  EXPECT_THAT(LinesSince(mark), ElementsAre(Body(464,
                                                 "File " + FullPath("firmware/T3/big.img") +
                                                     " is 4 GiB or larger and cannot be sent.",
                                                 "Error"),
                                            NotFound("firmware/T3/big.img")));
  ExpectNothingTaken();

  mark = Mark();
  EXPECT_EQ(Exchange(Ask(kRequestNew, "firmware/T3/most.img")), kGroup);
  // most.img is no file of a set by its name, so no schedule opens and the line shows -2 for the
  // last index.
  EXPECT_THAT(LinesSince(mark), ElementsAre(TaskLine(0, "New", "most.img", 0, -2, kClientA)));
  // The largest size that 32 bits can hold; one byte more would wrap to 0.
  EXPECT_EQ(TaskAt(0).FileSize.load(), 0xFFFFFFFFU);
  // 4294967295 / 1024 rounded up is 4194304. Rounding up by adding 1023 in 32 bits would overflow
  // here, so this size also checks the arithmetic.
  EXPECT_EQ(TaskAt(0).BlockCount.load(), 4194304U);
}

TEST_F(DispatcherTest, FifoOrDeviceIsRefusedWithoutBlockingAndTheNextRequestIsServed) {
  const std::filesystem::path folder = dir_.path() / "images/firmware/T1";
  // A plain open of a FIFO for reading blocks until a writer comes, and there is none: a
  // dispatcher that opened the file before looking at its kind would hang in this test.
  ASSERT_EQ(mkfifo((folder / "fifo.img").c_str(), 0644), 0);
  std::filesystem::create_symlink("fifo.img", folder / "to-fifo.img");
  // A link out of the root to a device is refused as outside, without a word about the device.
  std::filesystem::create_symlink("/dev/null", folder / "null.img");
  std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"firmware/T1/fifo.img",
       {NotRegular("firmware/T1/fifo.img", "a FIFO"), NotFound("firmware/T1/fifo.img")}},
      {"firmware/T1/to-fifo.img",
       {NotRegular("firmware/T1/to-fifo.img", "a FIFO"), NotFound("firmware/T1/to-fifo.img")}},
      {"firmware/T1/null.img", {NotFound("firmware/T1/null.img")}},
  };
  // A device node inside the root, where this system lets the test make one.
  if (mknod((folder / "tty.img").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    cases.push_back({"firmware/T1/tty.img",
                     {NotRegular("firmware/T1/tty.img", "a character device"),
                      NotFound("firmware/T1/tty.img")}});
  }
  for (const auto& [path, log] : cases) {
    SCOPED_TRACE(path);
    const size_t mark = Mark();
    EXPECT_EQ(Exchange(Ask(kRequestNew, path)), Ended({kReplyFileNotExist}));
    EXPECT_EQ(LinesSince(mark), log);
    ExpectNothingTaken();
  }
  // Shows that none of the refused files left the dispatcher stuck or a slot taken.
  EXPECT_EQ(Exchange(Ask(kRequestNew, kMsrPath)), kGroup);
}

TEST_F(DispatcherTest, TakesTheLongestFileNameAndALinkThatStaysInsideTheRoot) {
  const std::string name = std::string(27, 'n') + ".img";  // 31 characters
  WriteImage(dir_, "firmware/T1/" + name, 100);
  // The target is relative to the link's folder, so the link resolves to the set's own MSR.img.
  std::filesystem::create_symlink("MSR.img", dir_.path() / "images/firmware/T1/inner.img");

  EXPECT_EQ(Exchange(Ask(kRequestNew, "firmware/T1/" + name)), kGroup);
  EXPECT_EQ(Exchange(Ask(kRequestNew, "firmware/T1/inner.img")), kGroup);
  // The size is that of the link's target. The first request took slot 0, and as the two paths
  // differ the second got slot 1.
  EXPECT_EQ(TaskAt(1).FileSize.load(), kMsrSize);
  EXPECT_EQ(BusySlots(), 2);
}

TEST(NormalisePath, ReadsBothSeparatorsCollapsesRunsAndLeavesOutDotParts) {
  // Only "." parts and repeated separators are dropped. ".." stays, so that a later step can see
  // it and refuse the path. A leading separator also stays, as one slash, and keeps the path
  // absolute; a trailing one stays and marks the path as a folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"snapshot///S1//img.f02", "snapshot/S1/img.f02"},
      {"firmware\\T1\\MSR.img", "firmware/T1/MSR.img"},
      {"firmware\\/\\T1/\\\\MSR.img", "firmware/T1/MSR.img"},
      {"./firmware/./T1/MSR.img", "firmware/T1/MSR.img"},
      {"firmware/T1/.", "firmware/T1"},
      {".", ""},
      {"firmware/T1/.hidden", "firmware/T1/.hidden"},
      {"firmware\\..\\x", "firmware/../x"},
      {"\\\\etc\\passwd", "/etc/passwd"},
      {"/./etc", "/etc"},
      {"firmware\\T1\\\\", "firmware/T1/"},
  };
  for (const auto& [path, normalised] : cases)
    EXPECT_EQ(NormalisePath(path), normalised) << path;
}

TEST_F(DispatcherTest, BackslashPathIsServedAsItsSlashForm) {
  // The raw path names the task on the wire: its tag and the requests that share it.
  for (const std::string path :
       {"firmware\\T1\\MSR.img", "firmware\\\\T1/.\\MSR.img", ".\\firmware\\T1\\MSR.img"}) {
    SCOPED_TRACE(path);
    ResetAll();
    const size_t mark = Mark();
    EXPECT_EQ(Exchange(Ask(kRequestNew, path)), kGroup);
    // Client B spells the path just as client A did, so it joins A's task. A different spelling of
    // the same file would not be matched with it.
    EXPECT_EQ(Exchange(Ask(kRequestNew, path), kClientB), kGroup);

    const std::vector<std::string> lines = LinesSince(mark);
    // The first three lines (a blank one, the start banner and the folder search) are left out
    // here; the test of the first New request checks them.
    EXPECT_THAT(
        std::vector(lines.begin() + 3, lines.end()),
        ElementsAre(Body(472, "Total Files: 4, the Last file index: 3"),
                    Body(473, "Assign new Update Schedule ID 0"), Body(474, std::string(86, '=')),
                    Registered(1, 0, kClientA, kMacA),
                    TaskLine(0, "New", "MSR.img", 0, 3, kClientA), Registered(2, 0, kClientB)));
    const Schedule& schedule = tables_.schedules[0];
    EXPECT_EQ(schedule.SetPath(), FullPath("firmware/T1"));
    EXPECT_EQ(schedule.SetKind.load(), kSetKindMulti);
    EXPECT_EQ(schedule.FileCount.load(), 4);
    Task& task = TaskAt(0);
    {
      MutexLock guard(task.lock);
      // The task keeps both forms: the raw path, from which its tag is made, and the normalised
      // one, by which the file is found on disk.
      EXPECT_EQ(task.RequestPath, path);
      EXPECT_EQ(task.FileTag, FileTag(path));
      EXPECT_EQ(task.FilePath, FullPath(kMsrPath));
      EXPECT_EQ(task.FileInfo, ParseRequestPath(kMsrPath, image_root_));
    }
    EXPECT_EQ(task.FileSize.load(), kMsrSize);
    EXPECT_THAT(Clients(0), ElementsAre(kClientA, kClientB));
    EXPECT_EQ(BusySlots(), 1);
  }

  // A later file in backslash form finds the running schedule of its set.
  ResetAll();
  OpenSchedule(2, "firmware/T1", 4);
  // The schedule has been asked for files up to index 1. wes.f01 has index 2 and is therefore
  // next, so the client may still join.
  tables_.schedules[2].RequestedFileIndex.store(1);
  const size_t mark = Mark();
  EXPECT_EQ(Exchange(Ask(kRequestNew, "firmware\\T1\\wes.f01"), kClientB), kGroup);
  EXPECT_THAT(
      LinesSince(mark),
      ElementsAre(Body(500, "Client 127.0.0.2 join Schedule 2 with file: wes.f01.", {},
                       "FindExistUpdateGroup"),
                  Registered(1, 2, kClientB), TaskLine(0, "New", "wes.f01", 2, 3, kClientB)));
  EXPECT_EQ(TaskAt(0).ScheduleIndex.load(), 2);
  EXPECT_EQ(tables_.schedules[2].RequestedFileIndex.load(), 2);
  EXPECT_EQ(SchedulesInUse(), 1);
}

TEST_F(DispatcherTest, BlackListedClientIsGivenUpWhateverItAsks) {
  OpenSchedule(0, "firmware/T1", 4);
  Register(kClientA, 0);
  // The client is a registered member of a running schedule, so being on the black list has to
  // outweigh membership.
  black_list_.addClientToBlackList({kClientA});
  const size_t mark = Mark();
  const std::vector<std::vector<uint8_t>> requests = {
      RequestBytes(kRequestProgress, 1, kF01Path, 1),
      Ask(kRequestMemberResend, kF01Path),
      Ask(kRequestNew, kMsrPath),
      Ask(kRequestNew, kMsrPath, 0),
      Ask(kRequestResend, kF01Path),
      RequestBytes(0x07, 1, kMsrPath),
      Ask(kRequestNew, "firmware/T1/none.img"),
  };
  for (const std::vector<uint8_t>& request : requests) {
    SCOPED_TRACE(static_cast<int>(request[0]));
    // The answer is the same for the old protocol, for an unknown type and for a missing file, all
    // of which get other replies elsewhere. The empty log below shows that neither the type nor
    // the file was looked at.
    EXPECT_EQ(Exchange(request), Ended({kReplyGiveUp}));
  }
  EXPECT_THAT(LinesSince(mark), IsEmpty());
  EXPECT_EQ(BusySlots(), 0);
  // The progress report above was for wes.f01, row 2 of the set, and must not have been counted.
  EXPECT_EQ(tables_.schedules[0].Progress(2, 0), 0);
  EXPECT_THAT(udp_.datagrams(), IsEmpty());
}

TEST_F(DispatcherTest, FirstNewRequestOpensAScheduleAndStartsTheTask) {
  log_.clock().Advance(1234);
  const size_t mark = Mark();
  EXPECT_EQ(Exchange(Ask(kRequestNew, kMsrPath)), kGroup);

  const std::string folder = FullPath("firmware/T1");
  // The order of the lines is part of the check: the set is searched before the schedule gets its
  // number, and the client is registered before its task is announced.
  EXPECT_THAT(LinesSince(mark),
              ElementsAre("", Body(471, "=== New Schedule start " + std::string(63, '=')),
                          Body(80, "[Search folder] " + folder + "\\*", {}, "getLastFileIndex"),
                          Body(472, "Total Files: 4, the Last file index: 3"),
                          Body(473, "Assign new Update Schedule ID 0"),
                          Body(474, std::string(86, '=')), Registered(1, 0, kClientA, kMacA),
                          TaskLine(0, "New", "MSR.img", 0, 3, kClientA)));

  const Schedule& schedule = tables_.schedules[0];
  EXPECT_EQ(schedule.InUse.load(), 1);
  EXPECT_EQ(schedule.SetPath(), folder);
  EXPECT_EQ(schedule.ImageType.load(), kImageFirmware);
  EXPECT_EQ(schedule.SetKind.load(), kSetKindMulti);
  EXPECT_EQ(schedule.FileCount.load(), 4);
  EXPECT_EQ(schedule.LastFileIndex.load(), 3);
  EXPECT_EQ(schedule.FileRows(), 5U);
  EXPECT_EQ(schedule.NeverGiveUp.load(), 0);
  EXPECT_EQ(schedule.NoResponseCountdown.load(), 10 * 6000);
  EXPECT_EQ(schedule.RequestedFileIndex.load(), 0);
  // One below the index of the file that opened the schedule: MSR.img has index 0, so nothing is
  // done yet.
  EXPECT_EQ(schedule.CurrentDoneFileIndex.load(), -1);
  EXPECT_EQ(schedule.StartCounter.load(), log_.clock().Counter());
  // The clock was moved on by 1234 ms just before the request, so 31.234 shows that the schedule
  // took the time of the request and not that of the fixture's start.
  EXPECT_EQ(schedule.StartTime().second, 31);
  EXPECT_EQ(schedule.StartTime().millisecond, 234);
  EXPECT_EQ(schedule.FirstTaskPending.load(), 0);
  EXPECT_EQ(schedule.TaskCounter.load(), 1);
  EXPECT_EQ(schedule.ClientCount.load(), 1);
  EXPECT_EQ(registry_.FindRegisteredSchedule(kClientA), 0);

  Task& task = TaskAt(0);
  EXPECT_EQ(task.State.load(), kTaskCreated);
  EXPECT_EQ(task.ScheduleIndex.load(), 0);
  // Ties the task to this use of the schedule slot, so that it can be told from a later schedule
  // in the same slot.
  EXPECT_EQ(task.ScheduleGeneration.load(), schedule.Generation.load());
  EXPECT_EQ(task.NewProtocol.load(), 1);
  EXPECT_EQ(task.RequestType.load(), kRequestNew);
  EXPECT_EQ(task.WaitSeconds.load(), settings_.InitialFileDelayBase);
  EXPECT_EQ(task.WaitRounds.load(), 0);
  EXPECT_EQ(task.FileSize.load(), kMsrSize);
  // 20000 bytes are 19.53 blocks of 1024, so there are 20 with a short last one. A New request
  // marks them all.
  EXPECT_EQ(task.BlockCount.load(), 20U);
  EXPECT_EQ(Marked(0).size(), 20U);
  EXPECT_EQ(task.BeginningFile.load(), 1);
  EXPECT_EQ(task.TaskNumber.load(), 1);
  EXPECT_EQ(task.CooldownSeconds.load(), 5);
  EXPECT_EQ(task.EchoSlot.load(), -1);
  {
    MutexLock guard(task.lock);
    EXPECT_EQ(task.RequestPath, kMsrPath);
    EXPECT_EQ(task.FilePath, FullPath(kMsrPath));
    EXPECT_EQ(task.FileTag, FileTag(kMsrPath));
    EXPECT_EQ(task.GroupAddressText, kCurrentGroupText);
    EXPECT_EQ(task.FileInfo, ParseRequestPath(kMsrPath, image_root_));
  }
  EXPECT_THAT(Clients(0), ElementsAre(kClientA));
  // Wait(0) only polls: the event must have been set by the time the dispatcher returned, or the
  // slot's thread would never wake for the task.
  EXPECT_TRUE(tables_.TaskStartEvent[0]->Wait(0));
  EXPECT_EQ(BusySlots(), 1);
}

struct NewScheduleCase {
  std::string path;
  std::string normalised;
  std::string file_name;
  int32_t file_index;
  int32_t file_count;
  int32_t last_file_index;
  int32_t set_kind;
  int32_t never_give_up;
  int32_t beginning_file;
  int32_t current_done;
};

TEST_F(DispatcherTest, NewScheduleTakesItsShapeFromTheSet) {
  // snapshot/S1 starts at wes.fsa, so its two files have indexes 1 and 2: file_count is 2,
  // last_file_index is 2, and the file before the first, index 0, counts as done. The single-file
  // set in firmware/T2 is the one that never gives up and has no beginning file. The path with
  // repeated slashes must give the same numbers as the plain one.
  const std::vector<NewScheduleCase> cases = {
      {kMsrPath, kMsrPath, "MSR.img", 0, 4, 3, kSetKindMulti, 0, 1, -1},
      {"firmware//T1///MSR.img", kMsrPath, "MSR.img", 0, 4, 3, kSetKindMulti, 0, 1, -1},
      {"snapshot/S1/wes.fsa", "snapshot/S1/wes.fsa", "wes.fsa", 1, 2, 2, kSetKindMulti, 0, 1, 0},
      {"firmware/T2/base.sfs", "firmware/T2/base.sfs", "base.sfs", 0, 1, 0, kSetKindSingle, 1, 0,
       -1},
  };
  for (const NewScheduleCase& c : cases) {
    SCOPED_TRACE(c.path);
    ResetAll();
    const size_t mark = Mark();
    EXPECT_EQ(Exchange(Ask(kRequestNew, c.path)), kGroup);
    const std::vector<std::string> lines = LinesSince(mark);
    // The lines of a schedule without doubts: blank, banner, search, count at 3, number, rule,
    // registration and the task's line at 7.
    ASSERT_EQ(lines.size(), 8U);
    char total[80];
    std::snprintf(total, sizeof(total), "Total Files: %d, the Last file index: %d", c.file_count,
                  c.last_file_index);
    EXPECT_EQ(lines[3], Body(472, total));
    // The task's line shows the number of files less one, not the last index: for snapshot/S1 it
    // reads [01/01] although the last index is 2.
    EXPECT_EQ(lines[7], TaskLine(0, "New", c.file_name, c.file_index, c.file_count - 1, kClientA));

    const Schedule& schedule = tables_.schedules[0];
    EXPECT_EQ(schedule.InUse.load(), 1);
    EXPECT_EQ(schedule.FileCount.load(), c.file_count);
    EXPECT_EQ(schedule.LastFileIndex.load(), c.last_file_index);
    EXPECT_EQ(schedule.SetKind.load(), c.set_kind);
    EXPECT_EQ(schedule.NeverGiveUp.load(), c.never_give_up);
    EXPECT_EQ(schedule.CurrentDoneFileIndex.load(), c.current_done);
    EXPECT_EQ(schedule.RequestedFileIndex.load(), c.file_index);
    Task& task = TaskAt(0);
    EXPECT_EQ(task.BeginningFile.load(), c.beginning_file);
    // Every case here opens its schedule, so each task gets the delay of a first file, whatever
    // its index.
    EXPECT_EQ(task.WaitSeconds.load(), settings_.InitialFileDelayBase);
    // The search and the file tag take the path as received; the file is found normalised.
    {
      MutexLock guard(task.lock);
      EXPECT_EQ(task.RequestPath, c.path);
      EXPECT_EQ(task.FileTag, FileTag(c.path));
      EXPECT_EQ(task.FilePath, FullPath(c.normalised));
    }
  }
}

TEST_F(DispatcherTest, NewScheduleOfABrokenSetLogsRecordsAndRaisesItsDoubts) {
  WriteImage(dir_, "firmware/T3/MSR.img", 100);
  WriteImage(dir_, "firmware/T3/wes.fsa", 100);
  // Counted as a file of the set, which makes three files, although no client forms this name:
  // after wes.fsa they ask for wes.f01.
  WriteImage(dir_, "firmware/T3/wes.f1", 100);
  const std::string doubt =
      "wes.f1 breaks the chain of set files: clients ask for wes.f01, so wes.f1 is never sent";
  size_t mark = Mark();
  EXPECT_EQ(Exchange(Ask(kRequestNew, "firmware/T3/MSR.img")), kGroup);
  const std::vector<std::string> lines = LinesSince(mark);
  // The eight lines of any new schedule and one for the doubt.
  ASSERT_EQ(lines.size(), 9U);
  // What the clients are told stays as counted; the doubt follows the count.
  EXPECT_EQ(lines[3], Body(472, "Total Files: 3, the Last file index: 2"));
  EXPECT_EQ(lines[4], Body(475, doubt, "Doubt"));
  EXPECT_EQ(lines[5], Body(473, "Assign new Update Schedule ID 0"));
  const Schedule& schedule = tables_.schedules[0];
  EXPECT_EQ(schedule.FileCount.load(), 3);
  EXPECT_EQ(schedule.LastFileIndex.load(), 2);
  EXPECT_THAT(schedule.SetWarnings(), ElementsAre(doubt));
  std::vector<Warnings::Warning> raised = tables_.warnings.List();
  ASSERT_EQ(raised.size(), 1U);
  EXPECT_EQ(raised[0].kind, "image_set");
  // The warning is filed under the set and not under the schedule, so that the set's next schedule
  // can find it and withdraw it.
  EXPECT_EQ(raised[0].subject, "firmware/T3");
  EXPECT_EQ(raised[0].text, doubt);

  // Set right, the next schedule of the set has no doubt and takes the warning back.
  std::filesystem::rename(dir_.path() / "images/firmware/T3/wes.f1",
                          dir_.path() / "images/firmware/T3/wes.f01");
  ResetAll();
  mark = Mark();
  EXPECT_EQ(Exchange(Ask(kRequestNew, "firmware/T3/MSR.img")), kGroup);
  EXPECT_EQ(LinesSince(mark).size(), 8U);
  EXPECT_THAT(tables_.schedules[0].SetWarnings(), IsEmpty());
  EXPECT_THAT(tables_.warnings.List(), IsEmpty());
}

TEST_F(DispatcherTest, NewScheduleSummarisesManyDoubtsInOneWarning) {
  WriteImage(dir_, "firmware/T4/wes.fsa", 100);
  WriteImage(dir_, "firmware/T4/wes.f01", 100);
  WriteImage(dir_, "firmware/T4/wes.f03", 100);
  // Differs from wes.f01 in letter case only, so this set needs a file system that keeps the two
  // names apart.
  WriteImage(dir_, "firmware/T4/WES.F01", 100);
  // Enough copies to go past the 64 doubts that are shown one by one.
  for (int copy = 0; copy < 70; ++copy)
    WriteImage(dir_, "firmware/T4/wes.fsa.old" + std::to_string(copy), 10);
  const size_t mark = Mark();
  EXPECT_EQ(Exchange(Ask(kRequestNew, "firmware/T4/wes.fsa")), kGroup);
  const std::vector<std::string> lines = LinesSince(mark);
  // The search, "Total Files", 64 doubts and the line that counts the rest.
  ASSERT_GE(lines.size(), 3U + 64U + 1U);
  EXPECT_EQ(lines[4], Body(479,
                           "WES.F01 differs from wes.f01 only in letter case: clients ask for "
                           "wes.f01, so WES.F01 is never sent",
                           "Doubt"));
  EXPECT_EQ(
      lines[5],
      Body(478, "wes.fsa.old0 is not a file of the set, yet \"Total Files\" counts it", "Doubt"));
  // 72 doubts: the letter case, 70 copies, then the gap; the last 8 are only counted.
  EXPECT_EQ(lines[4 + 64], Body(481, "8 more doubts about this set are not shown", "Doubt"));
  EXPECT_EQ(lines[4 + 65], Body(473, "Assign new Update Schedule ID 0"));
  EXPECT_EQ(tables_.schedules[0].SetWarnings().size(), 64U);
  const std::vector<Warnings::Warning> raised = tables_.warnings.List();
  ASSERT_EQ(raised.size(), 1U);
  // One warning for each set, however many doubts there are: the text of the first doubt and the
  // total, which includes those that were not shown.
  EXPECT_EQ(raised[0].text,
            "WES.F01 differs from wes.f01 only in letter case: clients ask for wes.f01, so "
            "WES.F01 is never sent (72 doubts about this set in all)");
}

TEST_F(DispatcherTest, SetFolderThatCannotBeListedRefusesTheNewSchedule) {
  // Deeper than set/file: the file exists, but its set folder is unknown and has no listing.
  WriteImage(dir_, "firmware/T1/sub/MSR.img", 100);
  const size_t mark = Mark();
  EXPECT_EQ(Exchange(Ask(kRequestNew, "firmware/T1/sub/MSR.img")), Ended({kReplyFileNotExist}));
  // The banner of a new schedule is missing, so the request was refused before the slot was
  // touched. The file count of -1 below, the value of an unused slot, says the same.
  EXPECT_THAT(LinesSince(mark), ElementsAre(NotFound("firmware/T1/sub/MSR.img")));
  ExpectNothingTaken();
  EXPECT_EQ(tables_.schedules[0].FileCount.load(), -1);
}

TEST_F(DispatcherTest, OldClientGetsAnOldTaskFedByADelayClient) {
  const size_t mark = Mark();
  EXPECT_EQ(Exchange(Ask(kRequestNew, kMsrPath, 0)), GroupReply(kReplyGroup, kOldGroupText));

  Task& task = TaskAt(0);
  EXPECT_EQ(task.State.load(), kTaskCreated);
  EXPECT_EQ(task.ScheduleIndex.load(), kOldSchedule);
  EXPECT_EQ(task.NewProtocol.load(), 0);
  EXPECT_EQ(task.WaitSeconds.load(), 1);
  // 20000 / 8832 is 2.26, so three blocks. The same file has 20 blocks for a client of the current
  // protocol, because its block size is 1024.
  EXPECT_EQ(task.BlockCount.load(), 3U);  // 20000 bytes in blocks of 8832
  {
    MutexLock guard(task.lock);
    EXPECT_EQ(task.GroupAddressText, kOldGroupText);
  }
  // The task remembers which echo slot feeds it. For a task of the current protocol this is -1.
  EXPECT_EQ(task.EchoSlot.load(), 0);
  EXPECT_EQ(tables_.EchoSlots[0].load(), kEchoRunning);
  EXPECT_EQ(EchoSlotsTaken(), 1);
  EXPECT_EQ(SchedulesInUse(), 0);
  // Old tasks share kOldSchedule, which follows no set; an old request must not move its file
  // index.
  EXPECT_EQ(tables_.schedules[kOldSchedule].RequestedFileIndex.load(), -1);
  EXPECT_THAT(registry_.Nodes(), IsEmpty());

  // The delay client sends the file's first block to the old group.
  ASSERT_TRUE(WaitUntil([&] { return !udp_.datagrams().empty(); }));
  const RecordingUdpSender::Datagram block = udp_.datagrams().front();
  EXPECT_EQ(block.destination, kOldGroup);
  ASSERT_EQ(block.bytes.size(), kHeaderSize + kOldProtocolBlockSize);
  EXPECT_EQ(block.bytes[0], kDatagramData);
  EXPECT_EQ(ReadU32(block.bytes, kFileSizeOffset), kMsrSize);
  // Offset 250 of the file holds 250 by WriteImage's pattern, so the block really begins at the
  // file's start and right after the header.
  EXPECT_EQ(block.bytes[kHeaderSize + 250], 250);
  // Compared after the datagram has been seen, because the second line comes from the delay
  // client, which works apart from the dispatcher.
  EXPECT_THAT(LinesSince(mark), ElementsAre(TaskLine(0, "New", "MSR.img", 0, -2, kClientA),
                                            Body(1914, "\t\t\t\t\t\t Task 0:0 delay client start.",
                                                 {}, "SingleEcho")));
}

struct JoinStep {
  std::string name;
  std::vector<uint8_t> request;
  uint32_t client;
  Answer answer;
  std::vector<std::string> log;
  std::vector<uint32_t> clients;  // the task's client list afterwards
};

TEST_F(DispatcherTest, ClientsJoinARunningNewTaskOfTheirSchedule) {
  ASSERT_EQ(Exchange(Ask(kRequestNew, kMsrPath)), kGroup);  // schedule 0, task 0
  OpenSchedule(1, "firmware/T2", 1);
  Register(kClientC, 1);
  // A registered client is served within its own schedule: a task of another is not its task.
  const std::string own_task =
      Body(480, "\t\t-Task- 01 New Filename: MSR.img [00/00] Request: 127.0.0.3");
  const std::vector<uint32_t> a_b = {kClientA, kClientB};
  const std::vector<uint32_t> a_b_d = {kClientA, kClientB, kClientD};
  // The steps build on each other, so their order matters. The reply code tells a newcomer, who
  // gets the group reply, from a member who asks again and gets the member reply with the same
  // group; an old member who asks again gets no bytes at all. MemberResend is answered like a
  // newcomer even when the client is in the task already.
  const std::vector<JoinStep> steps = {
      {"an unregistered client joins and is registered",
       Ask(kRequestNew, kMsrPath),
       kClientB,
       kGroup,
       {Registered(2, 0, kClientB)},
       a_b},
      {"a member asking again",
       Ask(kRequestNew, kMsrPath),
       kClientA,
       GroupReply(kReplyMember, kCurrentGroupText),
       {},
       a_b},
      {"a member asking with Resend",
       Ask(kRequestResend, kMsrPath),
       kClientB,
       GroupReply(kReplyMember, kCurrentGroupText),
       {},
       a_b},
      {"an old member asking again", Ask(kRequestNew, kMsrPath, 0), kClientB, kNoReply, {}, a_b},
      {"a client of another schedule gets a task of its own",
       Ask(kRequestNew, kMsrPath),
       kClientC,
       kGroup,
       {own_task},
       a_b},
      {"a MemberResend of that client joins its own task",
       ListRequest(kRequestMemberResend, kMsrPath, {1}),
       kClientC,
       kGroup,
       {},
       a_b},
      // A New task takes no list: a short one is neither logged nor answered as short.
      {"a MemberResend with a short list is only checked",
       ListRequest(kRequestMemberResend, kMsrPath, {Blocks(0, 1)}, 2),
       kClientD,
       kGroup,
       {Registered(3, 0, kClientD)},
       a_b_d},
  };
  for (const JoinStep& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t mark = Mark();
    EXPECT_EQ(Exchange(step.request, step.client), step.answer);
    EXPECT_EQ(LinesSince(mark), step.log);
    EXPECT_EQ(Clients(0), step.clients);
  }
  // Clients A, B and D. Their repeated requests did not add them a second time, and client C is in
  // slot 1.
  EXPECT_EQ(TaskAt(0).ClientCount.load(), 3);
  EXPECT_EQ(registry_.FindRegisteredSchedule(kClientD), 0);
  EXPECT_EQ(registry_.FindRegisteredSchedule(kClientC), 1);
  EXPECT_EQ(Clients(1), std::vector<uint32_t>{kClientC});
  EXPECT_EQ(TaskAt(1).ScheduleIndex.load(), 1);
  // The short list of the last step asks for no second round, as a New task sends the whole file
  // anyway.
  EXPECT_EQ(tables_.ReloadSemaphore[0]->Drain(), 0);
  EXPECT_EQ(BusySlots(), 2);
}

TEST_F(DispatcherTest, FileOutsideAnySetIsSharedOnlyWithinItsSchedule) {
  OpenSchedule(2, "firmware/T1", 4);
  OpenSchedule(3, "firmware/T1", 4);
  Register(kClientB, 2);
  Register(kClientC, 3);
  Register(kClientD, 2);
  // Client C asks first and takes slot 0 for schedule 3. Client B asks for the same path but
  // belongs to schedule 2, so it gets slot 1, where client D, also of schedule 2, joins it.
  EXPECT_EQ(Exchange(Ask(kRequestNew, kF01Path), kClientC), kGroup);
  EXPECT_EQ(Exchange(Ask(kRequestNew, kF01Path), kClientB), kGroup);
  EXPECT_EQ(Exchange(Ask(kRequestNew, kF01Path), kClientD), kGroup);

  EXPECT_EQ(TaskAt(0).ScheduleIndex.load(), 3);
  EXPECT_THAT(Clients(0), ElementsAre(kClientC));
  EXPECT_EQ(TaskAt(1).ScheduleIndex.load(), 2);
  EXPECT_THAT(Clients(1), ElementsAre(kClientB, kClientD));
  // Both schedules were open before the request, so the task waits for the shorter or longer delay
  // set for a next file, not for that of a schedule's first file.
  EXPECT_EQ(TaskAt(1).WaitSeconds.load(), settings_.NextFileDelay);
  EXPECT_EQ(BusySlots(), 2);
}

struct MergeCase {
  std::string name;
  int32_t state;
  int32_t sending;  // counts on the task's sending semaphore
  uint32_t client;
  std::vector<uint8_t> request;
  std::vector<size_t> marked;
  Answer answer;
  int32_t reloads;
  std::vector<std::string> log;
};

TEST_F(DispatcherTest, ListIsMergedOnlyIntoATaskThatHasNotBegunSending) {
  // The 128 bytes of the fixed part and two list words of 4 bytes, where three were announced.
  const Answer partial = GroupReply(kReplyGroupPartial, kCurrentGroupText, 136);
  const std::vector<uint32_t> short_list = {Blocks(5, 5), Blocks(7, 7)};  // three announced
  // Each case starts with blocks 1 and 2 marked. A list that is merged adds to them and never
  // takes them away. The file has 40 blocks, so of Blocks(39, 45) only block 39 is marked. When
  // the list cannot be merged the client still joins and gets the plain group reply, even if its
  // list was short: the partial reply and the extra reload belong to a list that was used.
  const std::vector<MergeCase> cases = {
      {"Resend into a created task",
       kTaskCreated,
       0,
       kClientB,
       ListRequest(kRequestResend, kF01Path, {Blocks(5, 7)}),
       {1, 2, 5, 6, 7},
       kGroup,
       0,
       {}},
      {"Resend into a waiting task",
       kTaskWaiting,
       0,
       kClientB,
       ListRequest(kRequestResend, kF01Path, {Blocks(5, 7), Blocks(39, 45)}),
       {1, 2, 5, 6, 7, 39},
       kGroup,
       0,
       {}},
      {"MemberResend of a member",
       kTaskWaiting,
       0,
       kClientA,
       ListRequest(kRequestMemberResend, kF01Path, {Blocks(9, 9)}),
       {1, 2, 9},
       kGroup,
       0,
       {}},
      {"a short list",
       kTaskWaiting,
       0,
       kClientB,
       ListRequest(kRequestResend, kF01Path, short_list, 3),
       {1, 2, 5, 7},
       partial,
       1,
       {PacketLack(136, 4, 3, 2)}},
      {"into a transferring task",
       kTaskTransferring,
       0,
       kClientB,
       ListRequest(kRequestResend, kF01Path, {Blocks(5, 7)}),
       {1, 2},
       kGroup,
       0,
       {}},
      {"a short list into a transferring task",
       kTaskTransferring,
       0,
       kClientB,
       ListRequest(kRequestResend, kF01Path, short_list, 3),
       {1, 2},
       kGroup,
       0,
       {}},
      {"while the task is sending",
       kTaskWaiting,
       2,
       kClientB,
       ListRequest(kRequestResend, kF01Path, {Blocks(5, 7)}),
       {1, 2},
       kGroup,
       0,
       {}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    // A lone Resend task of client A: blocks 1 and 2.
    ASSERT_EQ(Exchange(ListRequest(kRequestResend, kF01Path, {Blocks(1, 2)}), kClientA), kGroup);
    ASSERT_EQ(TaskAt(0).ScheduleIndex.load(), kSingleSchedule);
    testing::MoveTaskTo(tables_, 0, c.state);
    // A count above zero on this semaphore stands for a transmission under way, while the task's
    // state still says that it is waiting.
    tables_.SendingSemaphore[0]->Release(c.sending);
    const size_t mark = Mark();

    EXPECT_EQ(Exchange(c.request, c.client), c.answer);
    EXPECT_EQ(LinesSince(mark), c.log);
    EXPECT_EQ(Marked(0), c.marked);
    // Client A is in the task from the start and must not be listed twice after its MemberResend.
    const std::vector<uint32_t> clients =
        c.client == kClientA ? std::vector<uint32_t>{kClientA} : std::vector{kClientA, c.client};
    EXPECT_EQ(Clients(0), clients);
    EXPECT_EQ(tables_.ReloadSemaphore[0]->Drain(), c.reloads);
    // The counts released above must be gone, so the dispatcher has to take them up rather than
    // leave them for the next round.
    EXPECT_EQ(tables_.SendingSemaphore[0]->Drain(), 0);
    EXPECT_EQ(tables_.MergeSemaphore[0]->Drain(), 0);
    EXPECT_EQ(BusySlots(), 1);
  }
}

TEST_F(DispatcherTest, MergeWaitsForTheMergeLockAndThenLooksAtTheState) {
  ASSERT_EQ(Exchange(ListRequest(kRequestResend, kF01Path, {Blocks(1, 2)}), kClientA), kGroup);
  Task& task = TaskAt(0);
  testing::MoveTaskTo(tables_, 0, kTaskWaiting);

  Pending pending = Connect(ListRequest(kRequestResend, kF01Path, {Blocks(5, 7)}), kClientB);
  ASSERT_TRUE(pending.server.has_value());
  // Declared before the lock, so that the lock is released before the thread is joined.
  std::optional<Waiter> handling;
  std::unique_lock merge_lock(task.merge_lock);
  handling.emplace([&](std::stop_token) {
    dispatcher_.HandleConnection(std::move(*pending.server));
    return true;
  });
  // The dispatcher is held up by merge_lock. If it looked at the state before taking the lock, it
  // would go on with the old answer, "waiting", and mark blocks 5 to 7 in a task that has been
  // admitted since.
  EXPECT_TRUE(handling->StillWaiting());
  // Admitted while the dispatcher waited: the list no longer goes in.
  tables_.lifecycle.Admit(0);
  merge_lock.unlock();
  ASSERT_TRUE(handling->Finished());

  // The client loses nothing but its list: it gets the ordinary reply and is in the task, and its
  // blocks have to wait for a later request.
  EXPECT_EQ(ReadAnswer(pending.client), kGroup);
  EXPECT_THAT(Marked(0), ElementsAre(1U, 2U));
  EXPECT_THAT(Clients(0), ElementsAre(kClientA, kClientB));
}

struct ListTaskCase {
  std::string name;
  uint8_t type;
  std::vector<uint8_t> request;
  Answer answer;
  int32_t wait_rounds;
  int32_t reloads;
  std::vector<std::string> log;
};

TEST_F(DispatcherTest, ListRequestCreatesATaskOfTheListedBlocksOnly) {
  // Two words that name three blocks, so a count of words and a count of blocks cannot be mistaken
  // for each other.
  const std::vector<uint32_t> arrived = {Blocks(3, 4), Blocks(10, 10)};
  // The task keeps the type of the request that made it, but the log calls both kinds "Resend".
  // Only a task made by Resend gets extra wait rounds, and only a short list leaves one reload
  // behind.
  const std::vector<ListTaskCase> cases = {
      {"Resend",
       kRequestResend,
       ListRequest(kRequestResend, kF01Path, arrived),
       kGroup,
       kResendWaitRounds,
       0,
       {TaskLine(0, "Resend", "wes.f01", 2, -2, kClientA)}},
      {"Resend with a short list",
       kRequestResend,
       ListRequest(kRequestResend, kF01Path, arrived, 3),
       GroupReply(kReplyGroupPartial, kCurrentGroupText, 136),
       kResendWaitRounds,
       1,
       {PacketLack(136, 4, 3, 2), TaskLine(0, "Resend", "wes.f01", 2, -2, kClientA)}},
      {"MemberResend",
       kRequestMemberResend,
       ListRequest(kRequestMemberResend, kF01Path, arrived),
       kGroup,
       0,
       0,
       {TaskLine(0, "Resend", "wes.f01", 2, -2, kClientA)}},
  };
  for (const ListTaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    // Stale counts of an earlier task in the slot are cleared first.
    tables_.ReloadSemaphore[0]->Release(5);
    const size_t mark = Mark();
    EXPECT_EQ(Exchange(c.request), c.answer);
    EXPECT_EQ(LinesSince(mark), c.log);
    Task& task = TaskAt(0);
    EXPECT_EQ(task.State.load(), kTaskCreated);
    EXPECT_EQ(task.RequestType.load(), c.type);
    EXPECT_EQ(task.ScheduleIndex.load(), kSingleSchedule);
    EXPECT_EQ(task.BlockCount.load(), 40U);
    EXPECT_THAT(Marked(0), ElementsAre(3U, 4U, 10U));
    EXPECT_EQ(task.WaitRounds.load(), c.wait_rounds);
    EXPECT_EQ(task.WaitSeconds.load(), settings_.ReSendingDelay);
    EXPECT_EQ(tables_.ReloadSemaphore[0]->Drain(), c.reloads);
    EXPECT_TRUE(tables_.TaskStartEvent[0]->Wait(0));
  }
}

TEST_F(DispatcherTest, NewRequestGetsATaskOfTheWholeFileBesideAListTask) {
  for (const uint8_t type : {kRequestResend, kRequestMemberResend}) {
    SCOPED_TRACE(static_cast<int>(type));
    ResetAll();
    ASSERT_EQ(Exchange(ListRequest(type, kF01Path, {Blocks(3, 4)}), kClientA), kGroup);
    // A client asking afresh would get two blocks there: it gets a task of its own.
    EXPECT_EQ(Exchange(Ask(kRequestNew, kF01Path), kClientB), kGroup);
    // The list task keeps its one client, so the blocks it sends are not taken for the whole file
    // by client B.
    EXPECT_THAT(Clients(0), ElementsAre(kClientA));
    EXPECT_THAT(Clients(1), ElementsAre(kClientB));
    EXPECT_EQ(TaskAt(1).RequestType.load(), kRequestNew);
    EXPECT_EQ(Marked(1).size(), 40U);
  }
}

struct AdmissionCase {
  std::string name;
  int32_t never_give_up;
  int32_t resends;  // earlier resends of wes.f01 in the schedule
  int32_t current_done;
  int32_t requested;
  std::string give_up_text;  // empty: a task is created
};

TEST_F(DispatcherTest, RegisteredClientIsGivenUpOnAMuchResentOrPassedFile) {
  const std::string resent = "The file firmware/T1/wes.f01 has resend 8 time, skip it.";
  const std::string slower =
      "Client: 127.0.0.1 request the file firmware/T1/wes.f01 has slower current files, skip it.";
  // wes.f01 has index 2, and the limit that applies here is 8 resends. A schedule that never gives
  // up allows three times as many, so 23 pass and 24 do not, and it ignores that the client is
  // behind. Being behind takes both conditions: the files done and the files requested must have
  // gone past index 2. When both reasons hold, the log names the one about being behind.
  const std::vector<AdmissionCase> cases = {
      {"below the retry limit", 0, 7, -1, -1, ""},
      {"at the retry limit", 0, 8, -1, -1, resent},
      {"behind the schedule", 0, 0, 3, 3, slower},
      {"behind the schedule and at the limit", 0, 8, 3, 3, slower},
      {"done beyond but not requested beyond", 0, 0, 3, 2, ""},
      {"never give up: at the retry limit", 1, 8, -1, -1, ""},
      {"never give up: below three times it", 1, 23, -1, -1, ""},
      {"never give up: at three times it", 1, 24, -1, -1, resent},
      {"never give up: behind the schedule", 1, 0, 3, 3, ""},
  };
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    const uint64_t generation = OpenSchedule(3, "firmware/T1", 4);
    Schedule& schedule = tables_.schedules[3];
    schedule.NeverGiveUp.store(c.never_give_up);
    schedule.CurrentDoneFileIndex.store(c.current_done);
    schedule.RequestedFileIndex.store(c.requested);
    // Row 2 is that of wes.f01. The generation must be the one OpenSchedule returned for this
    // case, as ResetAll and Describe have begun a new use of the slot.
    for (int i = 0; i < c.resends; ++i)
      schedule.AddResend(generation, 2);
    Register(kClientA, 3);
    const size_t mark = Mark();

    const Answer answer = Exchange(Ask(kRequestResend, kF01Path));
    if (c.give_up_text.empty()) {
      EXPECT_EQ(answer, kGroup);
      EXPECT_THAT(LinesSince(mark), ElementsAre(TaskLine(0, "Resend", "wes.f01", 2, 3, kClientA)));
      EXPECT_EQ(TaskAt(0).ScheduleIndex.load(), 3);
      // A request that is served counts as one more resend; one that is given up leaves the count
      // alone, as checked below.
      EXPECT_EQ(schedule.ResendCount(2), c.resends + 1);
      EXPECT_EQ(registry_.CountGivenUp(3), 0);
    } else {
      EXPECT_EQ(answer, Ended({kReplyGiveUp}));
      EXPECT_THAT(
          LinesSince(mark),
          ElementsAre(Body(466, c.give_up_text, "Give Up Client Request."),
                      Body(708,
                           ">> Schedule ID: 3 New Give up Client 127.0.0.1       by wes.f01, "
                           "Current Give Up 1",
                           {}, "MarkClientStatus")));
      EXPECT_EQ(BusySlots(), 0);
      EXPECT_EQ(schedule.ResendCount(2), c.resends);
      EXPECT_EQ(registry_.CountGivenUp(3), 1);
    }
  }
}

// With Count_Stalled_Rounds a client's Resend round counts against its Retry budget only when
// its list did not shrink since its previous one; the file's rounds stay capped at 4 x Retry.
TEST_F(DispatcherTest, StalledRoundsRuleChargesOnlyListsThatDidNotShrink) {
  struct Case {
    std::string name;
    std::vector<uint32_t> lengths;  // the client's list, in blocks, round by round
    int give_up_line;               // at the last round
    std::string give_up_text;
  };
  // The limit is 2. In the first case rounds 2 and 3 did not shrink, which uses up the budget, so
  // the fourth request is refused. In the second, rounds 2 and 4 are charged; the fifth list is
  // shorter but comes too late. In the third nothing is charged, and the ninth request meets the
  // cap of 4 * 2 = 8 rounds. The number of the log line tells the two reasons apart.
  const std::vector<Case> cases = {
      {"a list that does not shrink",
       {10, 10, 10, 10},
       467,
       "The missing list of client 127.0.0.1 for firmware/T1/wes.f01 did not shrink in 2 of the "
       "file's 3 resend rounds, skip it."},
      {"a list that shrinks now and then",
       {10, 10, 9, 9, 8},
       467,
       "The missing list of client 127.0.0.1 for firmware/T1/wes.f01 did not shrink in 2 of the "
       "file's 4 resend rounds, skip it."},
      {"a list that shrinks every round",
       {20, 19, 18, 17, 16, 15, 14, 13, 12},
       469,
       "The file firmware/T1/wes.f01 has resend 8 time, 4 times the limit of 2, although the "
       "missing list of client 127.0.0.1 still shrinks; skip it."},
  };
  settings_.ReSendingRetry = 2;
  settings_.ReSendingCountStalledRounds = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    OpenSchedule(3, "firmware/T1", 4);
    Register(kClientA, 3);
    // Each length but the last must be served; the last is sent after the loop and must be given
    // up.
    for (size_t round = 0; round + 1 < c.lengths.size(); ++round) {
      // Blocks(0, n - 1) names n blocks with a single word, so the lengths compared must be in
      // blocks: in words, each of these lists would have length 1.
      ASSERT_EQ(Exchange(ListRequest(kRequestResend, kF01Path, {Blocks(0, c.lengths[round] - 1)})),
                kGroup)
          << round;
      // The round ends: the client's next Resend opens the next one.
      tables_.lifecycle.ResetTask(0);
    }
    const size_t mark = Mark();
    EXPECT_EQ(Exchange(ListRequest(kRequestResend, kF01Path, {Blocks(0, c.lengths.back() - 1)})),
              Ended({kReplyGiveUp}));
    // Contains, because marking the client as given up logs a line of its own in the same request.
    EXPECT_THAT(LinesSince(mark), ::testing::Contains(Body(c.give_up_line, c.give_up_text,
                                                           "Give Up Client Request.")));
    EXPECT_EQ(registry_.CountGivenUp(3), 1);
  }
}

// A list that fills a whole request is the first of several (the rest comes in MemberResend
// requests): its length is no measure of the client's losses, so its rounds are not charged, and
// only the cap of 4 x Retry rounds of the file gives the client up.
TEST_F(DispatcherTest, StalledRoundsRuleDoesNotChargeAListThatFillsItsRequest) {
  settings_.ReSendingRetry = 2;
  settings_.ReSendingCountStalledRounds = true;
  OpenSchedule(3, "firmware/T1", 4);
  Register(kClientA, 3);
  // Every word names block 0. The list is full by its number of words, although it asks for a
  // single block, and its length never changes, which would be charged if it were measured.
  const std::vector<uint32_t> full(kMaxSegmentWords, Blocks(0, 0));
  // Eight rounds are the cap, 4 * 2. If the rounds were charged, the client would be given up
  // after three of them.
  for (int round = 0; round < 8; ++round) {
    ASSERT_EQ(Exchange(ListRequest(kRequestResend, kF01Path, full)), kGroup) << round;
    tables_.lifecycle.ResetTask(0);
  }
  const size_t mark = Mark();
  EXPECT_EQ(Exchange(ListRequest(kRequestResend, kF01Path, full)), Ended({kReplyGiveUp}));
  EXPECT_THAT(LinesSince(mark),
              ::testing::Contains(Body(469,
                                       "The file firmware/T1/wes.f01 has resend 8 time, 4 times "
                                       "the limit of 2, although the missing list of client "
                                       "127.0.0.1 still shrinks; skip it.",
                                       "Give Up Client Request.")));
}

TEST_F(DispatcherTest, ResendOutsideTheSetRowsCountsNothingAndIsStillServed) {
  OpenSchedule(0, "firmware/T1", 4);
  Register(kClientA, 0);
  // README gives no row in the set, so there is nothing to count the resend in. The request is
  // still served, within the client's schedule.
  EXPECT_EQ(Exchange(Ask(kRequestResend, "firmware/T1/README")), kGroup);
  EXPECT_EQ(TaskAt(0).ScheduleIndex.load(), 0);
  // Also looks at the rows just outside 0 to 4, where a wrong index would land first.
  for (int32_t row = -1; row <= 5; ++row)
    EXPECT_EQ(tables_.schedules[0].ResendCount(row), 0) << row;
}

TEST_F(DispatcherTest, ResendClosesOnlyTheCooldownSiblingsOfItsScheduleAndFile) {
  OpenSchedule(0, "firmware/T1", 4);
  OpenSchedule(1, "firmware/T1", 4);
  Register(kClientA, 1);
  // Slot 0 has the schedule and the file of the request and is the only one to close. Slot 1 has
  // another schedule and slot 2 another file. Slot 3 would be a task to join, but its raw path
  // differs, so the request gets slot 4 as its own.
  PlaceTask(0, 1, kTaskCooldown, kF01Path);
  PlaceTask(1, 0, kTaskCooldown, kF01Path);
  PlaceTask(2, 1, kTaskCooldown, "firmware/T1/wes.f02");
  // Waiting for the same file under another spelling of its path.
  PlaceTask(3, 1, kTaskWaiting, "firmware//T1/wes.f01");

  EXPECT_EQ(Exchange(Ask(kRequestResend, kF01Path)), kGroup);
  EXPECT_EQ(TaskAt(4).State.load(), kTaskCreated);
  EXPECT_EQ(TaskAt(4).ScheduleIndex.load(), 1);
  EXPECT_EQ(TaskAt(0).State.load(), kTaskClosing);
  // No cooldown is left, so the closing task gives up its slot without waiting out the 5 seconds
  // it had.
  EXPECT_EQ(TaskAt(0).CooldownSeconds.load(), 0);
  for (const int slot : {1, 2}) {
    EXPECT_EQ(TaskAt(slot).State.load(), kTaskCooldown) << slot;
    EXPECT_EQ(TaskAt(slot).CooldownSeconds.load(), 5) << slot;
  }
  EXPECT_EQ(TaskAt(3).State.load(), kTaskWaiting);
}

TEST_F(DispatcherTest, FifthLoneRequestInARowForAPathIsRejected) {
  // The slot is freed after each request, so every request makes a new task. Otherwise the client
  // would be a member of the first task and would not be counted as asking anew.
  for (int request = 1; request <= 4; ++request) {
    SCOPED_TRACE(request);
    EXPECT_EQ(Exchange(Ask(kRequestResend, kF01Path)), kGroup);
    EXPECT_EQ(TaskAt(0).ScheduleIndex.load(), kSingleSchedule);
    tables_.lifecycle.ResetTask(0);  // as its thread does once the task has ended
  }
  const size_t mark = Mark();
  // The limit holds although the slot is free and the file exists: it counts the lone requests in
  // a row and not the tasks that are running.
  EXPECT_EQ(Exchange(Ask(kRequestResend, kF01Path)), Ended({kReplyGiveUp}));
  EXPECT_THAT(LinesSince(mark), ElementsAre(Body(468, "Reject single client!", "Reject")));
  EXPECT_EQ(BusySlots(), 0);
}

struct FullCase {
  std::string name;
  // Fills one table and leaves the others free, so that the refusal can only come from the table
  // named in the case.
  std::function<void(Tables&)> fill;
  uint8_t protocol;
  Answer answer;
  std::string table;
};

TEST_F(DispatcherTest, FullTableRefusesTheRequestAndPlacesNothing) {
  const std::vector<FullCase> cases = {
      {"task table, current client",
       [](Tables& tables) {
         for (int slot = 0; slot < kTaskCount; ++slot) {
           // An empty draft will do, because a slot counts as taken by its state alone. Cooldown
           // is used as a state in which the task can no longer be joined.
           tables.lifecycle.Create(slot, TaskDraft{}, kSingleSchedule,
                                   tables.schedules[kSingleSchedule].Generation.load());
           testing::MoveTaskTo(tables, slot, kTaskCooldown);
         }
       },
       1, Ended({kReplyUnknownType}), "The task table"},
      {"task table, old client",
       [](Tables& tables) {
         for (int slot = 0; slot < kTaskCount; ++slot) {
           tables.lifecycle.Create(slot, TaskDraft{}, kSingleSchedule,
                                   tables.schedules[kSingleSchedule].Generation.load());
           testing::MoveTaskTo(tables, slot, kTaskCooldown);
         }
       },
       0, kNoReply, "The task table"},
      {"schedule table",
       [](Tables& tables) {
         // Only the slots for update schedules are taken; the special ones, such as
         // kSingleSchedule, are not handed out to new sets.
         for (int slot = 0; slot < kUpdateScheduleCount; ++slot)
           tables.schedules[slot].InUse.store(1);
       },
       1, Ended({kReplyUnknownType}), "The schedule table"},
      {"delay client table",
       [](Tables& tables) {
         for (std::atomic<int32_t>& slot : tables.EchoSlots)
           slot.store(kEchoRunning);
       },
       0, kNoReply, "The delay client table"},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    c.fill(tables_);
    // The numbers before the request are the yardstick, since the filled table is itself counted.
    // A request refused at one table must also give back what it had taken in another: with no
    // delay client, no old task may remain.
    const int busy = BusySlots();
    const int in_use = SchedulesInUse();
    const int echo_taken = EchoSlotsTaken();
    const size_t mark = Mark();

    EXPECT_EQ(Exchange(Ask(kRequestNew, kMsrPath, c.protocol)), c.answer);
    EXPECT_THAT(LinesSince(mark), ElementsAre(TableFull(c.table, kMsrPath)));
    EXPECT_EQ(BusySlots(), busy);
    EXPECT_EQ(SchedulesInUse(), in_use);
    EXPECT_EQ(EchoSlotsTaken(), echo_taken);
    EXPECT_THAT(registry_.Nodes(), IsEmpty());
  }
  EXPECT_THAT(udp_.datagrams(), IsEmpty());
}

struct WindowCase {
  std::string name;
  std::string set;  // the folder of the running schedules
  int32_t requested;
  std::string path;
  int32_t expected;
};

// Calls the search directly, without a connection, so the result does not depend on whether the
// files exist: firmware/T3 and images/T1 have no folder here.
TEST_F(DispatcherTest, FindExistUpdateGroupTakesARunningScheduleWithinTheIndexWindow) {
  // The indexes are MSR.img 0, wes.fsa 1, wes.f01 2, wes.f02 3, wes.f03 4 and wes.f04 5. A
  // schedule fits when the file lies one or two beyond the index it was last asked for: with 1,
  // indexes 2 and 3 fit, but 1 and 4 do not. A fresh schedule stands at -1, so index 0 fits. Index
  // 5 is refused although it is only two beyond 3.
  const std::vector<WindowCase> cases = {
      {"one beyond", "firmware/T1", 1, kF01Path, 2},
      {"two beyond", "firmware/T1", 1, "firmware/T1/wes.f02", 2},
      {"three beyond", "firmware/T1", 1, "firmware/T1/wes.f03", kSingleSchedule},
      {"already requested", "firmware/T1", 1, "firmware/T1/wes.fsa", kSingleSchedule},
      {"the first file of a fresh schedule", "firmware/T1", -1, kMsrPath, 2},
      {"index 4", "firmware/T1", 2, "firmware/T1/wes.f03", 2},
      {"index 5", "firmware/T1", 3, "firmware/T1/wes.f04", kSingleSchedule},
      {"another set", "firmware/T1", 1, "firmware/T3/wes.f01", kSingleSchedule},
      {"neither firmware nor snapshot", "images/T1", 1, "images/T1/wes.f01", kSingleSchedule},
  };
  TaskCreation creation(Context());
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    // Schedule 1 would fit but is not in use; 2 and 5 both fit, and the lower one is taken.
    tables_.schedules[1].Describe(log_.clock().LocalNow(), FullPath(c.set), 4);
    tables_.schedules[1].RequestedFileIndex.store(c.requested);
    for (const int slot : {2, 5}) {
      OpenSchedule(slot, c.set, 4);
      tables_.schedules[slot].RequestedFileIndex.store(c.requested);
    }
    const FileInfo info = ParseRequestPath(c.path, image_root_);
    const size_t mark = Mark();

    EXPECT_EQ(creation.FindExistUpdateGroup(info, {kClientA}), c.expected);
    if (c.expected == kSingleSchedule) {
      // kSingleSchedule means that no schedule fits; finding none is not logged.
      EXPECT_THAT(LinesSince(mark), IsEmpty());
    } else {
      EXPECT_THAT(LinesSince(mark),
                  ElementsAre(Body(
                      500, "Client 127.0.0.1 join Schedule 2 with file: " + info.FileName + ".", {},
                      "FindExistUpdateGroup")));
    }
  }
}

TEST_F(DispatcherTest, LateClientJoinsTheRunningScheduleOfItsSet) {
  OpenSchedule(2, "firmware/T1", 4);
  tables_.schedules[2].RequestedFileIndex.store(1);
  const size_t mark = Mark();
  EXPECT_EQ(Exchange(Ask(kRequestNew, kF01Path), kClientB), kGroup);
  EXPECT_THAT(
      LinesSince(mark),
      ElementsAre(Body(500, "Client 127.0.0.2 join Schedule 2 with file: wes.f01.", {},
                       "FindExistUpdateGroup"),
                  Registered(1, 2, kClientB), TaskLine(0, "New", "wes.f01", 2, 3, kClientB)));
  EXPECT_EQ(registry_.FindRegisteredSchedule(kClientB), 2);
  EXPECT_EQ(TaskAt(0).ScheduleIndex.load(), 2);
  // The client is new but the schedule is not, so its task gets the delay of a next file.
  EXPECT_EQ(TaskAt(0).WaitSeconds.load(), settings_.NextFileDelay);
  // Moved on from 1 to 2, which shifts the window for the clients that come after.
  EXPECT_EQ(tables_.schedules[2].RequestedFileIndex.load(), 2);
  EXPECT_EQ(SchedulesInUse(), 1);
}

// What an administrator does to the set's files after its schedule opened.
enum class SetChange { kRenamedOver, kFolderSwapped, kDeleted };

struct PinnedSetCase {
  std::string name;
  SetChange change;
  uint32_t client;  // kClientA is the schedule's member; kClientB joins it late
  std::vector<uint8_t> request;
  std::string file;  // the file the request's task sends
};

TEST_F(DispatcherTest, ScheduleSendsTheSetAsItWasWhenItOpened) {
  const std::string set = dir_.path() / "images/firmware/T1";
  // The two files that the requests below ask for, with the sizes they have when the schedule
  // opens. Each size differs from that of the replacement.
  const std::map<std::string, uint32_t> old_sizes = {{"wes.fsa", 5000}, {"wes.f01", kF01Size}};
  const std::vector<PinnedSetCase> cases = {
      {"renamed over, New of the member", SetChange::kRenamedOver, kClientA,
       Ask(kRequestNew, kF01Path), "wes.f01"},
      {"renamed over, Resend of the member", SetChange::kRenamedOver, kClientA,
       ListRequest(kRequestResend, kF01Path, {Blocks(3, 5)}), "wes.f01"},
      {"renamed over, a late joiner", SetChange::kRenamedOver, kClientB,
       Ask(kRequestNew, "firmware/T1/wes.fsa"), "wes.fsa"},
      {"folder swapped, New of the member", SetChange::kFolderSwapped, kClientA,
       Ask(kRequestNew, kF01Path), "wes.f01"},
      {"folder swapped, a late joiner", SetChange::kFolderSwapped, kClientB,
       Ask(kRequestNew, "firmware/T1/wes.fsa"), "wes.fsa"},
      {"deleted, Resend of the member", SetChange::kDeleted, kClientA,
       ListRequest(kRequestResend, kF01Path, {Blocks(0, 1)}), "wes.f01"},
  };
  for (const PinnedSetCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    // ResetAll does not touch the disk, so the folder is rebuilt as well. wes.f02 is not written
    // again, so from here on the set has three files.
    std::filesystem::remove_all(set);
    std::filesystem::remove_all(set + ".old");
    WriteImage(dir_, kMsrPath, kMsrSize);
    for (const auto& [name, size] : old_sizes)
      WriteImage(dir_, "firmware/T1/" + name, size);
    // Opens the schedule with the old files and makes client A its member. What happens to the
    // folder after this must not reach the schedule.
    ASSERT_EQ(Exchange(Ask(kRequestNew, kMsrPath)), kGroup);
    ASSERT_EQ(TaskAt(0).ScheduleIndex.load(), 0);

    // Differs from the old files in size and in content, so serving a new file by mistake shows in
    // both checks.
    const std::string replacement(777, 'N');
    switch (c.change) {
      case SetChange::kRenamedOver:
        for (const auto& [name, size] : old_sizes) {
          dir_.WriteFile("images/firmware/T1/" + name + ".new", replacement);
          // The name now leads to the new file. The old one has no name left but lives on for as
          // long as it is held open.
          std::filesystem::rename(set + "/" + name + ".new", set + "/" + name);
        }
        break;
      case SetChange::kFolderSwapped:
        // Here the old files keep their names but under another folder, and a complete new set
        // stands at the old path.
        std::filesystem::rename(set, set + ".old");
        for (const char* name : {"MSR.img", "wes.fsa", "wes.f01"})
          dir_.WriteFile(std::string("images/firmware/T1/") + name, replacement);
        break;
      case SetChange::kDeleted:
        // The names are gone with nothing in their place, so looking the file up again would end
        // in a "not found" reply.
        for (const auto& [name, size] : old_sizes)
          std::filesystem::remove(set + "/" + name);
        break;
    }

    ASSERT_EQ(Exchange(c.request, c.client), kGroup);
    // Slot 0 still holds the task of MSR.img that opened the schedule.
    Task& task = TaskAt(1);
    EXPECT_EQ(task.ScheduleIndex.load(), 0);
    EXPECT_EQ(task.FileSize.load(), old_sizes.at(c.file));
    std::shared_ptr<const ReadableFile> file;
    {
      MutexLock guard(task.lock);
      // Takes a share in the open file under the lock; the read below then needs no lock and stays
      // valid whatever becomes of the task.
      file = task.File;
    }
    ASSERT_NE(file, nullptr);
    std::array<char, 4> head{};
    ASSERT_TRUE(file->ReadAt(1, head).ok());
    // Offsets 1 to 4 of the byte pattern; a replaced file would give "NNNN". The length is passed
    // so that the string is built from exactly four bytes.
    EXPECT_EQ(std::string(head.data(), head.size()), std::string("\x01\x02\x03\x04", 4))
        << "the bytes of the file as the schedule opened it";
  }
}

TEST_F(DispatcherTest, GapInTheSetGivesTheMemberUpInsteadOfEndingItsSet) {
  // Leaves a hole in the middle: MSR.img, wes.fsa and wes.f02 remain, so the last index is still 3
  // while index 2 has no file.
  std::filesystem::remove(dir_.path() / "images" / kF01Path);
  ASSERT_EQ(Exchange(Ask(kRequestNew, kMsrPath)), kGroup);
  const size_t mark = Mark();
  // Client A became a member with the request above. To a client walking through the set "no such
  // file" means that the set is complete, so that reply here would leave it with half a set that
  // it takes for whole.
  EXPECT_EQ(Exchange(Ask(kRequestNew, kF01Path)), Ended({kReplyGiveUp}));
  EXPECT_THAT(
      LinesSince(mark),
      ElementsAre(Body(465,
                       "The set " + FullPath("firmware/T1") +
                           " has no file wes.f01 that clients can fetch, although its files run "
                           "to index 3: client 127.0.0.1 is given up instead of being told the "
                           "set ends here.",
                       "Give Up Client Request.")));
  // After the set's last file the set ends as it always has.
  EXPECT_EQ(Exchange(Ask(kRequestNew, "firmware/T1/wes.f03")), Ended({kReplyFileNotExist}));
  EXPECT_EQ(BusySlots(), 1);
}

// A walk through a set asks for files the set may lack: the one after its last, whose "no such
// file" ends the walk, and the optional first files (MSR.img, then base.sfs or rootfs.sfs) of a
// set that does not start with MSR.img. The log file keeps their line as it was, and standard
// error (the journal) shows it as information. Any other missing file stays an error there.
TEST_F(DispatcherTest, FilesAWalkMayFindMissingAreInformationAndOtherFilesErrors) {
  struct Case {
    std::string name;
    std::string path;
    bool member;  // asked by a member of the set's schedule
    LogPriority priority;
  };
  // snapshot/S1 ends with wes.f01, so its next file is wes.f02, and it has no MSR.img, which a
  // client tries first. firmware/T1 does start with MSR.img, so nobody has reason to try
  // rootfs.sfs there. wes.f04 is two past the end and is no step of a walk. firmware/wes.f03 has
  // the right kind of name but lies in no set's folder.
  const std::vector<Case> cases = {
      {"member, after wes.f02", "firmware/T1/wes.f03", true, LogPriority::kInfo},
      {"no member, after wes.f02", "firmware/T1/wes.f03", false, LogPriority::kInfo},
      {"no member, after wes.f01", "snapshot/S1/wes.f02", false, LogPriority::kInfo},
      {"a set that starts at wes.fsa", "snapshot/S1/MSR.img", false, LogPriority::kInfo},
      {"a single-file set, MSR.img", "firmware/T2/MSR.img", false, LogPriority::kInfo},
      {"a single-file set, after it", "firmware/T2/wes.fsa", false, LogPriority::kInfo},
      {"a single-file set, the other name", "firmware/T2/rootfs.sfs", false, LogPriority::kInfo},
      {"a set that starts at MSR.img", "firmware/T1/rootfs.sfs", false, LogPriority::kError},
      {"member, beyond the file after the last", "firmware/T1/wes.f04", true, LogPriority::kError},
      {"no member, a file of no set", "firmware/T1/none.img", false, LogPriority::kError},
      {"no member, not a set folder", "firmware/wes.f03", false, LogPriority::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    if (c.member) {
      // Opens the schedule of firmware/T1 and registers client A in it; without this request the
      // same question comes from a client that belongs to no schedule.
      ASSERT_EQ(Exchange(Ask(kRequestNew, kMsrPath)), kGroup);
    }
    const size_t mark = Mark();
    EXPECT_EQ(Exchange(Ask(kRequestNew, c.path)), Ended({kReplyFileNotExist}));
    // The log file's line is the same for all cases. Only the priority handed to shown_ tells an
    // expected miss from an error.
    EXPECT_THAT(LinesSince(mark), ElementsAre(NotFound(c.path)));
    ASSERT_FALSE(shown_.lines.empty());
    EXPECT_THAT(shown_.lines.back().text, ::testing::EndsWith(NotFound(c.path)));
    EXPECT_EQ(shown_.lines.back().priority, c.priority);
  }
}

}  // namespace
}  // namespace velmoran
