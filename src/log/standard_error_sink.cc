/*
 * Writes each line to the descriptor with a bounded wait and counts the lines that do not get
 * through. Once a write fails, blocked_ makes later ones poll without waiting, until some text is
 * taken again. The count is announced before the next line that gets through.
 */
#include "log/standard_error_sink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/environment.h"

namespace velmoran {

namespace {

bool IsSocket(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

StandardErrorSink::StandardErrorSink(int fd, bool journal)
    : fd_(fd), journal_(journal), socket_(IsSocket(fd)) {}

void StandardErrorSink::WriteLine(std::string_view line, LogPriority priority) {
  if (journal_ && line.empty())
    return;
  if (left_out_ > 0) {
    const std::string note = std::string(journal_ ? "<4>" : "") + std::to_string(left_out_) +
                             " log lines were left out here while standard error took nothing\n";
    // If even the note fails, the current line is counted with the others and the note is tried
    // again at the next line.
    if (!Write(note)) {
      ++left_out_;
      return;
    }
    left_out_ = 0;
  }
  std::string text;
  text.reserve(line.size() + 4);
  if (journal_) {
    text += '<';
    // Works because the levels are single digits: kWarning, 4, gives "<4>".
    text += static_cast<char>('0' + static_cast<int>(priority));
    text += '>';
  }
  for (const char ch : line)
    text += ch == '\n' || ch == '\r' ? ' ' : ch;
  text += '\n';
  if (!Write(text))
    ++left_out_;
}

bool StandardErrorSink::Write(std::string_view text) {
  // A descriptor that polls ready and still takes nothing is given a few chances only.
  int refusals = 0;
  while (!text.empty()) {
    pollfd ready{fd_, POLLOUT, 0};
    const int polled = poll(&ready, 1, blocked_ ? 0 : kWaitMs);
    if (polled < 0 && errno == EINTR)
      continue;
    if (polled <= 0 || (ready.revents & POLLOUT) == 0) {
      blocked_ = true;
      return false;
    }
    const ssize_t written = socket_
                                ? send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                : write(fd_, text.data(), text.size());
    if (written < 0) {
      // Interrupted calls are retried freely, but the third EAGAIN within one call gives up.
      if (errno == EINTR || (errno == EAGAIN && ++refusals < 3))
        continue;
      blocked_ = true;
      return false;
    }
    blocked_ = false;
    // A write may take only part of the text, so the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::unique_ptr<LogSink> MakeStandardErrorSink() {
  const bool journal =
      IsJournalStream(STDERR_FILENO, GetEnvironmentVariable("JOURNAL_STREAM").value_or(""));
  return std::make_unique<StandardErrorSink>(STDERR_FILENO, journal);
}

}  // namespace velmoran
