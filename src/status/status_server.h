#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "log/logger.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "status/status_report.h"

namespace httplib {
class Server;
}

namespace velmoran {

// The read-only HTTP status service: GET / (the status page), GET /api/status (the snapshot
// as JSON) and GET /metrics (the Prometheus exposition); any other path is 404 and any other
// method 405. It runs on its own threads and only reads what StatusReport reads.
//
// Bounded: a few worker threads, a short queue of accepted connections behind them (further
// connections wait in the listen backlog), requests of at most a few kilobytes, time-outs on
// slow peers, and one request per connection, so that an idle browser connection never holds a
// worker. A failed listen is logged and tried again every kRetryMs until it is stopped.
//
// Start and Stop are called by one thread.
class StatusServer {
 public:
  static constexpr int kWorkers = 4;
  static constexpr size_t kQueuedConnections = 16;
  static constexpr size_t kMaxBodyBytes = 1024;
  static constexpr int kTimeoutSeconds = 2;
  static constexpr int64_t kRetryMs = 5000;
  // How often the idle listening thread looks at a stop request that no wake-up reached.
  static constexpr int kStopPollMs = 1000;

  StatusServer(const StatusReport& report, Logger& logger, Clock& clock);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Listens on `address` from its own thread; returns at once.
  void Start(const Ipv4Endpoint& address);
  // Stops listening and waits for the threads; connections being served are cut short.
  void Stop();

  // The port listened on; 0 while not listening.
  uint16_t port() const { return port_.load(); }

 private:
  void Run(const Ipv4Endpoint& address, std::stop_token stop);

  const StatusReport& report_;
  Logger& logger_;
  Clock& clock_;
  std::unique_ptr<httplib::Server> server_;
  Ipv4Endpoint address_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint16_t> port_{0};
  std::jthread thread_;
};

}  // namespace velmoran
