/*
 * Moving from an object leaves -1 in it, so its destructor closes nothing; assignment first closes
 * the descriptor the target held.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

#include <utility>

namespace velmoran {

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0)
    close(fd_);
}

}  // namespace velmoran
