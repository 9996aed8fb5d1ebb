#pragma once

#include <cstdint>
#include <vector>

#include "log/logger.h"
#include "platform/mutex.h"
#include "platform/socket.h"

namespace velmoran {

// Task-manager passes a black-list entry lives: two hours of 10 ms passes.
inline constexpr int32_t kBlackListPasses = 720000;

struct BlackListEntry {
  Ipv4Endpoint Address{};                // matched by address alone
  int32_t Countdown = kBlackListPasses;  // task-manager passes of 10 ms

  double SecondsLeft() const { return Countdown * 0.01; }

  bool operator==(const BlackListEntry&) const = default;
};

// The clients refused for two hours after they were given up twice on much-resent files.
// Entries are kept in the order they were added and never refreshed.
//
// Thread-safe: the request dispatcher adds and asks (through the client registry, which may
// hold RegistryLock while it adds), the task manager ages. BlackListLock is the innermost lock.
class BlackList {
 public:
  explicit BlackList(Logger& logger) : logger_(logger) {}
  BlackList(const BlackList&) = delete;
  BlackList& operator=(const BlackList&) = delete;

  // Lists `address` for kBlackListPasses passes and logs it. 1 added, 0 (nothing logged) when
  // its address is listed already.
  int addClientToBlackList(const Ipv4Endpoint& address);
  // True while an entry has the IPv4 address `ip` (host byte order).
  bool IsBlackListed(uint32_t ip) const;
  // The administrator's release (velmoran ctl release): drops the entry of the IPv4 address
  // `ip` (host byte order) before its time, with its log line. Returns the passes it had left;
  // 0 (nothing logged) when the address is not listed.
  int32_t Release(uint32_t ip);
  // One task-manager pass: releases, with its log line, every entry in its last pass and counts
  // the others down.
  void Age();
  // Start-up: no entries.
  void Clear();

  // The entries in the order they were added.
  std::vector<BlackListEntry> Entries() const;
  bool empty() const;

 private:
  Logger& logger_;
  mutable Mutex BlackListLock;
  std::vector<BlackListEntry> entries_ GUARDED_BY(BlackListLock);
};

}  // namespace velmoran
