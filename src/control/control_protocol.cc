/*
 * Turns the words of a command into a ControlRequest and back into a line, and writes and reads
 * the lines of an answer. ParseRequestLine checks the bytes of a received line and splits it, then
 * hands the words to ParseControlWords, which holds the rules for the arguments. A refusal travels
 * as the string of the returned variant, worded so that it can be shown as it is. RequestLine and
 * ParseRequestLine are two ends of one format, as are AnswerTextLine and AnswerEndLine with
 * ParseAnswerLine, so a change to one side needs the other. Nothing here keeps state between
 * calls.
 */
#include "control/control_protocol.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/socket.h"

namespace velmoran {

namespace {

// Ends the error texts for no command and for an unknown one. A new command needs its name here, a
// line in kControlCommandsHelp, a branch in ParseControlWords and a case in RequestLine.
constexpr char kCommandList[] = "status, close, release, drain, undrain";

// Signs, blanks and the empty word fail. The limit of 18 digits keeps the value below 10^18, which
// fits int64_t.
bool IsDecimal(std::string_view word) {
  return !word.empty() && word.size() <= 18 &&
         std::all_of(word.begin(), word.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Expects a word that passed IsDecimal: the result of from_chars is not looked at, and a word it
// cannot read would give 0.
int64_t DecimalValue(std::string_view word) {
  int64_t value = 0;
  std::from_chars(word.data(), word.data() + word.size(), value);
  return value;
}

// Shows a user's word inside an error text: at most 64 of its bytes, with control characters as
// '?'. A word of 70 bytes comes out as its first 64 followed by "...".
std::string Quoted(std::string_view word) {
  std::string text = "\"";
  for (const char ch : word.substr(0, 64))
    text += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ? '?' : ch;
  return text + (word.size() > 64 ? "...\"" : "\"");
}

// A line feed within the text would end the protocol line early, and the reader would take the
// rest for a further answer line.
std::string Printable(std::string_view text) {
  std::string line(text);
  for (char& ch : line) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
      ch = ' ';
  }
  return line;
}

}  // namespace

const char kControlCommandsHelp[] =
    "  status [--json]            the schedules with their sets and clients, the tasks, the\n"
    "                             black list and whether the service drains (--json: as JSON)\n"
    "  close SCHEDULE             end update schedule SCHEDULE (0 to 9) now, with its result\n"
    "                             report; its clients' next requests open a new schedule\n"
    "  release ADDRESS            take the client ADDRESS off the black list and out of the\n"
    "                             give-up of its schedule, so that it can fetch again\n"
    "  drain [--timeout SECONDS]  open no new schedule from now on, and return once none runs\n"
    "                             (without --timeout it waits as long as that takes)\n"
    "  undrain, drain --off       open new schedules again\n";

std::variant<ControlRequest, std::string> ParseControlWords(
    std::span<const std::string_view> words) {
  if (words.empty())
    return std::string("no command given (one of: ") + kCommandList + ")";
  const std::string_view command = words.front();
  const std::span<const std::string_view> rest = words.subspan(1);
  ControlRequest request;
  if (command == "status") {
    request.command = ControlCommand::kStatus;
    for (const std::string_view word : rest) {
      // The second half of the test refuses a repeated --json.
      if (word != "--json" || request.json)
        return "status: unexpected " + Quoted(word) + " (status takes only --json)";
      request.json = true;
    }
    return request;
  }
  if (command == "close") {
    request.command = ControlCommand::kClose;
    if (rest.size() != 1)
      return std::string("close needs one SCHEDULE, the number of an update schedule (0 to 9)");
    // This limits the digits, not the range: "42" passes and gives schedule 42, so a user of
    // request.schedule cannot count on 0 to 9.
    if (!IsDecimal(rest[0]) || rest[0].size() > 3)
      return "close: " + Quoted(rest[0]) +
             " is no schedule number (a number from 0 to 9, as status shows it)";
    request.schedule = static_cast<int32_t>(DecimalValue(rest[0]));
    return request;
  }
  if (command == "release") {
    request.command = ControlCommand::kRelease;
    if (rest.size() != 1)
      return std::string("release needs one ADDRESS, the client's IPv4 address");
    const std::optional<uint32_t> address = ParseDottedQuad(rest[0]);
    if (!address)
      return "release: " + Quoted(rest[0]) +
             " is not an address (an IPv4 address such as 10.20.0.102 is expected)";
    request.address = *address;
    return request;
  }
  if (command == "undrain") {
    request.command = ControlCommand::kUndrain;
    if (!rest.empty())
      return "undrain: unexpected " + Quoted(rest[0]) + " (undrain takes nothing)";
    return request;
  }
  if (command == "drain") {
    request.command = ControlCommand::kDrain;
    // "drain --off" gives the same request as "undrain", so nothing after the parser has to know
    // both spellings.
    if (rest.size() == 1 && rest[0] == "--off") {
      request.command = ControlCommand::kUndrain;
      return request;
    }
    if (rest.empty())
      return request;
    // The text names the first word that does not fit: for "drain now" that is word 0, for "drain
    // --timeout 5 now" word 2, which exists there because rest holds more than two words.
    if (rest[0] != "--timeout" || rest.size() > 2) {
      return "drain: unexpected " + Quoted(rest[rest[0] != "--timeout" ? 0 : 2]) +
             " (drain takes --timeout SECONDS, or --off)";
    }
    // The size is tested first, as "drain --timeout" alone has no rest[1]. 0 is accepted and
    // differs from no time-out at all, which leaves request.timeout empty; the upper end is
    // 604800.
    if (rest.size() < 2 || !IsDecimal(rest[1]) || DecimalValue(rest[1]) > kMaxDrainTimeoutSeconds) {
      return "drain: --timeout needs a whole number of seconds from 0 to " +
             std::to_string(kMaxDrainTimeoutSeconds);
    }
    request.timeout = DecimalValue(rest[1]);
    return request;
  }
  return "unknown command " + Quoted(command) + " (one of: " + kCommandList + ")";
}

std::variant<ControlRequest, std::string> ParseRequestLine(std::string_view line) {
  // The limit counts the line end, which is already cut off here, so 255 bytes pass and 256 do
  // not.
  if (line.size() >= kMaxControlRequestBytes)
    return "the request is longer than " + std::to_string(kMaxControlRequestBytes - 1) + " bytes";
  if (!std::all_of(line.begin(), line.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; }))
    return std::string("the request holds a byte that is no printable ASCII character");
  // Without this an empty line would fail in the loop with the text about blanks instead of the
  // one that lists the commands.
  if (line.empty())
    return ParseControlWords({});
  std::vector<std::string_view> words;
  size_t start = 0;
  // The test is <=, so that a trailing blank is noticed: in "status " the second round starts at
  // 7, the size, finds an empty word and refuses the line. For "close 3" start ends at 8, past the
  // size of 7.
  while (start <= line.size()) {
    const size_t end = std::min(line.find(' ', start), line.size());
    if (end == start)
      return std::string("the request's words are not separated by single blanks");
    if (words.size() == kMaxControlRequestWords)
      return "the request has more than " + std::to_string(kMaxControlRequestWords) + " words";
    // The words are views into `line`; the request built from them holds plain values and does not
    // depend on it afterwards.
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return ParseControlWords(words);
}

std::string RequestLine(const ControlRequest& request) {
  switch (request.command) {
    case ControlCommand::kStatus:
      return request.json ? "status --json\n" : "status\n";
    case ControlCommand::kClose:
      return "close " + std::to_string(request.schedule) + "\n";
    case ControlCommand::kRelease:
      return "release " + DottedQuad(request.address) + "\n";
    // A time-out of 0 is written out, since the test asks whether there is a value and not whether
    // it is zero.
    case ControlCommand::kDrain:
      return request.timeout ? "drain --timeout " + std::to_string(*request.timeout) + "\n"
                             : "drain\n";
    case ControlCommand::kUndrain:
      return "undrain\n";
  }
  return "status\n";
}

std::string AnswerTextLine(std::string_view text) {
  return "> " + Printable(text) + "\n";
}

std::string AnswerEndLine(bool ok, std::string_view text) {
  std::string line = ok ? "ok" : "error";
  if (!text.empty())
    line += " " + Printable(text);
  return line + "\n";
}

// Undoes AnswerTextLine and AnswerEndLine. An empty text is also accepted as a bare ">", without
// the blank that AnswerTextLine writes.
AnswerLine ParseAnswerLine(std::string_view line) {
  if (line.starts_with("> "))
    return {AnswerLine::Kind::kText, std::string(line.substr(2))};
  if (line == ">")
    return {AnswerLine::Kind::kText, ""};
  for (const auto& [word, kind] :
       {std::pair{std::string_view("ok"), AnswerLine::Kind::kOk},
        std::pair{std::string_view("error"), AnswerLine::Kind::kError}}) {
    if (line == word)
      return {kind, ""};
    // The word must be followed by a blank: "ok done" gives kOk with "done", while "okay" falls
    // through to kInvalid. The size test keeps line[word.size()] within the line.
    if (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ')
      return {kind, std::string(line.substr(word.size() + 1))};
  }
  return {AnswerLine::Kind::kInvalid, std::string(line)};
}

}  // namespace velmoran
