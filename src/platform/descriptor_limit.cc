/*
 * Lifts the soft descriptor limit as far as the hard limit allows and reports the outcome in a
 * struct, with any errno in its error field.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace velmoran {

namespace {

// The largest descriptor limit the kernel grants, or `fallback` when it cannot be read.
rlim_t KernelDescriptorMaximum(rlim_t fallback) {
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (file >> value && value > 0)
    return static_cast<rlim_t>(value);
  return fallback;
}

}  // namespace

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit result;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  // Filled in before the raise, so that a failed one still reports the limit in force.
  result.soft_before = limit.rlim_cur;
  result.soft = limit.rlim_cur;
  result.hard = limit.rlim_max;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY)
    wanted = KernelDescriptorMaximum(limit.rlim_cur);
  // The limit is never lowered. An unreadable kernel maximum also ends here, since the fallback
  // equals the soft limit.
  if (wanted <= limit.rlim_cur)
    return result;
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  result.soft = wanted;
  return result;
}

}  // namespace velmoran
