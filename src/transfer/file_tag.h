#pragma once

#include <string>
#include <string_view>

namespace velmoran {

// Hexadecimal digits in a file tag.
inline constexpr size_t kFileTagDigits = 32;

// The file tag of a request path, which names the file in every datagram: the MD5 digest
// (RFC 1321) of the path's bytes as 32 lower-case hexadecimal digits, high nibble first. The
// same path always gives the same tag. Empty only when libcrypto offers no MD5 at all (a
// configuration restricted to FIPS algorithms). Thread-safe.
std::string FileTag(std::string_view path);

}  // namespace velmoran
