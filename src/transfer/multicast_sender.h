#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/udp_sender.h"
#include "state/tables.h"

namespace velmoran {

// Sends a task's file to the task's multicast group: one or more passes over the blocks its
// block map marks, as data datagrams paced by BroadcastDelay and BroadcastDelayInTime, then
// the end datagram, then the "[Transfer Info]" line. The datagrams between two pauses go out in
// batches, each as its own datagram on the wire, in block order.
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
  static constexpr int64_t kPassPauseMs = 1;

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

  Tables& tables_;
  const Settings& settings_;
  Logger& logger_;
  Clock& clock_;
  UdpSender& udp_;
};

}  // namespace velmoran
