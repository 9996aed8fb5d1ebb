#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log_echo.h"
#include "log/log_sink.h"
#include "log/peer_line_limiter.h"
#include "platform/clock.h"
#include "platform/mutex.h"

namespace velmoran {

// The service's log. Any thread formats a complete line, time stamp included, and queues it;
// the log writer appends the queued lines to the file. No call waits for the file.
//
// A line is "[YYYY-MM-DD hh:mm:ss.mmm] " + the tag column "tag(line)" padded to 30 characters
// + " " + either "[detail]text" or the text alone. Line breaks in the text become blanks; the
// text "EMPTYLINE" writes an empty line. Lines end in CR LF in the file and hold at most 1279
// bytes; a longer one is cut and keeps its line end.
//
// Each line carries the priority its detail gives it (see LogPriority). With an echo sink the
// log writer also shows every line there, without its line end and with repeats collapsed
// (LogEcho), whether or not the file can be written; the file's text is the same either way.
// The sink is also told when the log file cannot be written, and when it can again.
//
// Thread-safe.
class Logger {
 public:
  static constexpr size_t kMaxLineBytes = 1279;

  // Logs to the file at `log_file_path`; with an empty path logging is off and every call
  // returns at once, queueing nothing. Records go to `records_file_path`; with an empty one
  // they are not kept. Lines are echoed to `echo` when given; it must outlive the logger.
  Logger(const Clock& clock, std::string log_file_path, std::string records_file_path = {},
         LogSink* echo = nullptr);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool on() const { return !log_file_path_.empty(); }
  const std::string& log_file_path() const { return log_file_path_; }

  // `detail` may be null.
  void WriteLog(std::string_view tag, int line, std::string_view text,
                const char* detail = nullptr);
  // The same with the priority given, for a line whose detail does not tell how urgent it is.
  void WriteLog(std::string_view tag, int line, std::string_view text, const char* detail,
                LogPriority priority) {
    Log(tag, line, text, detail, priority);
  }
  // A line that a client at `peer` (host byte order) caused: written as WriteLog does while
  // that address stays within PeerLineLimiter's rate, beyond it only counted. Once a second
  // with lines left out has ended, the next such call first writes, for each address, how many.
  void WritePeerLog(uint32_t peer, std::string_view tag, int line, std::string_view text,
                    const char* detail = nullptr);
  // Wide text and detail, logged as "[detail] text" (or the text alone) without a detail.
  void WriteLogWide(std::string_view tag, int line, std::wstring_view text,
                    const wchar_t* detail = nullptr);
  // The text with the detail "Error code: 0x%08X" of `error`, by default the calling thread's
  // last system error as it is when the call is made.
  void WriteLogLastError(std::string_view tag, int line, std::string_view text, int error = errno);
  // A task thread's line: "\t\t\t %-10s [detail] text" or "\t\t\t %-10s text".
  void WriteTaskLog(std::string_view tag, int line, std::string_view label, std::string_view text,
                    const char* detail = nullptr);
  // A task manager line, tag "TaskManager": "\t-TaskManager-   [detail]text" or without detail.
  void WriteManagerLog(int line, std::string_view text, const char* detail = nullptr);
  // Queues one line of the records file (machine-readable results), written by the same
  // passes as the log; `record` holds no line break. It ends in LF alone.
  void WriteRecord(std::string record);

  // Lines appended to the log file, and lines dropped, since the logger was made.
  uint64_t lines_written() const { return log_file_.written_total(); }
  uint64_t lines_dropped() const { return log_file_.dropped_total(); }
  // Lines waiting for the log file because the latest append failed, and that append's system
  // error (0 when the latest append worked, or none was needed).
  uint64_t lines_pending() const { return log_file_.pending_lines(); }
  int log_file_error() const { return log_file_.last_error(); }

  // Text kept for the file while it cannot be written, at most this much; lines beyond it are
  // dropped and counted.
  static constexpr size_t kMaxPendingBytes = 4 << 20;

