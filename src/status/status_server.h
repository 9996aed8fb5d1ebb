#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "state/warnings.h"
#include "status/status_report.h"

namespace velmoran {

// The read-only HTTP status service: GET / (the status page), GET /api/status (the snapshot
// as JSON), GET /metrics (the Prometheus exposition) and GET /timeline/KEY.svg (a schedule's
// timeline, StatusReport::TimelineDrawing); any other path is 404 and any other method 405. It runs
// on its own thread and only reads what StatusReport reads.
//
// One thread serves every connection from one poll loop, so that no peer can hold it: one
// request per connection, whose request line and headers must arrive within kRequestMs of the
// clock's time from the accept (or the connection is closed) and take at most kMaxHeadBytes
// (a longer head is answered 431, or 414 when the request line alone is longer); the answer,
// and the wait for the peer's close after it, take at most kAnswerMs. A body is never read.
// At most kMaxConnections are open at once, and at most kMaxConnectionsPerPeer of them from one
// peer address (whatever its ports): a connection from a peer that holds as many already is
// closed at once, without an answer. When the table is full, a new connection closes the oldest
// one whose request has not come whole (Admit), so that silent or slow peers cannot keep others
// out; one whose request came whole (being answered, or its close awaited) is never closed for
// another, and while all are such, new ones wait in the listen backlog (at most kAnswerMs).
// Those closed for the rule are reset (no FIN, no TIME_WAIT). Since a connection is taken from
// the backlog as soon as it arrives, the backlog only holds what arrives between two passes of
// the loop: kListenBacklog holds a burst of hundreds, and one pass takes up to that many. A stop
// closes every connection at once. A failed listen is logged once, raises a "status_address"
// warning (taken back once listening succeeds) and is tried again every kRetryMs until it is
// stopped.
//
// Start and Stop are called by one thread.
class StatusServer {
 public:
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kMaxConnectionsPerPeer = 8;
  static constexpr int kListenBacklog = 1024;
  static constexpr size_t kMaxHeadBytes = 8192;
  static constexpr int64_t kRequestMs = 2000;
  static constexpr int64_t kAnswerMs = 2000;
  static constexpr int64_t kRetryMs = 5000;
  // How long the listener is left alone after accept ran out of descriptors.
  static constexpr int64_t kAcceptPauseMs = 100;
  // The longest wait of the loop: it also looks at a stop request that no wake-up reached.
  static constexpr int64_t kStopPollMs = 1000;

  // A connection held, as the admission rule sees it.
  struct HeldConnection {
    uint32_t peer = 0;      // the peer's IPv4 address
    bool complete = false;  // its request came whole: it is answered, or its close awaited
  };
  // What becomes of a new connection.
  struct Admission {
    enum class Kind {
      kAdmit,               // there is room: it is taken
      kAdmitClosingOldest,  // the table is full: held[closed] is closed, and it is taken
      kRefuse,              // it is closed at once: its peer holds its share, or nothing can go
    };
    Kind kind = Kind::kAdmit;
    size_t closed = 0;  // for kAdmitClosingOldest, the index in `held` of the one closed

    bool operator==(const Admission&) const = default;
  };
  // The admission rule for a new connection from `peer`, given the connections held, oldest
  // first: refused when `peer` holds kMaxConnectionsPerPeer of them; taken while fewer than
  // kMaxConnections are held; otherwise taken in place of the oldest one not complete, or
  // refused when every one is complete.
  static Admission Admit(std::span<const HeldConnection> held, uint32_t peer);
  // Whether a new connection, from a peer with room, could be taken: fewer than kMaxConnections
  // are held, or one of them is not complete. While not, the listener is left alone.
  static bool CanTakeMore(std::span<const HeldConnection> held);

  StatusServer(const StatusReport& report, Warnings& warnings, Logger& logger, Clock& clock);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Listens on `address` from its own thread; returns at once.
  void Start(const Ipv4Endpoint& address);
  // Stops listening, closes every connection and waits for the thread.
  void Stop();

  // The port listened on; 0 while not listening.
  uint16_t port() const { return port_.load(); }

 private:
  enum class Phase { kReading, kAnswering, kClosing };
  struct Connection {
    Socket socket;
    uint32_t peer = 0;  // the peer's IPv4 address
    Phase phase = Phase::kReading;
    int64_t deadline = 0;  // clock counter value at which it is closed
    std::string head;      // what came of the request so far
    std::string answer;    // the whole answer while it is sent
    size_t sent = 0;
  };

  void Run(const Ipv4Endpoint& address, std::stop_token stop);
  // Serves connections on `listener` until a stop, or until the listening socket fails.
  void Serve(const Socket& listener, int wake_fd, std::stop_token stop);
  // Takes the waiting connections by the admission rule while one could be taken; false when
  // the listener failed.
  bool AcceptWaiting(const Socket& listener);
  // connections_ as the admission rule sees them, into held_.
  void ViewHeld();
  // Reads what came, answers a complete or oversized head; false when it is to be closed.
  bool ReadHead(Connection& connection);
  // Sends what the peer takes of the answer, then waits for its close; false when it is to be
  // closed.
  bool SendAnswer(Connection& connection);
  static bool Drain(Connection& connection);
  void BeginAnswer(Connection& connection, std::string answer);
  std::string Answer(std::string_view head) const;
  int64_t TicksOf(int64_t ms) const;

  const StatusReport& report_;
  Warnings& warnings_;
  Logger& logger_;
  Clock& clock_;
  std::vector<Connection> connections_;  // used by the serving thread only
  std::vector<HeldConnection> held_;     // used by the serving thread only (ViewHeld)
  int64_t accept_paused_until_ = 0;      // used by the serving thread only
  std::atomic<uint16_t> port_{0};
  std::jthread thread_;
};

}  // namespace velmoran
