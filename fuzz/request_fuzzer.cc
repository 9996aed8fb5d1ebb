// One received request, handled by the real request dispatcher on a fresh service state.
//
// Each input is the one request a loopback TCP connection from 127.0.0.1 carries. The tables
// are reset before each input, so that inputs do not pile up tasks; then they take two fixed
// requests from another client, so that the input can also join or merge into tasks that are
// already waiting: a Resend of firmware/T1/wes.f01 with a list and a New of
// firmware/T2/base.sfs. Nothing is sent: the notifier records its datagrams, and the task
// manager and the task threads do not run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/descriptor_closer.h"
#include "platform/fake_clock.h"
#include "platform/neighbour_table.h"
#include "platform/recording_udp_sender.h"
#include "platform/wire_protocol.h"
#include "request/dispatcher.h"
#include "state/black_list.h"
#include "state/client_registry.h"
#include "state/single_client_records.h"
#include "state/tables.h"
#include "state/task_manager.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "transfer/single_echo.h"

namespace velmoran {
namespace {

constexpr uint32_t kFuzzClient = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kOtherClient = 0x7F000002;
constexpr int kWaitMs = 1000;

class EmptyNeighbourTable final : public NeighbourTable {
 public:
  std::optional<NeighbourRow> Find(uint32_t) const override { return std::nullopt; }
};

void WriteImage(const testing::TempDir& dir, const std::string& relative, size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>(i % 251);
  dir.WriteFile("images/" + relative, content);
}

// What lasts across inputs: the image folder and the listener the requests arrive on.
struct Fixture {
  Fixture() {
    WriteImage(dir, "firmware/T1/MSR.img", 20000);
    WriteImage(dir, "firmware/T1/wes.fsa", 5000);
    WriteImage(dir, "firmware/T1/wes.f01", 40960);
    WriteImage(dir, "firmware/T2/base.sfs", 3000);
    Result<TcpListener> listening = TcpListener::Listen(0, 8);
    if (!listening.ok())
      std::abort();
    listener.emplace(std::move(listening.value()));
  }

  testing::TempDir dir;
  const std::string image_root = (dir.path() / "images").string();
  std::optional<TcpListener> listener;
};

// The service's tables and lists, kept across inputs and returned before each to the state
// the start-up sequence leaves them in. Logs nowhere, but formats every line.
struct ServiceState {
  ServiceState() { clock.SetAutoAdvance(true); }

  void Reset() {
    // Fresh semaphores and events: no thread waits on them here, and their counts start over.
    tables.CreateSemaphores();
    for (int slot = 0; slot < kTaskCount; ++slot) {
      tables.CreateTaskEvents(slot);
      tables.lifecycle.ResetTask(slot);
    }
    for (int slot = 0; slot < kScheduleCount; ++slot)
      tables.ResetSchedule(slot);
    tables.ClearEchoSlots();
    registry.Clear();
    black_list.Clear();
    single_clients.Clear();
  }

  FakeClock clock;
  Logger logger{clock, "/dev/null"};
  Settings settings = Settings::BuiltIn();
  Tables tables{clock};
  BlackList black_list{logger};
  SingleClientRecords single_clients;
  EmptyNeighbourTable neighbours;
  ClientRegistry registry{tables, settings, logger, black_list, neighbours};
  // Not started: the inputs only see what the dispatcher does to the tables.
  TaskManager task_manager{tables,   settings,   logger,         clock,
                           registry, black_list, single_clients, {}};
  DescriptorCloser closer;
};

// What one input is handled by: the dispatcher and an old client notifier whose datagrams are
// recorded, both fresh. The notifier's clock stands still, so a delay-client job sends once and
// waits until it is stopped at the end of the input.
struct InputHandling {
  InputHandling(ServiceState& state, const std::string& image_root)
      : echo(state.tables, state.logger, echo_clock, udp),
        dispatcher(RequestContext{state.tables, state.settings, state.logger, state.clock,
                                  state.registry, state.black_list, state.single_clients, echo,
                                  state.task_manager, state.closer, image_root}) {}
  ~InputHandling() { echo.Stop(); }

  FakeClock echo_clock;
  RecordingUdpSender udp{echo_clock};
  SingleEcho echo;
  RequestDispatcher dispatcher;
};

// Sends `request` from `client` over loopback and has the dispatcher handle the connection;
// aborts when the loopback connection itself fails.
void Deliver(Fixture& fixture, InputHandling& handling, std::span<const uint8_t> request,
             uint32_t client) {
  // libFuzzer's timer signals may interrupt the connect; the helper rides them out.
  const Socket socket = testing::ConnectLoopbackFrom(fixture.listener->port(), client);
  if (!socket.valid()) {
    std::perror("loopback connection");
    std::abort();
  }
  if (!request.empty()) {
    ssize_t sent = 0;
    while ((sent = send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL)) < 0 &&
           errno == EINTR) {
    }
    if (sent != static_cast<ssize_t>(request.size()))
      std::abort();
  }
  // The request is there before the accept, and the receive takes it at once; the end of the
  // stream is only needed when there is none. The client's close resets the connection
  // (linger 0), so that no side keeps it in TIME-WAIT: loopback ports would run out.
  if (request.empty())
    shutdown(socket.fd(), SHUT_WR);
  const linger reset{1, 0};
  setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  Result<TcpConnection> accepted = fixture.listener->Accept(kWaitMs);
  if (!accepted.ok())
    std::abort();
  handling.dispatcher.HandleConnection(std::move(accepted.value()));
}

}  // namespace
}  // namespace velmoran

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmoran;
  if (size > kMaxRequestBytes)
    return -1;
  static Fixture fixture;
  static const std::vector<uint8_t> resend = *EncodeFileRequest(
      kRequestResend, 1, "firmware/T1/wes.f01", std::array<uint32_t, 2>{0 << 10 | 3, 30 << 10});
  static const std::vector<uint8_t> fresh =
      *EncodeFileRequest(kRequestNew, 1, "firmware/T2/base.sfs");

  static ServiceState state;

  state.Reset();
  {
    InputHandling handling(state, fixture.image_root);
    Deliver(fixture, handling, resend, kOtherClient);
    Deliver(fixture, handling, fresh, kOtherClient);
    Deliver(fixture, handling, std::span(data, size), kFuzzClient);
  }
  state.logger.WriteQueuedLines();
  return 0;
}
