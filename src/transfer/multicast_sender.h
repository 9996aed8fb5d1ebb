#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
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
// Thread-safe: every task thread calls TransferFile for its own slot; a call keeps no state
// beyond the task and schedule fields it updates.
class MulticastSender {
 public:
  static constexpr uint8_t kMulticastTtl = 1;
  static constexpr int kSendAttempts = 3;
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
  // Sends the data datagrams laid end to end in `bytes`, `stride` bytes apart, in one batch
  // where the socket can; each datagram that does not go out is tried up to kSendAttempts
  // times in all, every failure logged.
  void SendData(UdpSocket& socket, const Ipv4Endpoint& group, std::span<const uint8_t> bytes,
                size_t stride);

  Tables& tables_;
  const Settings& settings_;
  Logger& logger_;
  Clock& clock_;
  UdpSender& udp_;
};

}  // namespace velmoran
