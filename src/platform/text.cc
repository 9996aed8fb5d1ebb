/*
 * Converts between wide text and UTF-8, cuts or escapes UTF-8 within a byte limit, and reads
 * decimal numbers. Utf8ToWide and EscapeUnprintable both walk their input through DecodeUtf8,
 * which takes a length from the lead byte and then checks the bytes behind it. Utf8Prefix looks
 * only at the continuation bits and decodes nothing. ReadDecimalInt32 narrows what
 * ReadDecimalInt64 returns. No state is kept between calls.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

namespace velmoran {

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (const wchar_t ch : wide) {
    auto code = static_cast<uint32_t>(ch);
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      code = '?';
    // The value picks one to four bytes, and each continuation byte carries six bits: U+20AC
    // becomes E2 82 AC.
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

namespace {

// Length of the UTF-8 sequence that starts with `lead`, 0 when `lead` cannot start one.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  // 0xC0 and 0xC1 could start only overlong forms. Leaving them out here is why DecodeUtf8 tests
  // just lengths 3 and 4 for overlong values.
  if (lead >= 0xC2 && lead <= 0xDF)
    return 2;
  if (lead >= 0xE0 && lead <= 0xEF)
    return 3;
  if (lead >= 0xF0 && lead <= 0xF4)
    return 4;
  return 0;
}

// The character that starts at `at` in `text`, and its length in bytes; nothing when the bytes
// there are no valid UTF-8 sequence (a stray or missing continuation byte, an overlong form, a
// surrogate, a value past U+10FFFF).
struct Utf8Character {
  uint32_t code;
  size_t length;
};

// `at` must be less than text.size(), since the lead byte is read before any bounds check.
std::optional<Utf8Character> DecodeUtf8(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const size_t length = SequenceLength(lead);
  if (length == 0 || at + length > text.size())
    return std::nullopt;
  // The shifted mask keeps the payload bits of the lead byte: for length 3 it is 0x0F, so 0xE2
  // gives 2.
  uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80)
      return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
    return std::nullopt;
  return Utf8Character{code, length};
}

bool IsControl(uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

}  // namespace

std::wstring Utf8ToWide(std::string_view narrow) {
  std::wstring out;
  out.reserve(narrow.size());
  size_t i = 0;
  while (i < narrow.size()) {
    const std::optional<Utf8Character> character = DecodeUtf8(narrow, i);
    if (!character) {
      out += L'\uFFFD';
      // Only one byte is skipped, so a valid character right behind a broken lead byte is still
      // decoded. A cut-off E2 82 gives two replacement characters.
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(character->code);
    i += character->length;
  }
  return out;
}

std::string EscapeUnprintable(std::string_view text, size_t max_bytes) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  constexpr size_t kEscapeBytes = 4;  // "\xHH"
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  size_t i = 0;
  while (i < text.size()) {
    const std::optional<Utf8Character> character = DecodeUtf8(text, i);
    const size_t length = character ? character->length : 1;
    if (character && (!IsControl(character->code) || character->code == '\t')) {
      if (out.size() + length > max_bytes)
        break;
      out.append(text.substr(i, length));
    } else {
      // Each byte of the character takes four bytes of output, so U+0085 (C2 85) needs room for
      // eight or is left out whole.
      if (out.size() + length * kEscapeBytes > max_bytes)
        break;
      for (size_t k = 0; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[i + k]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
      }
    }
    i += length;
  }
  return out;
}

std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes)
    return text;
  // The text is longer than max_bytes here, so text[end] is in range. E2 82 AC with a limit of 2
  // steps back to 0 and gives an empty prefix.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

int64_t ReadDecimalInt64(std::string_view text) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kMagnitudeLimit = kMax + 1;  // the magnitude of the lowest int64_t
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
    ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  // Held at the limit once it gets there, so nothing overflows.
  uint64_t magnitude = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const auto digit = static_cast<uint64_t>(text[at] - '0');
    // The test comes before the multiplication, so the product cannot wrap. At 922337203685477580
    // a next digit 8 lands exactly on the limit, while 9 is clamped to it.
    magnitude =
        magnitude > (kMagnitudeLimit - digit) / 10 ? kMagnitudeLimit : magnitude * 10 + digit;
  }
  // The limit itself does not fit a positive int64_t, so the lowest value is returned directly
  // instead of by negation.
  if (negative)
    return magnitude == kMagnitudeLimit ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(std::min(magnitude, kMax));
}

int32_t ReadDecimalInt32(std::string_view text) {
  // Clamping happens in 64 bits, before the cast: 3000000000 gives 2147483647.
  return static_cast<int32_t>(std::clamp<int64_t>(ReadDecimalInt64(text),
                                                  std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace velmoran
