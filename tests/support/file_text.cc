/*
 * Reads files byte for byte and cuts text into lines, so that tests can check exact line ends.
 */
#include "support/file_text.h"

#include <fstream>
#include <sstream>

namespace velmoran::testing {

std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> SplitCrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Without a final CR LF this passes the text's end, which still ends the loop.
    start = end + 2;
  }
  return lines;
}

}  // namespace velmoran::testing
