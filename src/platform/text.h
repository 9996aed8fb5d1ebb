#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmoran {

// Wide text is UTF-32 on this platform and narrow text UTF-8. A character with no UTF-8 form
// (a surrogate or a value past U+10FFFF) becomes '?'.
std::string WideToUtf8(std::wstring_view wide);
// Bytes that are not valid UTF-8 become U+FFFD.
std::wstring Utf8ToWide(std::string_view narrow);

// The longest prefix of `text` of at most `max_bytes` bytes that does not split a UTF-8
// character.
std::string_view Utf8Prefix(std::string_view text, size_t max_bytes);

// `text` read as a decimal integer: leading white space skipped, an optional sign, the digits
// up to the first other character; no digits give 0; a value out of range is clamped to the
// nearest 32-bit limit.
int32_t ReadDecimalInt32(std::string_view text);

// The system's text for an error number ("Network is unreachable"), for messages to people.
std::string ErrorText(int error);

}  // namespace velmoran
