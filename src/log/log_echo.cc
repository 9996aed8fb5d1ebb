/*
 * Compares each line with the last one shown: the same body and priority only raise a count, while
 * another line first flushes that count and then becomes the one compared against. EndPass flushes
 * a count that has gone quiet or grown old. A notice also ends the run, so the next line is shown
 * even if it matches.
 */
#include "log/log_echo.h"

namespace velmoran {

namespace {

// The part of a log line after its "[YYYY-MM-DD hh:mm:ss.mmm] " time stamp; an empty line has
// none.
std::string_view Body(std::string_view line) {
  if (line.empty() || line.front() != '[')
    return line;
  const size_t end = line.find("] ");
  return end == std::string_view::npos ? line : line.substr(end + 2);
}

}  // namespace

void LogEcho::Line(std::string_view line, LogPriority priority) {
  const std::string_view body = Body(line);
  if (has_last_ && priority == last_priority_ && body == last_body_) {
    if (repeats_ == 0)
      repeats_since_ms_ = NowMs();
    ++repeats_;
    repeated_in_pass_ = true;
    last_repeat_.assign(line);
    return;
  }
  ShowRepeats();
  sink_.WriteLine(line, priority);
  has_last_ = true;
  last_body_.assign(body);
  last_priority_ = priority;
}

void LogEcho::Notice(std::string_view text, LogPriority priority) {
  ShowRepeats();
  has_last_ = false;
  sink_.WriteLine(text, priority);
}

// A flush here leaves last_body_ in place, so a run that goes on is counted afresh from its next
// repeat instead of being shown again.
void LogEcho::EndPass() {
  if (repeats_ > 0 && (!repeated_in_pass_ || NowMs() - repeats_since_ms_ >= kRepeatSummaryMs))
    ShowRepeats();
  repeated_in_pass_ = false;
}

void LogEcho::ShowRepeats() {
  if (repeats_ == 1) {
    sink_.WriteLine(last_repeat_, last_priority_);
  } else if (repeats_ > 1) {
    sink_.WriteLine("... repeated " + std::to_string(repeats_) + " times", last_priority_);
  }
  repeats_ = 0;
}

int64_t LogEcho::NowMs() const {
  return clock_.Counter() / (clock_.CounterFrequency() / 1000);
}

}  // namespace velmoran
