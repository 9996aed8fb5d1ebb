#pragma once

#include <filesystem>
#include <string>

namespace velmoran::client {

// The SHA-256 digest of the file's bytes as 64 lower-case hexadecimal digits; empty when the
// file cannot be read.
std::string Sha256OfFile(const std::filesystem::path& path);

}  // namespace velmoran::client
