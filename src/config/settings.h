#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket.h"

namespace velmoran {

// The service's tunables, named as the system names them. Filled once at start-up by
// readXMLConfig before any worker starts, then only read; every thread may read them without a
// lock once they are handed out.
//
// A plain aggregate: the seventeen settings the system reads, then the optional ones.
struct Settings {
  // 127.0.0.1:10082: loopback only, unless the administrator sets another address.
  static constexpr Ipv4Endpoint kDefaultStatusAddress{0x7F000001, 10082};

  int32_t ParallelTransfer = 0;                // tasks sending at once
  int32_t StopFirmwareUpdateInIdle = 0;        // minutes; logged only
  int32_t StopFirmwareUpdateInNoResponse = 0;  // minutes
  int32_t DataBlock = 0;                       // bytes per block, current-protocol clients
  int32_t BroadcastDelay = 0;                  // milliseconds
  int32_t BroadcastDelayInTime = 0;            // data datagrams between pauses
  int32_t CompleteSend = 0;                    // passes over the blocks of a New transfer
  int32_t ResendSend = 0;                      // passes over the blocks of any other transfer
  int32_t AbandonTolerance = 0;                // tasks
  int32_t NotOneLessTriggerClient = 0;         // clients
  int32_t InitialFileDelayBase = 0;            // seconds
  int32_t InitialFileDelayIncrease = 0;        // seconds
  int32_t InitialFileMaximumWait = 0;          // seconds
  int32_t ReSendingDelay = 0;                  // seconds
  int32_t ReSendingRetry = 0;                  // resends
  int32_t ReSendingLastWait = 0;               // tenths of a second
  int32_t NextFileDelay = 0;                   // seconds

  // Where the read-only status service listens; nothing: it is off.
  std::optional<Ipv4Endpoint> StatusAddress = kDefaultStatusAddress;
  // The interface the multicast datagrams leave through: an IPv4 address of this machine or
  // an interface name; empty: the system's routing chooses.
  std::string MulticastInterface;
  // Prompt rounds, for an administrator who knows the fleet; unset, every round keeps its
  // fixed waits. The clients a schedule's first task waits for: its gathering ends once that
  // many have joined.
  std::optional<int32_t> InitialFileExpectedClients;
  // Resend gatherings end once every client still missing the file has joined, their send
  // starts without the pause, and a cooldown ends once every client not given up has the file.
  std::optional<bool> ReSendingPrompt;
  // A resend round counts against a client's Retry budget only when the client's missing list
  // did not shrink since its previous Resend; a file's rounds stay capped at 4 x Retry.
  std::optional<bool> ReSendingCountStalledRounds;
  // A client that asked nothing for a file through its previous round no longer holds the prompt
  // endings of the file's next rounds, until it asks again.
  std::optional<bool> ReSendingSkipSilent;

  bool PromptResending() const { return ReSendingPrompt.value_or(false); }
  bool CountStalledRounds() const { return ReSendingCountStalledRounds.value_or(false); }
  bool SkipSilentClients() const { return ReSendingSkipSilent.value_or(false); }

  // Pacing, both off unless set: Smooth spreads each pause period's datagrams evenly within it;
  // Adaptive lowers a schedule's pace below the configured one after resend rounds with broad
  // losses and raises it back after clean ones.
  std::optional<bool> PaceSmooth;
  std::optional<bool> PaceAdaptive;

  bool SmoothPacing() const { return PaceSmooth.value_or(false); }
  bool AdaptivePacing() const { return PaceAdaptive.value_or(false); }

  // The values in force without a settings file. The system gives
  // StopFirmwareUpdateInNoResponse none; ours is 10 minutes, since 0 would close every schedule
  // in the task manager's next pass.
  static Settings BuiltIn() {
    Settings settings;
    settings.ParallelTransfer = 2;
    settings.StopFirmwareUpdateInIdle = 10;
    settings.StopFirmwareUpdateInNoResponse = 10;
    settings.DataBlock = 1024;
    settings.BroadcastDelay = 1;
    settings.BroadcastDelayInTime = 20;
    settings.CompleteSend = 1;
    settings.ResendSend = 2;
    settings.AbandonTolerance = 5;
    settings.NotOneLessTriggerClient = 20;
    settings.InitialFileDelayBase = 60;
    settings.InitialFileDelayIncrease = 1;
    settings.InitialFileMaximumWait = 240;
    settings.ReSendingDelay = 5;
    settings.ReSendingRetry = 8;
    settings.ReSendingLastWait = 50;
    settings.NextFileDelay = 5;
    return settings;
  }

  bool operator==(const Settings&) const = default;
};

}  // namespace velmoran
