#include "log/logger.h"

#include <algorithm>
#include <cstdio>

#include "log/log_text.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/text.h"

namespace velmoran {

namespace {

constexpr std::string_view kEmptyLine = "EMPTYLINE";
constexpr size_t kBufferSize = Logger::kMaxLineBytes + 1;
constexpr size_t kTagColumnSize = 260;
constexpr int kPeerLinesLeftOutLine = 92;

// The formatted text of a bounded buffer: what snprintf wrote, cut at the buffer less one.
std::string_view Formatted(const char* buffer, int length, size_t size) {
  if (length < 0)
    return {};
  // snprintf returns the length the uncut text would have: 1500 for a 1280-byte buffer gives a
  // view of 1279 bytes.
  return {buffer, std::min(static_cast<size_t>(length), size - 1)};
}

// The precision of "%.*s" is read as an int, so a size_t must not be passed for it.
template <typename Text>
int Length(Text text) {
  return static_cast<int>(text.size());
}

// The priority a line's detail marks: system errors ("Error code: 0x%08X", also behind a task
// label) and the error details, then the warning details; anything else is information.
LogPriority PriorityOf(std::string_view detail) {
  if (detail == "ERROR" || detail == "Error" ||
      detail.find("Error code:") != std::string_view::npos) {
    return LogPriority::kError;
  }
  if (detail == "Doubt" || detail == "Reject" || detail == "Warning")
    return LogPriority::kWarning;
  return LogPriority::kInfo;
}

// Takes the null detail apart first, because a string_view must not be built from a null pointer.
LogPriority PriorityOf(const char* detail) {
  return detail != nullptr ? PriorityOf(std::string_view(detail)) : LogPriority::kInfo;
}

}  // namespace

Logger::Logger(const Clock& clock, std::string log_file_path, std::string records_file_path,
               LogSink* echo)
    : clock_(clock),
      log_file_path_(std::move(log_file_path)),
      peer_lines_(clock),
      log_file_(log_file_path_, true),
      records_file_(std::move(records_file_path), false),
      echo_(echo != nullptr ? std::make_unique<LogEcho>(clock, *echo) : nullptr) {}

void Logger::WriteLog(std::string_view tag, int line, std::string_view text, const char* detail) {
  Log(tag, line, text, detail, PriorityOf(detail));
}

void Logger::WritePeerLog(uint32_t peer, std::string_view tag, int line, std::string_view text,
                          const char* detail) {
  if (!on())
    return;
  std::vector<PeerLineLimiter::LeftOut> ended;
  const bool written = peer_lines_.Admit(peer, ended);
  for (const PeerLineLimiter::LeftOut& left_out : ended) {
    WriteLog("Logger", kPeerLinesLeftOutLine,
             LogText("Client %-15s caused %llu more lines in one second; they were left out.",
                     DottedQuad(left_out.address).c_str(),
                     static_cast<unsigned long long>(left_out.lines)),
             "Doubt");
  }
  if (written)
    WriteLog(tag, line, text, detail);
}

void Logger::Log(std::string_view tag, int line, std::string_view text, const char* detail,
                 LogPriority priority) {
  if (!on())
    return;
  const LocalTime now = clock_.LocalNow();
  // An empty line is queued as a bare line feed, without time stamp or tag, but still with the
  // caller's priority.
  if (text == kEmptyLine) {
    Queue("\n", priority);
    return;
  }
  std::string flat(text);
  for (char& ch : flat) {
    if (ch == '\r' || ch == '\n')
      ch = ' ';
  }
  char tag_column[kTagColumnSize];
  const int tag_length =
      std::snprintf(tag_column, sizeof(tag_column), "%.*s(%d)", Length(tag), tag.data(), line);
  const std::string_view column = Formatted(tag_column, tag_length, sizeof(tag_column));

  // Everything before the text: the time stamp, the tag column and the detail.
  char buffer[kBufferSize];
  const int length =
      detail != nullptr
          ? std::snprintf(buffer, sizeof(buffer),
                          "[%04d-%02d-%02d %02d:%02d:%02d.%03d] %-30.*s [%s]", now.year, now.month,
                          now.day, now.hour, now.minute, now.second, now.millisecond,
                          Length(column), column.data(), detail)
          : std::snprintf(buffer, sizeof(buffer), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] %-30.*s ",
                          now.year, now.month, now.day, now.hour, now.minute, now.second,
                          now.millisecond, Length(column), column.data());
  if (length < 0)
    return;
  // A line holds at most kMaxLineBytes with its line end; one that would be longer is cut,
  // without splitting a character or an escape.
  constexpr size_t kMaxContentBytes = kMaxLineBytes - 1;
  // The head is cut to 1278 bytes first, which leaves room for the line feed and keeps the
  // subtraction below from wrapping around. A head of 60 bytes leaves 1218 for the escaped text.
  std::string whole(Utf8Prefix(std::string_view(buffer, std::min<size_t>(length, kMaxLineBytes)),
                               kMaxContentBytes));
  // Texts may carry bytes from clients (request paths): those that would act on a terminal
  // showing the log, or are not UTF-8, are written escaped.
  whole += EscapeUnprintable(flat, kMaxContentBytes - whole.size());
  whole += '\n';
  Queue(std::move(whole), priority);
}

