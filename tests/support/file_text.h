#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmoran::testing {

// The whole file as it is on disk; empty when it cannot be read.
std::string ReadFileText(const std::filesystem::path& path);

// The lines of `text`, each without its CR LF end; a last line without one is kept as it is.
std::vector<std::string> SplitCrLfLines(const std::string& text);

}  // namespace velmoran::testing
