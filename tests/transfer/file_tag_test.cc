/*
 * Checks FileTag against known MD5 digests, then checks that a path is hashed as its exact bytes,
 * with no folding of case and nothing counted beyond the string's own length.
 */
#include "transfer/file_tag.h"

#include <gtest/gtest.h>

#include <string>

namespace velmoran {
namespace {

TEST(FileTag, IsTheLowerCaseHexadecimalMd5DigestOfThePath) {
  // The test suite of RFC 1321.
  const struct {
    std::string text;
    // Two digits a byte, with a leading zero kept, as in the tag of "a".
    std::string tag;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(FileTag(c.text), c.tag) << '"' << c.text << '"';
}

TEST(FileTag, NamesAPathByItsExactBytes) {
  const std::string path = "firmware/T1/MSR.img";
  // The second argument is a fresh copy in other storage, so equal tags show that the contents
  // decide.
  EXPECT_EQ(FileTag(path), FileTag(std::string(path)));
  EXPECT_NE(FileTag(path), FileTag("firmware/t1/msr.img"));
  EXPECT_NE(FileTag(path), FileTag("FIRMWARE/T1/MSR.IMG"));
  // The digest covers the path alone, not a terminating zero byte.
  EXPECT_NE(FileTag(path), FileTag(std::string(path) + '\0'));
}

}  // namespace
}  // namespace velmoran
