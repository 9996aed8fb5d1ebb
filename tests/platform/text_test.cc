/*
 * Pins down the conversions between wide strings and UTF-8, the cut of UTF-8 at a byte limit, the
 * escaping of unprintable bytes and the reading of decimal integers. The conversion and cut cases
 * are tables of structs fed to parameterized suites, whose one body runs once per row; the
 * escaping cases loop over a local table, and the number tests check literals directly. Escaped
 * renders the input bytes of a failing row, through the PrintTo overloads or the loop's trace. No
 * state passes from one case to the next.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran {
namespace {

// `bytes` with every byte outside printable ASCII as \xHH, for readable case names.
std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const char ch : bytes) {
    // Where char is signed, 0xE6 would be negative and the shift below would index before kHex. As
    // unsigned char it gives digits 14 and 6, so \xE6.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte >= 0x7F) {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    } else {
      text += ch;
    }
  }
  return text;
}

struct RoundTrip {
  std::wstring wide;
  std::string utf8;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// RoundTrip.
void PrintTo(const RoundTrip& c, std::ostream* out) {
  *out << '"' << Escaped(c.utf8) << '"';
}

class TextRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(TextRoundTrip, ConvertsBothWays) {
  // Each row is checked in both directions, so it must hold the one valid encoding of its text.
  // Malformed input belongs in the one-way suite below.
  EXPECT_EQ(WideToUtf8(GetParam().wide), GetParam().utf8);
  EXPECT_EQ(Utf8ToWide(GetParam().utf8), GetParam().wide);
}

// The rows sit where the encoded length changes: U+007F is the last one-byte character and U+0080
// the first of two bytes (C2 80), then U+07FF/U+0800 and U+FFFF/U+10000, up to the last code point
// U+10FFFF. The row with a NUL passes explicit lengths, because a bare literal would end at the
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Characters, TextRoundTrip,
    ::testing::Values(RoundTrip{L"", ""}, RoundTrip{L"FooMulticast", "FooMulticast"},
                      RoundTrip{std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
                      RoundTrip{L"\u007F\u0080", "\x7F\xC2\x80"},
                      RoundTrip{L"\u00E9\u07FF", "\xC3\xA9\xDF\xBF"},
                      RoundTrip{L"\u0800", "\xE0\xA0\x80"},
                      // The caption of the service's error boxes.
                      RoundTrip{L"\u63D0\u793A", "\xE6\x8F\x90\xE7\xA4\xBA"},
                      RoundTrip{L"\uFFFF", "\xEF\xBF\xBF"},
                      RoundTrip{L"\U00010000", "\xF0\x90\x80\x80"},
                      RoundTrip{L"x\U0001F600y", "x\xF0\x9F\x98\x80y"},
                      RoundTrip{L"\U0010FFFF", "\xF4\x8F\xBF\xBF"}));

TEST(WideToUtf8, CodePointsWithoutUtf8FormBecomeQuestionMarks) {
  std::wstring wide = L"a";
  for (const wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                            static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)}) {
    wide += bad;
  }
  wide += L"\uD7FF";  // just below the surrogates: valid
  EXPECT_EQ(WideToUtf8(wide), "a????\xED\x9F\xBF");
}

struct InvalidCase {
  std::string utf8;
  std::wstring wide;
};

void PrintTo(const InvalidCase& c, std::ostream* out) {
  *out << '"' << Escaped(c.utf8) << '"';
}

class Utf8ToWideInvalid : public ::testing::TestWithParam<InvalidCase> {};

// The count of U+FFFD follows the bytes, not the broken sequence: E6 8F gives two. Decoding
// resumes at the very next byte, so the A after a cut character survives.
TEST_P(Utf8ToWideInvalid, EachInvalidByteBecomesReplacementCharacter) {
  EXPECT_EQ(Utf8ToWide(GetParam().utf8), GetParam().wide);
}

// The last row splits its literal because a hex escape takes every hex digit that follows: \x8FA
// would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Utf8ToWideInvalid,
    ::testing::Values(InvalidCase{"a\x80z", L"a\uFFFDz"},                  // lone continuation
                      InvalidCase{"\xFF\xFE", L"\uFFFD\uFFFD"},            // never in UTF-8
                      InvalidCase{"\xC0\xAF", L"\uFFFD\uFFFD"},            // overlong '/'
                      InvalidCase{"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},  // overlong, 3 bytes
                      InvalidCase{"\xF0\x80\x80\xAF", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      InvalidCase{"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // a surrogate
                      InvalidCase{"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // > U+10FFFF
                      InvalidCase{"\xE6\x8F", L"\uFFFD\uFFFD"},  // cut at the end
                      InvalidCase{"\xE6\x8F"
                                  "A\xE7\xA4\xBA",
                                  L"\uFFFD\uFFFDA\u793A"}));

struct PrefixCase {
  std::string text;
  // A limit in bytes, not characters, and an upper bound: the result may be shorter.
  size_t max_bytes;
  std::string expected;
};

void PrintTo(const PrefixCase& c, std::ostream* out) {
  *out << '"' << Escaped(c.text) << "\" max " << c.max_bytes;
}

class Utf8PrefixTest : public ::testing::TestWithParam<PrefixCase> {};

// A cut inside a character drops that character whole. With two 3-byte characters, a limit of 5
// keeps 3 bytes and a limit of 2 keeps none.
TEST_P(Utf8PrefixTest, NeverSplitsACharacter) {
  EXPECT_EQ(Utf8Prefix(GetParam().text, GetParam().max_bytes), GetParam().expected);
}

// "提示" is two 3-byte characters; U+1F600 takes 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cuts, Utf8PrefixTest,
    ::testing::Values(PrefixCase{"", 0, ""}, PrefixCase{"abc", 0, ""}, PrefixCase{"abc", 2, "ab"},
                      PrefixCase{"abc", 3, "abc"}, PrefixCase{"abc", 100, "abc"},
                      PrefixCase{"\xE6\x8F\x90\xE7\xA4\xBA", 6, "\xE6\x8F\x90\xE7\xA4\xBA"},
                      PrefixCase{"\xE6\x8F\x90\xE7\xA4\xBA", 5, "\xE6\x8F\x90"},
                      PrefixCase{"\xE6\x8F\x90\xE7\xA4\xBA", 4, "\xE6\x8F\x90"},
                      PrefixCase{"\xE6\x8F\x90\xE7\xA4\xBA", 3, "\xE6\x8F\x90"},
                      PrefixCase{"\xE6\x8F\x90\xE7\xA4\xBA", 2, ""},
                      PrefixCase{"a\xF0\x9F\x98\x80", 4, "a"},
                      PrefixCase{"a\xF0\x9F\x98\x80", 1, "a"},
                      PrefixCase{"a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80"},
                      PrefixCase{"ab\xC3\xA9", 3, "ab"}));

TEST(EscapeUnprintable, EscapesControlBytesAndBytesThatAreNotUtf8) {
  struct Case {
    std::string text;
    size_t max_bytes;
    std::string escaped;
  };
  // The limit counts output bytes. The input ab plus ESC has 3 bytes but needs 6, since ESC grows
  // to the four characters \x1B; at 5 only ab fits. C2 9B is valid UTF-8 yet is escaped, because
  // it encodes a control character, while tab passes unchanged.
  const std::vector<Case> cases = {
      {"plain \\path\\ with tab\t", 100, "plain \\path\\ with tab\t"},
      {std::string("\x1B[31m\0\x1F\x7F", 8), 100, "\\x1B[31m\\x00\\x1F\\x7F"},
      {"\xFF\xFE\xC0\xAF", 100, "\\xFF\\xFE\\xC0\\xAF"},  // never UTF-8, overlong
      {"\xC2\x9B"
       "2J \xC2\xA0",
       100,
       "\\xC2\\x9B"
       "2J \xC2\xA0"},  // C1 CSI; NBSP kept
      {"Gr\xC3\xBC\xC3\x9F \xE6\x8F\x90 \xF0\x9F\x98\x80", 100,
       "Gr\xC3\xBC\xC3\x9F \xE6\x8F\x90 \xF0\x9F\x98\x80"},
      {"\xE6\x8F", 100, "\\xE6\\x8F"},  // a character cut at the end
      {"ab\x1B", 5, "ab"},              // an escape is left out whole
      {"ab\x1B", 6, "ab\\x1B"},
      {"a\xE6\x8F\x90", 3, "a"},  // and so is a character
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    // All rows fail at the same line, so the trace is what tells them apart.
    SCOPED_TRACE(Escaped(c.text));
    EXPECT_EQ(EscapeUnprintable(c.text, c.max_bytes), c.escaped);
  }
}

TEST(ReadDecimalInt64, ClampsOnlyAt64Bits) {
  // One past the largest 32-bit value, and below it one under the smallest: both would change if
  // the result went through int32_t. The trailing x ends the number without spoiling it.
  EXPECT_EQ(ReadDecimalInt64(" 2147483648"), int64_t{2147483648});
  EXPECT_EQ(ReadDecimalInt64("-2147483649x"), int64_t{-2147483649});
  EXPECT_EQ(ReadDecimalInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ReadDecimalInt64("99999999999999999999"), std::numeric_limits<int64_t>::max());
  // The magnitude here is one more than the int64_t maximum, so reading it as a positive int64_t
  // and negating afterwards would not give this result.
  EXPECT_EQ(ReadDecimalInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ReadDecimalInt64("-" + std::string(5000, '9')), std::numeric_limits<int64_t>::min());
}

TEST(ReadDecimalInt32, SkipsWhiteSpaceTakesASignAndClamps) {
  EXPECT_EQ(ReadDecimalInt32(""), 0);
  EXPECT_EQ(ReadDecimalInt32("\v\f\r 8"), 8);
  // One sign is taken; the second is not a digit, so no digits are read and the result is 0. Empty
  // text gives 0 too, so a caller cannot tell either from a real zero.
  EXPECT_EQ(ReadDecimalInt32("+-1"), 0);
  EXPECT_EQ(ReadDecimalInt32("-0"), 0);
  EXPECT_EQ(ReadDecimalInt32(std::string(5000, '9')), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ReadDecimalInt32("-" + std::string(5000, '9')), std::numeric_limits<int32_t>::min());
}

}  // namespace
}  // namespace velmoran
