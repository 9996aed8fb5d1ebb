#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "log/log_sink.h"

namespace velmoran {

// Log lines written to a descriptor, normally standard error: with the journal's priority prefix
// ("<3>", "<4>" or "<6>") when the descriptor is the journal's stream, as plain lines otherwise.
// Line breaks inside a line become blanks, so that each line stays one entry, and the journal is
// given no empty lines. A write never holds the log writer long: when the descriptor takes
// nothing for kWaitMs, lines are left out (the log file still has them) until it takes text
// again, and then a line says how many were left out. A broken pipe or socket does not raise
// SIGPIPE for sockets; for pipes the process must ignore SIGPIPE.
//
// Used by the log writer's thread only.
class StandardErrorSink final : public LogSink {
 public:
  static constexpr int kWaitMs = 100;

  // `journal`: write in the journal's form.
  StandardErrorSink(int fd, bool journal);

  void WriteLine(std::string_view line, LogPriority priority) override;

 private:
  // Writes all of `text`; false when the descriptor would not take it (in time).
  bool Write(std::string_view text);

  const int fd_;
  const bool journal_;
  const bool socket_;
  bool blocked_ = false;  // the latest write did not get through: do not wait again
  size_t left_out_ = 0;
};

// Standard error, in the journal's form when JOURNAL_STREAM names it.
std::unique_ptr<LogSink> MakeStandardErrorSink();

}  // namespace velmoran
