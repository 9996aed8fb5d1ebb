/*
 * Checks SHA-256 and MD5 digests against known values, fed whole, in pieces or not at all, and
 * that reading the hex text finishes a digest.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace velmoran {
namespace {

TEST(Digest, PiecesGiveTheDigestOfTheWholeAndHexEndsIt) {
  Digest whole = Digest::Sha256();
  whole.Update("abc");
  EXPECT_EQ(whole.Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(whole.Hex(), "") << "a finished digest gives nothing more";

  Digest pieces = Digest::Sha256();
  // The empty piece must change nothing: the three letters after it still give the digest of
  // "abc".
  for (const char* piece : {"", "a", "b", "c"})
    pieces.Update(std::string(piece));
  EXPECT_EQ(pieces.Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  EXPECT_EQ(Digest::Sha256().Hex(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Digest md5 = Digest::Md5();
  md5.Update("abc");
  EXPECT_EQ(md5.Hex(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace velmoran
