#pragma once

#include <string_view>

namespace velmoran {

// How urgent a log line is, as the journal grades it (syslog levels).
enum class LogPriority {
  kError = 3,    // the details "ERROR", "Error" and system errors ("Error code: ...")
  kWarning = 4,  // the details "Doubt", "Reject" and "Warning"
  kInfo = 6,     // every other line
};

// Somewhere besides the log file that log lines are shown, such as standard error. Called by
// the log writer's thread only, one line at a time and in log order.
class LogSink {
 public:
  virtual ~LogSink() = default;

  // `line` holds no line end.
  virtual void WriteLine(std::string_view line, LogPriority priority) = 0;
};

}  // namespace velmoran
