#include "support/log_capture.h"

#include <fstream>
#include <sstream>

namespace velmoran::testing {

LogCapture::LogCapture() : path_((dir_.path() / "Velmoran.log").string()), logger_(clock_, path_) {}

std::string LogCapture::FileText() {
  logger_.WriteQueuedLines();
  logger_.WriteQueuedLines();
  std::ifstream file(path_, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> LogCapture::Lines() {
  const std::string text = FileText();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::vector<std::string> LogCapture::Bodies() {
  std::vector<std::string> bodies;
  for (const std::string& line : Lines()) {
    // "[YYYY-MM-DD hh:mm:ss.mmm] " is 26 characters; an empty line has no time stamp.
    bodies.push_back(line.size() >= 26 && line[0] == '[' ? line.substr(26) : line);
  }
  return bodies;
}

}  // namespace velmoran::testing
