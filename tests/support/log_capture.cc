/*
 * Reads back what a logger put on disk, so a test can compare it with expected text. Bodies()
 * builds on Lines() and that on FileText(), while Records() reads the separate records file; both
 * paths have the queued lines written before loading the whole file again. LogBody() composes the
 * expected form of one entry of Bodies().
 */
#include "support/log_capture.h"

#include "support/file_text.h"

namespace velmoran::testing {

std::string LogBody(std::string_view tag, int line, std::string_view text,
                    std::string_view detail) {
  std::string column = std::string(tag) + "(" + std::to_string(line) + ")";
  // A longer column is kept whole, never cut, so its text simply starts further right.
  if (column.size() < 30)
    column.resize(30, ' ');
  std::string body = column + " ";
  if (!detail.empty())
    body += "[" + std::string(detail) + "]";
  return body + std::string(text);
}

LogCapture::LogCapture(LogSink* echo)
    : path_((dir_.path() / "Velmoran.log").string()),
      records_path_((dir_.path() / "Velmoran.results.jsonl").string()),
      logger_(clock_, path_, records_path_, echo) {}

std::string LogCapture::FileText() {
  logger_.WriteQueuedLines();
  logger_.WriteQueuedLines();
  return ReadFileText(path_);
}

std::vector<std::string> LogCapture::Lines() {
  return SplitCrLfLines(FileText());
}

std::vector<std::string> LogCapture::Records() {
  logger_.WriteQueuedLines();
  std::vector<std::string> records;
  const std::string text = ReadFileText(records_path_);
  size_t start = 0;
  // Text after the last LF is not returned, so a record counts only once its line is ended.
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    records.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return records;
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
