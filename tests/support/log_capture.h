#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "platform/fake_clock.h"
#include "support/temp_dir.h"

namespace velmoran::testing {

// A logger writing to a file (and its records to another) in its own temp folder, on a fake clock,
// with the lines it wrote readable back. A log line after its time stamp: the tag column
// "tag(line)" padded to 30 characters, a blank, then "[detail]text", or the text alone without a
// detail.
std::string LogBody(std::string_view tag, int line, std::string_view text,
                    std::string_view detail = {});

class LogCapture {
 public:
  // Lines are also shown in `echo` when given, as the file is written.
  explicit LogCapture(LogSink* echo = nullptr);

  Logger& logger() { return logger_; }
  FakeClock& clock() { return clock_; }
  const std::string& path() const { return path_; }

  // Writes the queued lines, then returns the whole file as it is on disk.
  std::string FileText();
  // The file's lines without their CR LF ends.
  std::vector<std::string> Lines();
  // The part of each line after the time stamp and the blank behind it.
  std::vector<std::string> Bodies();
  // Writes the queued lines, then returns the records file's lines without their LF ends.
  std::vector<std::string> Records();

 private:
  TempDir dir_;
  FakeClock clock_;
  std::string path_;
  std::string records_path_;
  Logger logger_;
};

}  // namespace velmoran::testing
