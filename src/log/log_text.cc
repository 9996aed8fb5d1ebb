/*
 * Formats into a stack buffer and clamps vsnprintf's result, which is the uncut length, to the
 * bytes stored; a failed format gives an empty text.
 */
#include "log/log_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace velmoran {

std::string LogText(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0)
    return {};
  return std::string(buffer, std::min(static_cast<size_t>(length), sizeof(buffer) - 1));
}

}  // namespace velmoran