void Logger::WriteLogWide(std::string_view tag, int line, std::wstring_view text,
                          const wchar_t* detail) {
  if (!on())
    return;
  std::string narrow;
  LogPriority priority = LogPriority::kInfo;
  if (detail != nullptr) {
    // The detail becomes part of the text and Log gets a null one, so the priority has to be
    // worked out here.
    priority = PriorityOf(WideToUtf8(detail));
    // "[detail] text", cut at the wide buffer's 1279 characters. Built directly because swprintf
    // leaves its buffer unterminated when the text does not fit.
    std::wstring wide = L"[";
    wide += detail;
    wide += L"] ";
    wide += text;
    if (wide.size() > kMaxLineBytes)
      wide.resize(kMaxLineBytes);
    narrow = WideToUtf8(wide);
  } else {
    narrow = WideToUtf8(text);
  }
  Log(tag, line, Utf8Prefix(narrow, kMaxLineBytes), nullptr, priority);
}

void Logger::WriteLogLastError(std::string_view tag, int line, std::string_view text, int error) {
  if (!on())
    return;
  char detail[256];
  // An error of 2 gives "Error code: 0x00000002", and PriorityOf finds "Error code:" in it and
  // grades the line as an error.
  std::snprintf(detail, sizeof(detail), "Error code: 0x%08X", static_cast<unsigned>(error));
  WriteLog(tag, line, text, detail);
}

void Logger::WriteTaskLog(std::string_view tag, int line, std::string_view label,
                          std::string_view text, const char* detail) {
  if (!on())
    return;
  if (detail == nullptr && text == kEmptyLine) {
    Log(tag, line, kEmptyLine, nullptr, LogPriority::kInfo);
    return;
  }
  char buffer[kBufferSize];
  const int length =
      detail != nullptr
          ? std::snprintf(buffer, sizeof(buffer), "\t\t\t %-10.*s [%s] %.*s", Length(label),
                          label.data(), detail, Length(text), text.data())
          : std::snprintf(buffer, sizeof(buffer), "\t\t\t %-10.*s %.*s", Length(label),
                          label.data(), Length(text), text.data());
  // The detail is already inside the buffer; it is passed as null so that Log does not print it
  // twice, and only its priority goes along.
  Log(tag, line, Formatted(buffer, length, sizeof(buffer)), nullptr, PriorityOf(detail));
}

void Logger::WriteManagerLog(int line, std::string_view text, const char* detail) {
  if (!on())
    return;
  if (detail == nullptr && text == kEmptyLine) {
    Log("TaskManager", line, kEmptyLine, nullptr, LogPriority::kInfo);
    return;
  }
  char buffer[kBufferSize];
  const int length = detail != nullptr
                         ? std::snprintf(buffer, sizeof(buffer), "\t-TaskManager-   [%s]%.*s",
                                         detail, Length(text), text.data())
                         : std::snprintf(buffer, sizeof(buffer), "\t-TaskManager-   %.*s",
                                         Length(text), text.data());
  Log("TaskManager", line, Formatted(buffer, length, sizeof(buffer)), nullptr, PriorityOf(detail));
}

void Logger::WriteRecord(std::string record) {
  if (records_file_.path().empty())
    return;
  record += '\n';
  {
    MutexLock lock(mutex_);
    records_.push_back(std::move(record));
  }
  queued_.notify_one();
}

void Logger::Queue(std::string line, LogPriority priority) {
  {
    MutexLock lock(mutex_);
    lists_[static_cast<size_t>(active_list_)].push_back({std::move(line), priority});
  }
  queued_.notify_one();
}

bool Logger::WaitForLines(std::stop_token stop) {
  MutexLock lock(mutex_);
  return queued_.wait(mutex_, stop, [this]() REQUIRES(mutex_) {
    return !log_file_.empty() || !records_file_.empty() || !records_.empty() ||
           !lists_[static_cast<size_t>(active_list_)].empty() ||
           (echo_ != nullptr && echo_->holds_repeats());
  });
}

