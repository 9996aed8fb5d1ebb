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

// `text` with every byte that a terminal would act on, or that is not part of valid UTF-8,
// written as "\xHH" (upper-case hex): the control characters but tab (U+0000..U+001F, U+007F
// and U+0080..U+009F, each of its bytes) and bytes outside a valid UTF-8 sequence. Valid
// characters otherwise stay as they are. The result holds at most `max_bytes` bytes; a
// character or escape that does not fit is left out whole, with everything after it.
std::string EscapeUnprintable(std::string_view text, size_t max_bytes);

// `text` read as a decimal integer: leading white space skipped, an optional sign, the digits
// up to the first other character; no digits give 0; a value out of range is clamped to the
// nearest 32-bit limit.
int32_t ReadDecimalInt32(std::string_view text);
// The same, clamped to the nearest 64-bit limit instead, so that a caller can tell a value
// beyond 32 bits from the limit itself.
int64_t ReadDecimalInt64(std::string_view text);

// The system's text for an error number ("Network is unreachable"), for messages to people.
std::string ErrorText(int error);

}  // namespace velmoran
