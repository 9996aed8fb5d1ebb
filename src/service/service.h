#pragma once

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "control/control_server.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/descriptor_closer.h"
#include "platform/descriptor_limit.h"
#include "platform/multicast_interface.h"
#include "platform/neighbour_table.h"
#include "platform/udp_sender.h"
#include "platform/wire_protocol.h"
#include "request/dispatcher.h"
#include "service/intake_queue.h"
#include "state/black_list.h"
#include "state/client_registry.h"
#include "state/single_client_records.h"
#include "state/tables.h"
#include "state/task_manager.h"
#include "status/status_report.h"
#include "status/status_server.h"
#include "transfer/multicast_sender.h"
#include "transfer/show_result.h"
#include "transfer/single_echo.h"
#include "transfer/task_thread.h"

namespace velmoran {

struct ServiceOptions {
  uint16_t listen_port = kRequestPort;  // 0: a free port, for tests
  // Where multicast datagrams go; null: the system's UDP sockets. Tests give a recording one.
  UdpSender* udp = nullptr;
  // Replaces the port of the status address the settings give (0: a free port, for tests).
  std::optional<uint16_t> status_port;
  // The control socket of velmoran ctl; empty: none. Nothing: the service host chooses it
  // (ControlSocketPath).
  std::optional<std::string> control_socket = std::nullopt;
};

// The running service: the start-up sequence and every worker it starts, owned in one object so
// that a test can start a whole service in-process, stop it and throw it away.
//
// Start and Stop are called by one thread (the service host); the workers run on their own.
class Service {
 public:
  // Hundreds of clients may connect at once; a connection the backlog cannot hold costs its
  // client a one-second handshake retry. The system caps it at net.core.somaxconn.
  static constexpr int kListenBacklog = 1024;
  static constexpr int64_t kListenRetryMs = 5000;
  static constexpr int64_t kReadyDelayMs = 1000;

  Service(Clock& clock, Logger& logger, std::string app_path, ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts MainThread, which runs the start-up sequence and then accepts connections. Returns
  // once the version banner is queued, so that the log always begins with it.
  void Start();
  // Stops every worker and waits for them; the listening socket is closed.
  void Stop();

  IntakeQueue& intake_queue() { return intake_queue_; }
  Tables& tables() { return tables_; }
  ClientRegistry& registry() { return registry_; }
  BlackList& black_list() { return black_list_; }
  SingleClientRecords& single_clients() { return single_clients_; }
  const StatusReport& status_report() const { return status_report_; }
  // The settings in force, read at start before the port is listened on.
  const Settings& settings() const { return settings_; }
  // The port being listened on once "Ready to accept client" is logged; 0 before.
  uint16_t listening_port() const { return listening_port_.load(); }

 private:
  void MainThread(std::stop_token stop);
  void InitialEnvironment(std::stop_token stop);
  // Makes the multicast sockets send through the interface the settings name, and logs it.
  void ChooseMulticastInterface();
  // Warns once, in the log and on the status page, when a data datagram exceeds the MTU of the
  // multicast interface.
  void WarnOfFragmentation();
  // Logs the descriptor limit the service runs with, both figures.
  void LogDescriptorLimit(const DescriptorLimit& limit);
  void AcceptLoop(TcpListener& listener, std::stop_token stop);
  // The SocketHandle thread: answers the queued connections one at a time.
  void SocketHandle(std::stop_token stop);

  Clock& clock_;
  Logger& logger_;
  const std::string app_path_;
  const ServiceOptions options_;

  // Set by InitialEnvironment before any worker that reads them starts.
  std::string ImageRoot;
  Settings settings_;

  Tables tables_;
  std::unique_ptr<NeighbourTable> neighbours_;
  BlackList black_list_;
  SingleClientRecords single_clients_;
  ClientRegistry registry_;
  std::unique_ptr<UdpSender> system_udp_;
  // Every multicast socket comes from here: it sets the interface the settings choose.
  InterfaceUdpSender udp_;
  SingleEcho echo_;
  MulticastSender sender_;
  ResultReport report_;
  TaskManager task_manager_;
  DescriptorCloser closer_;
  RequestDispatcher dispatcher_;
  std::vector<std::unique_ptr<TaskThread>> task_threads_;
  ServiceStart start_;
  StatusReport status_report_;
  StatusServer status_server_;
  ControlServer control_server_;
  IntakeQueue intake_queue_;
  std::atomic<uint16_t> listening_port_{0};
  std::latch banner_logged_{1};
  std::jthread socket_handle_;
  std::jthread main_thread_;
};

// The executable's file version as "%d.%d.%d.%d".
std::wstring getSelfVersion();

}  // namespace velmoran
