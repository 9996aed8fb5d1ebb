#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace velmoran {

// Bounds the log lines one peer address can cause. Time runs in whole seconds of the clock's
// counter; in each second the first `lines_per_second` lines of an address are written, the
// rest only counted. The first call in a later second hands back, once, every address that had
// lines left out in the second before, with their count, for a summary line. Addresses are
// independent: a flood from one leaves another's lines alone. Only the addresses of the
// current second are kept. Thread-safe.
class PeerLineLimiter {
 public:
  static constexpr uint32_t kLinesPerSecond = 50;

  struct LeftOut {
    uint32_t address = 0;
    uint64_t lines = 0;
    bool operator==(const LeftOut&) const = default;
  };

  explicit PeerLineLimiter(const Clock& clock, uint32_t lines_per_second = kLinesPerSecond);

  // True when a line of `address` is to be written now. Sets `ended` to the addresses whose
  // lines were left out in the second that has ended since the last call, if one has.
  bool Admit(uint32_t address, std::vector<LeftOut>& ended);

 private:
  const Clock& clock_;
  const uint32_t lines_per_second_;
  Mutex mutex_;
  int64_t second_ GUARDED_BY(mutex_) = 0;
  std::map<uint32_t, uint64_t> lines_ GUARDED_BY(mutex_);  // lines of each address this second
};

}  // namespace velmoran
