#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/socket.h"

namespace velmoran {

// Task-manager passes a single-client record lives after its path was last set: ten minutes of
// 10 ms passes.
inline constexpr int32_t kSingleClientPasses = 60000;
// The longest path a record keeps.
inline constexpr size_t kMaxRecordPath = 259;
// Lone requests in a row for one path that are let through; every later one is refused.
inline constexpr int32_t kMaxSingleRepeats = 4;

struct SingleClientRecord {
  Ipv4Endpoint Address{};  // matched by address alone
  int32_t RepeatCount = 0;
  std::string Path;
  int32_t Countdown = kSingleClientPasses;

  bool operator==(const SingleClientRecord&) const = default;
};

// For current-protocol clients whose requests fit no schedule: the last path each one asked
// for and how often in a row, so that a client repeating one lone request is refused.
//
// Thread-safe: the request dispatcher checks, the task manager ages. SingleClientLock is taken
// with no other lock held.
class SingleClientRecords {
 public:
  SingleClientRecords() = default;
  SingleClientRecords(const SingleClientRecords&) = delete;
  SingleClientRecords& operator=(const SingleClientRecords&) = delete;

  // Counts a lone request of `address` for `path` (cut at kMaxRecordPath characters). 1 refuse:
  // the same path more than kMaxSingleRepeats times in a row; 0 go on. Another path starts the
  // count over and restores the record's countdown; a repeat does not.
  int CheckSingleClient(std::string_view path, const Ipv4Endpoint& address);
  // One task-manager pass: counts every record down and drops those that reach 0.
  void Age();
  // Start-up: no records.
  void Clear();

  // The records in the order they were made.
  std::vector<SingleClientRecord> Records() const;
  bool empty() const;

 private:
  mutable Mutex SingleClientLock;
  std::vector<SingleClientRecord> records_ GUARDED_BY(SingleClientLock);
};

}  // namespace velmoran
