#pragma once

#include <string>
#include <system_error>

namespace velmoran::client {

// The system's text for an error number, for messages to the user.
inline std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace velmoran::client
