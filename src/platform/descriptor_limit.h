#pragma once

#include <cstdint>

namespace velmoran {

// The process's descriptor limit (RLIMIT_NOFILE) around a raise.
struct DescriptorLimit {
  uint64_t soft_before = 0;  // the soft limit the process started with
  uint64_t soft = 0;         // the soft limit in force now
  uint64_t hard = 0;
  int error = 0;  // why the raise failed; 0 when it did not
};

// Raises the soft descriptor limit to the hard limit, so that the connections the service holds
// are bounded by its own limits and not by a default meant for interactive programs. A hard
// limit without bound is taken as the kernel's largest (fs.nr_open).
DescriptorLimit RaiseDescriptorLimit();

}  // namespace velmoran
