/*
 * Keeps one record per client address, holding the last path it asked for, and refuses the client
 * once it repeats that path too often. Checks add, restart or count up records while each Age call
 * wears them down, so a refusal lapses by itself; one lock covers the list.
 */
#include "state/single_client_records.h"

#include <algorithm>

namespace velmoran {

int SingleClientRecords::CheckSingleClient(std::string_view path, const Ipv4Endpoint& address) {
  const std::string_view kept_path = path.substr(0, kMaxRecordPath);
  MutexLock guard(SingleClientLock);
  const auto record =
      std::find_if(records_.begin(), records_.end(), [&](const SingleClientRecord& candidate) {
        return candidate.Address.address == address.address;
      });
  if (record == records_.end()) {
    records_.push_back({.Address = address,
                        .RepeatCount = 1,
                        .Path = std::string(kept_path),
                        .Countdown = kSingleClientPasses});
    return 0;
  }
  if (record->Path != kept_path) {
    record->Path = std::string(kept_path);
    record->RepeatCount = 1;
    record->Countdown = kSingleClientPasses;
    return 0;
  }
  ++record->RepeatCount;
  // With a limit of 4, the first request stores 1 and the fourth reaches 4, both let through; the
  // fifth reaches 5 and is refused.
  return record->RepeatCount > kMaxSingleRepeats ? 1 : 0;
}

void SingleClientRecords::Age() {
  MutexLock guard(SingleClientLock);
  for (SingleClientRecord& record : records_)
    --record.Countdown;
  std::erase_if(records_, [](const SingleClientRecord& record) { return record.Countdown <= 0; });
}

void SingleClientRecords::Clear() {
  MutexLock guard(SingleClientLock);
  records_.clear();
}

bool SingleClientRecords::empty() const {
  MutexLock guard(SingleClientLock);
  return records_.empty();
}

std::vector<SingleClientRecord> SingleClientRecords::Records() const {
  MutexLock guard(SingleClientLock);
  return records_;
}

}  // namespace velmoran
