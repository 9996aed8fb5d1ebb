#pragma once

#include <thread>

#include "log/logger.h"
#include "platform/clock.h"

namespace velmoran {

// The LogWriter thread: appends the logger's queued lines to the log file at most 10 ms after
// they were logged; while nothing is queued it sleeps. Stopping it (or destroying it) writes
// the lines still queued before it returns, so a stopped service loses none of its log; what
// the file still cannot take then is reported on the logger's echo with its count.
//
// Made, stopped and destroyed by one thread (its owner); the writing runs on its own thread.
class LogWriter {
 public:
  static constexpr int64_t kPassMs = 10;

  LogWriter(Clock& clock, Logger& logger);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Ends the thread, writes what is still queued and reports what the file could not take.
  // Lines logged afterwards stay queued.
  void Stop();

 private:
  Logger& logger_;
  std::jthread thread_;
};

}  // namespace velmoran
