/*
 * Feeds a file to OpenSSL's SHA-256 in pieces of 64 KiB, so memory use does not grow with the
 * file, and returns the digest as hexadecimal text.
 */
#include "file_digest.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>

namespace velmoran::client {

namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string Sha256OfFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!file || context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return {};
  std::array<char, 65536> chunk{};
  while (file) {
    // The last read usually comes up short and ends the loop, so gcount gives the bytes to hash:
    // 70000 bytes arrive as 65536 and then 4464.
    file.read(chunk.data(), chunk.size());
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(file.gcount())) != 1)
      return {};
  }
  // End of file and a read error both end the loop; only the bad bit tells the error.
  if (file.bad())
    return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &digest_length) != 1)
    return {};
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < digest_length; ++i) {
    text += kHexDigits[digest[i] >> 4];
    text += kHexDigits[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace velmoran::client
