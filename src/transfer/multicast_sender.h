#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/udp_sender.h"
#include "state/tables.h"
#include "transfer/paced_pass.h"

namespace velmoran {

// Sends a task's file to the task's multicast group: one or more passes over the blocks its
// block map marks, as data datagrams paced by BroadcastDelay and BroadcastDelayInTime
// (PacedPass), then the end datagram, then the "[Transfer Info]" line. The datagrams between two
// pauses go out in batches, each as its own datagram on the wire, in block order.
//
// A task of an update schedule sends at the schedule's pace: the configured one, or with
// //Pace/Adaptive the one its resend rounds found (AdaptivePace), which a Resend task adapts to
// its own round before it sends.
//
// A data datagram that does not go out is tried kSendAttempts times in all. The first
// kLoggedFailedSends failed sends of a transfer are logged, no more; each datagram lost shows at
// once in the task's SendErrors and LastSendError and in the service's counters, and a transfer
// that lost any ends with one line that counts them, names the error and the remedy, and is
// raised as the group's "send" warning. A transfer to the group that loses none clears it.
//
// Thread-safe: every task thread calls TransferFile for its own slot; a call keeps no state
// beyond the task and schedule fields it updates.
//
// A schedule's New task also digests its file while the first pass reads it, and keeps the
// SHA-256 on the schedule's pinned file; a file found changed in place closes its schedule
// (Schedule::CloseForChange) as well as ending the transfer as for a missing file.
class MulticastSender {
 public:
  static constexpr uint8_t kMulticastTtl = 1;
  static constexpr int kSendAttempts = 3;
  static constexpr int kLoggedFailedSends = 6;
  static constexpr int64_t kEndDatagramPauseMs = 5;

  MulticastSender(Tables& tables, const Settings& settings, Logger& logger, Clock& clock,
                  UdpSender& udp);

  // Sends the file of task slot `slot` of schedule `schedule_index` (0..9, or the pseudo
  // schedules 10 and 11); `label` names the task in the log. 1 when the transfer ran to its
  // end (also for a fast-terminated task, which sends only the end datagram); 0 when it failed
  // before sending data. A stop request ends the passes early.
  int TransferFile(std::string_view label, int32_t schedule_index, int slot,
                   std::stop_token stop = {});

 private:
  // Keeps `sha256` as the digest of pinned file `file` of the task's schedule and logs it, the
  // first time only.
  void RecordDigest(std::string_view label, const Task& task, const ReadableFile* file,
                    std::string sha256);

  // What one transfer sent, for its result line and the figures it updates.
  struct TransferFigures {
    double seconds = 0;
    int32_t passes = 0;
    int64_t blocks_per_pass = 0;
    size_t datagram_bytes = 0;
  };

  // The pace of the task's passes; for a task of an update schedule the schedule's, which a
  // Resend task with the adaptive pace first adapts to its round, logging a change.
  PacedPass::Rule PaceRule(std::string_view label, const Task& task, int32_t schedule_index,
                           int32_t file_index, uint32_t block_count);
  // The "[Transfer Info]" line.
  void LogTransferInfo(std::string_view label, const Task& task, const TransferFigures& figures);
  // After the passes: the service's counters, the schedule's send time and blocks sent and, for
  // a task that estimates it, the clients the schedule waits for.
  void RecordTransfer(std::string_view label, const Task& task, int32_t schedule_index,
                      int32_t file_index, const TransferFigures& figures);

  Tables& tables_;
  const Settings& settings_;
  Logger& logger_;
  Clock& clock_;
  UdpSender& udp_;
};

}  // namespace velmoran
