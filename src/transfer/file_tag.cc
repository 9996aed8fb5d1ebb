/*
 * Hashes a path through libcrypto's EVP interface and spells the digest in hexadecimal, with an
 * empty string as the one sign of failure.
 */
#include "transfer/file_tag.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace velmoran {

namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string FileTag(std::string_view path) {
  const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  // The null test comes first because the calls after it use the context. The last test holds a
  // result to kFileTagDigits: 16 bytes make 32 digits.
  if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), path.data(), path.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &digest_length) != 1 ||
      digest_length * 2 != kFileTagDigits) {
    return {};
  }
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string tag;
  tag.reserve(kFileTagDigits);
  for (unsigned int i = 0; i < digest_length; ++i) {
    tag += kHexDigits[digest[i] >> 4];
    tag += kHexDigits[digest[i] & 0x0F];
  }
  return tag;
}

}  // namespace velmoran
