#pragma once

#include <cstdint>

namespace velmoran {

// Why the task manager closes an update schedule; the result report and its record carry the
// code.
enum class CloseReason : int32_t {
  kFinished = 0,     // the schedule's last file is done
  kNoResponse = 2,   // its no-response countdown ran out
  kFileChanged = 3,  // a file of its set was changed in place while it ran
  // closed by the administrator (velmoran ctl close)
  kClosedByAdministrator = 4,
};

}  // namespace velmoran
