#pragma once

#include <string>

namespace velmoran {

// printf formatting of a log text into a 1024-byte buffer, cut at 1023 bytes, as every log
// text is; the compiler checks the format against its values.
__attribute__((format(printf, 1, 2))) std::string LogText(const char* format, ...);

}  // namespace velmoran
