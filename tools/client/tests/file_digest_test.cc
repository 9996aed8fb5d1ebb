/*
 * Compares Sha256OfFile with known digests, written as lower-case hex.
 */
#include "file_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace velmoran::client {
namespace {

TEST(Sha256OfFile, IsTheStandardDigest) {
  testing::TempDir dir;
  // FIPS 180-2 test vectors, and a file longer than one read.
  EXPECT_EQ(Sha256OfFile(dir.WriteFile("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256OfFile(dir.WriteFile("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256OfFile(dir.WriteFile("million", std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // An absent file gives no digest, unlike an empty file, which has a digest of its own; a caller
  // can tell the two apart.
  EXPECT_EQ(Sha256OfFile(dir.path() / "absent"), "");
}

}  // namespace
}  // namespace velmoran::client
