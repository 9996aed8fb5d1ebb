/*
 * Wraps an eventfd whose counter Signal raises; without a valid descriptor Signal does nothing.
 */
#include "platform/wakeup_fd.h"

#include <sys/eventfd.h>

namespace velmoran {

WakeupFd::WakeupFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeupFd::Signal() {
  if (fd_.valid())
    eventfd_write(fd_.fd(), 1);
}

}  // namespace velmoran