  // One pass of the log writer: takes every queued line and appends it, behind the text that
  // earlier passes could not write, to the file. While the file cannot be written (its folder
  // missing, say) the text stays pending for the next pass; once an append works, a line says
  // how many lines were dropped beyond kMaxPendingBytes meanwhile. Records go the same way to
  // the records file. Called by one thread at a time.
  void WriteQueuedLines();
  // Blocks until a line is queued or `stop` is requested; true when lines are waiting, or text
  // is pending, or the echo holds repeats to sum up. Lets the log writer sleep while the
  // service is idle. Called by the thread that calls WriteQueuedLines.
  bool WaitForLines(std::stop_token stop);
  // For the end of the log writer: tells the echo how many lines and records are still
  // pending, and so lost, and why their files could not take them. Called by the thread that
  // calls WriteQueuedLines, after its last pass.
  void ReportUnwritten();

 private:
  // The text of one file that no append has taken yet, oldest first, bounded by
  // kMaxPendingBytes, and the count of lines that did not fit beside it.
  class PendingFile {
   public:
    PendingFile(std::string path, bool crlf) : path_(std::move(path)), crlf_(crlf) {}
    const std::string& path() const { return path_; }
    bool empty() const { return text_.empty(); }
    // Adds a line ending in LF, its line ends made CR LF where the file has them; a line that
    // does not fit is counted as dropped instead.
    void Add(const std::string& line);
    // Appends the pending text to the file; what it took leaves the pending text, the rest
    // stays for the next call. True when the file took it all.
    bool Flush();
    // The lines dropped since the last call.
    size_t TakeDropped() { return std::exchange(dropped_, 0); }
    // Totals, for any thread.
    uint64_t written_total() const { return written_total_.load(std::memory_order_relaxed); }
    uint64_t dropped_total() const { return dropped_total_.load(std::memory_order_relaxed); }
    uint64_t pending_lines() const { return pending_lines_.load(std::memory_order_relaxed); }
    int last_error() const { return last_error_.load(std::memory_order_relaxed); }

   private:
    const std::string path_;
    const bool crlf_;
    std::string text_;
    // The bytes of each line in text_, oldest first; the first is less what an append took
    // of it already.
    std::deque<size_t> line_sizes_;
    size_t dropped_ = 0;
    std::atomic<uint64_t> written_total_{0};
    std::atomic<uint64_t> dropped_total_{0};
    std::atomic<uint64_t> pending_lines_{0};
    std::atomic<int> last_error_{0};
  };

  // A complete line and its priority, as queued by a log call.
  struct QueuedLine {
    std::string text;  // ends in a line feed
    LogPriority priority;
  };

  // The core of every log call: formats the line and queues it with `priority`.
  void Log(std::string_view tag, int line, std::string_view text, const char* detail,
           LogPriority priority);
  void Queue(std::string line, LogPriority priority);
  // Appends what `file` holds; once that got through, logs how many lines were dropped
  // meanwhile.
  void Flush(PendingFile& file, int line, const char* dropped_text);
  // Shows the drained lines in the echo, after a notice when the log file's state changed.
  void Echo(const std::vector<QueuedLine>& lines);

  const Clock& clock_;
  const std::string log_file_path_;
  PeerLineLimiter peer_lines_;

  Mutex mutex_;  // LogLock
  std::condition_variable_any queued_;
  // Log calls append to lists_[active_list_], under mutex_; the writer drains the other one
  // without it.
  std::array<std::vector<QueuedLine>, 2> lists_;
  int active_list_ GUARDED_BY(mutex_) = 1;
  std::vector<std::string> records_ GUARDED_BY(mutex_);

  // Used by the writing thread only.
  PendingFile log_file_;
  PendingFile records_file_;
  std::vector<std::string> drained_records_;
  std::unique_ptr<LogEcho> echo_;  // null without an echo sink
  int echoed_file_error_ = 0;      // the log file's error the echo was last told of
};

}  // namespace velmoran
