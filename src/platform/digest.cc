/*
 * Computes digests with OpenSSL's EVP functions. The `failed` flag carries an error from Started
 * or Update through to Hex, which then returns an empty string, so callers need to check only the
 * final text.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include <array>

namespace velmoran {

struct Digest::Context {
  struct Deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> evp;
  bool failed = false;
};

namespace {

std::unique_ptr<Digest::Context> Started(const EVP_MD* type) {
  auto context = std::make_unique<Digest::Context>();
  context->evp.reset(EVP_MD_CTX_new());
  context->failed =
      context->evp == nullptr || EVP_DigestInit_ex(context->evp.get(), type, nullptr) != 1;
  return context;
}

}  // namespace

Digest::Digest(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// These are defaulted here because destroying the unique_ptr needs the complete Context, which the
// header only declares.
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

Digest Digest::Sha256() {
  return Digest(Started(EVP_sha256()));
}

Digest Digest::Md5() {
  return Digest(Started(EVP_md5()));
}

void Digest::Update(std::span<const uint8_t> bytes) {
  // Testing `failed` first also keeps a null context from reaching the library.
  if (!context_->failed && EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size()) != 1)
    context_->failed = true;
}

std::string Digest::Hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const bool ok =
      !context_->failed && EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &length) == 1;
  // A finished EVP context takes no more data without a new start, so the digest is marked as
  // ended even on success.
  context_->failed = true;
  if (!ok)
    return {};
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA3 becomes "a3".
    text += kHexDigits[digest[i] >> 4];
    text += kHexDigits[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace velmoran
