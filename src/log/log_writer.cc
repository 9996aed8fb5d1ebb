#include "log/log_writer.h"

#include "platform/thread_name.h"

namespace velmoran {

LogWriter::LogWriter(Clock& clock, Logger& logger)
    : logger_(logger), thread_([&clock, &logger](std::stop_token stop) {
        NameCurrentThread("LogWriter");
        // Wakes only when there is something to write, then gathers a pass's worth of lines.
        while (logger.WaitForLines(stop) && clock.Sleep(kPassMs, stop))
          logger.WriteQueuedLines();
      }) {}

LogWriter::~LogWriter() {
  Stop();
}

void LogWriter::Stop() {
  if (!thread_.joinable())
    return;
  thread_.request_stop();
  thread_.join();
  logger_.WriteQueuedLines();
  // Lines queued on the other list while the final pass ran.
  logger_.WriteQueuedLines();
  logger_.ReportUnwritten();
}

}  // namespace velmoran
