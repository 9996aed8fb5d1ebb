#pragma once

#include <array>
#include <string>

#include "platform/result.h"

namespace velmoran {

// Full path of the running executable.
Result<std::string> ExecutablePath();

// The executable's file version: major, minor, build, revision (the project version it was
// built with).
std::array<int, 4> ExecutableVersion();

}  // namespace velmoran