void Logger::PendingFile::Add(const std::string& line) {
  // The carriage returns are counted before the limit is checked, so text_ never exceeds
  // kMaxPendingBytes: "ab\n" takes 4 bytes with CR LF and 3 without.
  const size_t line_ends =
      crlf_ ? static_cast<size_t>(std::count(line.begin(), line.end(), '\n')) : 0;
  if (text_.size() + line.size() + line_ends > kMaxPendingBytes) {
    // Both counts rise, but TakeDropped resets only dropped_; the total keeps running for
    // lines_dropped().
    ++dropped_;
    dropped_total_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (const char ch : line) {
    if (ch == '\n' && crlf_)
      text_ += '\r';
    text_ += ch;
  }
  line_sizes_.push_back(line.size() + line_ends);
}

bool Logger::PendingFile::Flush() {
  if (text_.empty())
    return true;
  const AppendResult appended = AppendToFile(path_, text_);
  // What the file took is never written again: a line an append cut short goes on from where
  // it stopped.
  text_.erase(0, appended.written);
  size_t taken = appended.written;
  uint64_t lines = 0;
  // Turns bytes taken into whole lines. With sizes 10, 20 and 30 and 25 bytes taken, the first
  // line is popped and the second keeps 5 bytes to go. The sizes add up to the length of text_, so
  // a front entry exists as long as taken is above zero.
  while (taken > 0 && taken >= line_sizes_.front()) {
    taken -= line_sizes_.front();
    line_sizes_.pop_front();
    ++lines;
  }
  if (taken > 0)
    line_sizes_.front() -= taken;
  written_total_.fetch_add(lines, std::memory_order_relaxed);
  pending_lines_.store(line_sizes_.size(), std::memory_order_relaxed);
  last_error_.store(appended.status.error, std::memory_order_relaxed);
  return appended.status.ok();
}

void Logger::WriteQueuedLines() {
  size_t drained = 0;
  {
    MutexLock lock(mutex_);
    drained = static_cast<size_t>(active_list_);
    active_list_ = 1 - active_list_;
    drained_records_.swap(records_);
  }
  // No log call reaches the drained list until the next switch, which this thread makes.
  for (const std::string& record : drained_records_)
    records_file_.Add(record);
  drained_records_.clear();
  Flush(records_file_, 91,
        "%zu result records were dropped while the results file could not be written");

  std::vector<QueuedLine>& lines = lists_[drained];
  for (const QueuedLine& queued : lines)
    log_file_.Add(queued.text);
  Flush(log_file_, 90, "%zu log lines were dropped while the log file could not be written");
  // The file first: a slow echo never holds back the log.
  if (echo_ != nullptr)
    Echo(lines);
  lines.clear();
}

// The dropped count is taken only after a full flush, so it survives failed passes and is reported
// once. The report goes through WriteLog into the list that is now active and reaches the file in
// the next pass. Queue locks mutex_, so this must not run with the lock held.
void Logger::Flush(PendingFile& file, int line, const char* dropped_text) {
  if (!file.Flush())
    return;
  if (const size_t dropped = file.TakeDropped(); dropped > 0)
    WriteLog("LogWriter", line, LogText(dropped_text, dropped), "Doubt");
}

// Has to follow a last WriteQueuedLines: only text in the pending files is counted here, not lines
// still in the lists.
void Logger::ReportUnwritten() {
  if (echo_ == nullptr)
    return;
  const auto report = [this](const PendingFile& file, const char* what) {
    if (file.empty())
      return;
    echo_->Notice(std::to_string(file.pending_lines()) + " " + what + " kept for " +
                      NativePath(file.path()) + " are lost: the file could not be written (" +
                      ErrorText(file.last_error()) + ") before the log writer stopped.",
                  LogPriority::kError);
  };
  report(log_file_, "log lines");
  report(records_file_, "result records");
}

void Logger::Echo(const std::vector<QueuedLine>& lines) {
  // Whoever watches the echo learns that these lines are missing from the file for now.
  if (const int error = log_file_.last_error(); error != echoed_file_error_) {
    const std::string path = NativePath(log_file_path_);
    if (error != 0) {
      echo_->Notice("The log file " + path + " cannot be written (" + ErrorText(error) +
                        "); its lines are shown here and kept for it until it can be.",
                    LogPriority::kError);
    } else {
      echo_->Notice("The log file " + path + " is written again.", LogPriority::kInfo);
    }
    echoed_file_error_ = error;
  }
  for (const QueuedLine& queued : lines) {
    std::string_view text = queued.text;
    if (text.ends_with('\n'))
      text.remove_suffix(1);
    echo_->Line(text, queued.priority);
  }
  // Needed even when the pass drained no lines, because that is how the echo learns that a run has
  // paused.
  echo_->EndPass();
}

}  // namespace velmoran
