#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/log_sink.h"
#include "platform/clock.h"

namespace velmoran {

// Shows log lines in a sink with runs of one repeated line collapsed: the first line of a run is
// shown and the repeats are counted, then summed up in the line "... repeated N times" (with the
// run's priority) once the run ends, that is when another line comes or a log writer pass goes
// by without the line, and every kRepeatSummaryMs while it goes on. A single repeat is shown as
// itself. Two lines are the same when they agree, after their time stamps, in text and priority.
//
// Used by the log writer's thread only.
class LogEcho {
 public:
  static constexpr int64_t kRepeatSummaryMs = 5000;

  LogEcho(const Clock& clock, LogSink& sink) : clock_(clock), sink_(sink) {}
  LogEcho(const LogEcho&) = delete;
  LogEcho& operator=(const LogEcho&) = delete;

  // A log line, without its line end.
  void Line(std::string_view line, LogPriority priority);
  // A text for the sink alone, not a log line: shown at once, after the summary of a run.
  void Notice(std::string_view text, LogPriority priority);
  // Called at the end of each log writer pass.
  void EndPass();
  // Whether repeats wait to be summed up, so that another pass is needed.
  bool holds_repeats() const { return repeats_ > 0; }

 private:
  void ShowRepeats();
  int64_t NowMs() const;

  const Clock& clock_;
  LogSink& sink_;
  bool has_last_ = false;
  std::string last_body_;  // the latest shown line after its time stamp
  LogPriority last_priority_ = LogPriority::kInfo;
  std::string last_repeat_;  // the latest repeat, whole
  size_t repeats_ = 0;
  bool repeated_in_pass_ = false;
  int64_t repeats_since_ms_ = 0;
};

}  // namespace velmoran
