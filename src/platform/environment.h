#pragma once

#include <optional>
#include <string>

namespace velmoran {

// The value of the environment variable `name`, or nothing when it is not set.
std::optional<std::string> GetEnvironmentVariable(const std::string& name);

}  // namespace velmoran
