#pragma once

#include <cstdint>

#include "state/client_registry.h"
#include "state/schedule.h"

namespace velmoran {

// Whether every client an update schedule waits for has reported one of its files complete,
// and how many clients it waits for.
struct FileCompletion {
  int32_t awaited = 0;
  bool complete = false;
};

// The completion of file `file_index` in update schedule `index`, from the file's progress
// count (the largest of its three Progress counters).
// - A multi-file set waits for ClientMaxCount, the clients of its first file less those the
//   loss rule let go; the file is complete once at least that many have reported it.
// - A single-file set waits for every registered client that is not given up, late ones
//   included: each New transfer of its file serves those who have come by then. The file is
//   complete once at least that many, and at least one, have reported it.
// Takes RegistryLock for a single-file set; call it with no other lock held.
FileCompletion FileCompletionOf(const Schedule& schedule, int32_t index, int32_t file_index,
                                const ClientRegistry& registry);

// The clients of update schedule `index` still missing file `file_index`: of the clients the
// schedule waits for (as above), at most those registered and not given up, less those that
// have reported the file; 0 or more. A client given up no longer counts. Takes RegistryLock.
int32_t ClientsMissingFile(const Schedule& schedule, int32_t index, int32_t file_index,
                           const ClientRegistry& registry);

}  // namespace velmoran
