#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <stop_token>
#include <string>
#include <thread>

#include "log/logger.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/result.h"
#include "platform/socket.h"
#include "platform/udp_sender.h"
#include "state/tables.h"

namespace velmoran {

// What a notifier job tells an old-protocol client.
enum class EchoKind : int32_t {
  kFileNotFound = 1,  // one not-found datagram: the requested file does not exist
  kDelayClient = 2,   // the file's first block, again and again, until the task's transfer begins
};

// One notifier job, filled by the request dispatcher.
struct EchoJob {
  EchoKind Kind = EchoKind::kFileNotFound;
  // The server's own address on the client's TCP connection; the notifier's datagrams leave
  // from its address part.
  Ipv4Endpoint LocalAddress{};
  // The requested path's file tag (sent by a not-found job; a delay-client job sends its task's
  // tag, which is the same).
  std::string FileTag;
  int32_t TaskSlot = -1;  // delay client: the slot of the client's task
  int32_t EchoSlot = -1;  // delay client: the EchoSlots entry the job owns, set to 1
};

// The single-client notifier: short-lived threads, one per old-client event.
//
// A not-found job sends one not-found datagram to 224.0.0.0:10081. A delay-client job reads the
// first 8832 bytes of its task's file and sends them as block 0 to the task's group every
// 10 ms for as long as its EchoSlots entry is not 2 (TransferFile sets 2 when the real transfer
// begins); then it frees the entry (0). A delay-client job that cannot start (socket, option or
// file failure) or is stopped frees its entry as well, and takes it off its task first, so that
// the task's transfer cannot later release an entry that a new job has taken meanwhile.
//
// A datagram that does not go out is counted as a send error, a delay-client job's also in its
// task's SendErrors and LastSendError; each job logs only its first failed send.
//
// Thread-safe: the request dispatcher starts jobs, the owner stops them all.
class SingleEcho {
 public:
  static constexpr uint8_t kMulticastTtl = 1;
  static constexpr int64_t kPollMs = 10;

  SingleEcho(Tables& tables, Logger& logger, Clock& clock, UdpSender& udp);
  // Stops and joins every job still running.
  ~SingleEcho();
  SingleEcho(const SingleEcho&) = delete;
  SingleEcho& operator=(const SingleEcho&) = delete;

  // Runs `job` on a thread of its own, first reaping the threads whose jobs have ended. For a
  // delay-client job the dispatcher fills the task and sets the task's EchoSlot before the
  // call. When no thread can be made, a delay-client job's entry is freed and the error is
  // returned.
  Status Start(EchoJob job);

  // Requests every running job to stop and joins their threads. A stopped delay-client job
  // frees its entry and logs its end line. Jobs started afterwards run as usual.
  void Stop();

  // Reaps the threads whose jobs have ended; returns how many are still kept.
  size_t Threads();

  // Runs one job on the calling thread until it ends or `stop` is requested.
  void Run(const EchoJob& job, std::stop_token stop = {});

 private:
  struct Worker {
    std::atomic<bool> finished{false};
    std::jthread thread;
  };

  void RunDelayClient(const EchoJob& job, UdpSocket& socket, std::stop_token stop);
  // Frees entry `echo_slot` of a delay-client job whose task's transfer has not claimed it.
  void ReleaseEntry(int32_t task_slot, int32_t echo_slot);
  // Moves the finished workers into `finished`, to be joined outside the lock.
  void ReapLocked(std::list<Worker>& finished) REQUIRES(mutex_);

  Tables& tables_;
  Logger& logger_;
  Clock& clock_;
  UdpSender& udp_;

  Mutex mutex_;
  std::list<Worker> workers_ GUARDED_BY(mutex_);
};

}  // namespace velmoran
