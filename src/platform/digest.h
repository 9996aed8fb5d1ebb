#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmoran {

// A message digest computed piece by piece: Update with the bytes in order, then Hex.
// Move-only; used by one thread at a time.
class Digest {
 public:
  static Digest Sha256();
  static Digest Md5();

  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void Update(std::span<const uint8_t> bytes);
  void Update(std::string_view bytes) {
    Update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // The digest of the bytes so far as lower-case hexadecimal digits; empty when the digest
  // could not be computed. Ends the digest: a later Update or Hex gives nothing.
  std::string Hex();

  struct Context;  // the library's state; defined where it is used

 private:
  explicit Digest(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

}  // namespace velmoran
