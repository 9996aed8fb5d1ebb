#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_sink.h"

namespace velmoran::testing {

// What reached an echo sink, in order.
struct EchoedLine {
  std::string text;
  LogPriority priority;

  bool operator==(const EchoedLine&) const = default;
};

inline void PrintTo(const EchoedLine& line, std::ostream* out) {
  *out << "<" << static_cast<int>(line.priority) << ">" << line.text;
}

// An echo sink that keeps every line it is given.
class RecordingSink final : public LogSink {
 public:
  void WriteLine(std::string_view line, LogPriority priority) override {
    lines.push_back({std::string(line), priority});
  }
  std::vector<EchoedLine> lines;
};

}  // namespace velmoran::testing
