/*
 * Hashes a file in 64 KiB pieces, so memory use does not grow with its size.
 */
#include "file_digest.h"

#include <array>
#include <fstream>

#include "platform/digest.h"

namespace velmoran::client {

std::string Sha256OfFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return {};
  Digest digest = Digest::Sha256();
  std::array<char, 65536> chunk{};
  while (file) {
    file.read(chunk.data(), chunk.size());
    digest.Update(std::string_view(chunk.data(), static_cast<size_t>(file.gcount())));
  }
  // Reaching the end sets failbit too, so only badbit tells a read error.
  if (file.bad())
    return {};
  return digest.Hex();
}

}  // namespace velmoran::client
