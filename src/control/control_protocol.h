#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velmoran {

// The protocol of the control socket (velmoran ctl), one command per connection:
//
//   request = command *( " " word ) LF              at most kMaxControlRequestBytes, printable
//   ASCII answer  = *( "> " text LF ) ( "ok" / "error" ) [ " " text ] LF
//
// The client sends one request line and keeps its end open; the service answers with lines of
// text ("> ..."), the last one saying whether the command was done ("ok ...") or refused or
// failed ("error ..." with the reason), and closes the connection. A client that closes its end
// first gives the command up (a drain stops waiting; it stays on). The words of a request are
// those of the command line after `velmoran ctl`:
//
//   status [--json]             the schedules with their sets and clients, the tasks, the
//                               black list and the drain state (--json: one JSON document)
//   close SCHEDULE              ends update schedule SCHEDULE now, with its result report
//   release ADDRESS             takes the client off the black list and out of its give-up
//   drain [--timeout SECONDS]   opens no new schedule, and answers once none runs (or the
//                               time is over)
//   undrain (or drain --off)    opens new schedules again
enum class ControlCommand { kStatus, kClose, kRelease, kDrain, kUndrain };

struct ControlRequest {
  ControlCommand command = ControlCommand::kStatus;
  bool json = false;                              // status --json
  int32_t schedule = -1;                          // close
  uint32_t address = 0;                           // release: IPv4, host byte order
  std::optional<int64_t> timeout = std::nullopt;  // drain: seconds; nothing: as long as it takes

  bool operator==(const ControlRequest&) const = default;
};

inline constexpr size_t kMaxControlRequestBytes = 256;  // the line end included
inline constexpr size_t kMaxControlRequestWords = 8;
// The longest wait a drain may be given: a week.
inline constexpr int64_t kMaxDrainTimeoutSeconds = 7 * 24 * 3600;
// Bounds of an answer, as the client reads it.
inline constexpr size_t kMaxControlAnswerLineBytes = 64 * 1024;
inline constexpr size_t kMaxControlAnswerBytes = 16 * 1024 * 1024;

// The commands and their arguments, one line each, for the usage texts.
extern const char kControlCommandsHelp[];

// The request the words name (the command and its arguments); the reason as one English line
// when they name none.
std::variant<ControlRequest, std::string> ParseControlWords(
    std::span<const std::string_view> words);
// The request of a received line (without its line end): its words split at single blanks.
std::variant<ControlRequest, std::string> ParseRequestLine(std::string_view line);
// The request's line in its canonical form, line end included.
std::string RequestLine(const ControlRequest& request);

// One line of an answer's text ("> text"), with line breaks and control characters of `text`
// made blanks; and the last line ("ok text" or "error text").
std::string AnswerTextLine(std::string_view text);
std::string AnswerEndLine(bool ok, std::string_view text);

// One line of an answer as the client reads it (without its line end).
struct AnswerLine {
  enum class Kind { kText, kOk, kError, kInvalid };
  Kind kind = Kind::kInvalid;
  std::string text;
};
AnswerLine ParseAnswerLine(std::string_view line);

}  // namespace velmoran
