/*
 * Finds the running program's path through /proc and returns version numbers fixed at build time.
 */
#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/version_config.h"

namespace velmoran {

Result<std::string> ExecutablePath() {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0)
    return Status::Error(errno);
  // readlink cuts a long path without an error, so a completely filled buffer is treated as too
  // long.
  if (static_cast<size_t>(length) >= path.size())
    return Status::Error(ENAMETOOLONG);
  path.resize(static_cast<size_t>(length));
  return path;
}

std::array<int, 4> ExecutableVersion() {
  return {kVersionMajor, kVersionMinor, kVersionBuild, kVersionRevision};
}

}  // namespace velmoran
