#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/udp_sender.h"

namespace velmoran {

// A UDP sender for tests: sends nothing, keeps every datagram offered with its destination, the
// socket that sent it, the clock's counter at the send and the error it failed with. Failures
// can be set for the next sockets and sends. Thread-safe.
class RecordingUdpSender final : public UdpSender {
 public:
  struct Datagram {
    int socket = 0;  // which opened socket sent it, counting from 0
    Ipv4Endpoint destination;
    std::vector<uint8_t> bytes;
    int64_t counter = 0;
    int error = 0;  // nonzero: the send failed with this error and nothing went out
  };
  // How each opened socket was set up.
  struct SocketSetup {
    int ttl = -1;  // -1: not set
    int loop = -1;
    int64_t bound = -1;       // the bound address, -1: not bound
    int interface_index = 0;  // IP_MULTICAST_IF; 0: not set
    uint32_t interface_address = 0;
  };

  explicit RecordingUdpSender(const Clock& clock) : clock_(clock) {}

  // Errors the next opens and sockets give (0: none).
  int open_error = 0;
  int ttl_error = 0;
  int loop_error = 0;
  // Sends whose 1-based number is listed take fewer bytes than given.
  std::vector<int> short_sends;
  // Sends numbered fail_first to fail_last (1-based, every datagram offered counted, failed
  // ones included) fail with `send_error` and take nothing; 0: none fail.
  int send_error = 0;
  int fail_first = 1;
  int fail_last = std::numeric_limits<int>::max();
  // Batches go as one send that takes all their datagrams or none, as a segmented send does;
  // otherwise they go one by one.
  bool segmented_batches = false;

  Result<std::unique_ptr<UdpSocket>> Open() override;

  std::vector<Datagram> datagrams() const;
  std::vector<SocketSetup> sockets() const;
  // Sockets opened and not yet closed.
  int open_sockets() const;

 private:
  class Socket;

  const Clock& clock_;
  mutable Mutex mutex_;
  std::vector<Datagram> datagrams_ GUARDED_BY(mutex_);
  std::vector<SocketSetup> sockets_ GUARDED_BY(mutex_);
  int open_sockets_ GUARDED_BY(mutex_) = 0;
  int sends_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmoran
