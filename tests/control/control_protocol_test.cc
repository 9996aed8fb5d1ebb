/*
 * Exercises the text protocol of the control channel in both directions: command words and request
 * lines become a ControlRequest or a refusal text, a request is written back as one line, and
 * answer lines are formatted and parsed. Both parsers return a variant, which the helper functions
 * unwrap so that the tests can compare plain values. Refusals are compared as whole strings, so a
 * change of wording or of the order of checks behind them shows up here. The tests share no state
 * and can run in any order.
 */
#include "control/control_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmoran {
namespace {

// Taking the vector by value lets callers pass a braced list of words. The result holds either the
// parsed request or the text that says why there is none.
std::variant<ControlRequest, std::string> Parse(std::vector<std::string_view> words) {
  return ParseControlWords(words);
}

// For words that must parse. EXPECT_TRUE is used because the ASSERT macros return without a value
// and so can't stand in a function that returns one.
ControlRequest Request(std::vector<std::string_view> words) {
  const auto parsed = Parse(words);
  EXPECT_TRUE(std::holds_alternative<ControlRequest>(parsed))
      << (std::holds_alternative<std::string>(parsed) ? std::get<std::string>(parsed) : "");
  // The alternative is checked again because a failed EXPECT_TRUE doesn't stop the function, and
  // std::get on the wrong alternative would throw. The default request lets the calling test go
  // on.
  return std::holds_alternative<ControlRequest>(parsed) ? std::get<ControlRequest>(parsed)
                                                        : ControlRequest{};
}

// The counterpart of Request for words that must be refused. If they parse after all, the failure
// is recorded and an empty text comes back, which then also fails the caller's comparison.
std::string Refusal(std::vector<std::string_view> words) {
  const auto parsed = Parse(words);
  EXPECT_TRUE(std::holds_alternative<std::string>(parsed));
  return std::holds_alternative<std::string>(parsed) ? std::get<std::string>(parsed) : "";
}

// Like Refusal, but starts from a whole line without its newline, so the checks on bytes, length
// and blanks are covered too.
std::string LineRefusal(std::string_view line) {
  const auto parsed = ParseRequestLine(line);
  EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << line;
  return std::holds_alternative<std::string>(parsed) ? std::get<std::string>(parsed) : "";
}

TEST(ControlProtocol, EveryCommandParsesAndComesBackInItsCanonicalLine) {
  struct Case {
    std::vector<std::string_view> words;
    ControlRequest request;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"status"}, {.command = ControlCommand::kStatus}, "status\n"},
      {{"status", "--json"}, {.command = ControlCommand::kStatus, .json = true}, "status --json\n"},
      {{"close", "3"}, {.command = ControlCommand::kClose, .schedule = 3}, "close 3\n"},
      {{"close", "007"}, {.command = ControlCommand::kClose, .schedule = 7}, "close 7\n"},
      {{"close", "12"}, {.command = ControlCommand::kClose, .schedule = 12}, "close 12\n"},
      {{"release", "10.20.0.102"},
       {.command = ControlCommand::kRelease, .address = 0x0A140066},
       "release 10.20.0.102\n"},
      {{"drain"}, {.command = ControlCommand::kDrain}, "drain\n"},
      {{"drain", "--timeout", "600"},
       {.command = ControlCommand::kDrain, .timeout = 600},
       "drain --timeout 600\n"},
      {{"drain", "--timeout", "0"},
       {.command = ControlCommand::kDrain, .timeout = 0},
       "drain --timeout 0\n"},
      {{"drain", "--off"}, {.command = ControlCommand::kUndrain}, "undrain\n"},
      {{"undrain"}, {.command = ControlCommand::kUndrain}, "undrain\n"},
  };
  for (const Case& c : cases) {
    // Names the failing case, which matters because a failure inside Request reports the helper's
    // line and not the case.
    SCOPED_TRACE(c.line);
    const ControlRequest request = Request(c.words);
    EXPECT_EQ(request, c.request);
    EXPECT_EQ(RequestLine(request), c.line);
    // What the client sends, the service reads as the same request.
    const std::string line = RequestLine(request);
    // RequestLine ends its line with a newline, but ParseRequestLine expects the line without it
    // and would refuse it as an unprintable byte, so the last character is cut off.
    const auto again = ParseRequestLine(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(std::holds_alternative<ControlRequest>(again));
    EXPECT_EQ(std::get<ControlRequest>(again), request);
  }
}

TEST(ControlProtocol, WordsThatNameNoRequestSayWhy) {
  EXPECT_EQ(Refusal({}), "no command given (one of: status, close, release, drain, undrain)");
  EXPECT_EQ(Refusal({"reboot"}),
            "unknown command \"reboot\" (one of: status, close, release, drain, undrain)");
  EXPECT_EQ(Refusal({"status", "--yaml"}),
            "status: unexpected \"--yaml\" (status takes only --json)");
  // A repeated option is refused, not ignored.
  EXPECT_EQ(Refusal({"status", "--json", "--json"}),
            "status: unexpected \"--json\" (status takes only --json)");
  EXPECT_EQ(Refusal({"close"}),
            "close needs one SCHEDULE, the number of an update schedule (0 to 9)");
  EXPECT_EQ(Refusal({"close", "1", "2"}),
            "close needs one SCHEDULE, the number of an update schedule (0 to 9)");
  // The empty word counts as a given argument, so it gets the "no schedule number" refusal and not
  // the one for a missing SCHEDULE.
  for (const std::string_view word : {"x", "-1", "1.0", "1000", ""}) {
    EXPECT_EQ(Refusal({"close", word}),
              "close: \"" + std::string(word) +
                  "\" is no schedule number (a number from 0 to 9, as status shows it)");
  }
  EXPECT_EQ(Refusal({"release"}), "release needs one ADDRESS, the client's IPv4 address");
  for (const std::string_view word : {"10.20.0", "10.20.0.300", "host.example", "::1"}) {
    EXPECT_EQ(Refusal({"release", word}),
              "release: \"" + std::string(word) +
                  "\" is not an address (an IPv4 address such as 10.20.0.102 is expected)");
  }
  EXPECT_EQ(Refusal({"undrain", "now"}), "undrain: unexpected \"now\" (undrain takes nothing)");
  EXPECT_EQ(Refusal({"drain", "60"}),
            "drain: unexpected \"60\" (drain takes --timeout SECONDS, or --off)");
  EXPECT_EQ(Refusal({"drain", "--timeout", "5", "now"}),
            "drain: unexpected \"now\" (drain takes --timeout SECONDS, or --off)");
  // --off is accepted only as the sole argument, so with more words after it the refusal quotes
  // --off itself.
  EXPECT_EQ(Refusal({"drain", "--off", "--timeout", "5"}),
            "drain: unexpected \"--off\" (drain takes --timeout SECONDS, or --off)");
  // The empty entry stands for a missing value: no third word is added, and the refusal is the
  // same as for a malformed one. 604801 is one past the limit, and the last entry is too large
  // even for 64 bits, so it must not wrap into the valid range.
  for (const std::string_view seconds : {"", "1.5", "-1", "604801", "99999999999999999999"}) {
    std::vector<std::string_view> words = {"drain", "--timeout"};
    if (!seconds.empty())
      words.push_back(seconds);
    EXPECT_EQ(Refusal(words), "drain: --timeout needs a whole number of seconds from 0 to 604800");
  }
  // The upper limit itself is accepted.
  EXPECT_TRUE(std::holds_alternative<ControlRequest>(Parse({"drain", "--timeout", "604800"})));
  // A word is quoted with its control characters shown and its length bounded.
  EXPECT_EQ(Refusal({"a\x01"
                     "b"}),
            "unknown command \"a?b\" (one of: status, close, release, drain, undrain)");
  // Of the 100 characters the refusal keeps the first 64 and adds "..." to mark the cut.
  const std::string long_word(100, 'w');
  EXPECT_EQ(Refusal({long_word}), "unknown command \"" + std::string(64, 'w') +
                                      "...\" (one of: status, close, release, drain, undrain)");
}

TEST(ControlProtocol, RequestLinesAreBoundedPrintableAndSingleSpaced) {
  // An empty line counts as no words, not as badly spaced ones, and gets the same refusal as an
  // empty word list.
  EXPECT_EQ(LineRefusal(""), "no command given (one of: status, close, release, drain, undrain)");
  EXPECT_EQ(LineRefusal("close  3"), "the request's words are not separated by single blanks");
  EXPECT_EQ(LineRefusal(" status"), "the request's words are not separated by single blanks");
  EXPECT_EQ(LineRefusal("status "), "the request's words are not separated by single blanks");
  // A tab doesn't separate words; it is refused as an unprintable byte.
  EXPECT_EQ(LineRefusal("close\t3"),
            "the request holds a byte that is no printable ASCII character");
  EXPECT_EQ(LineRefusal("release 10.0.0.\xC3\xA9"),
            "the request holds a byte that is no printable ASCII character");
  // A line of this many characters, with no newline counted, is already too long. The length is
  // reported ahead of the unknown command.
  EXPECT_EQ(LineRefusal(std::string(kMaxControlRequestBytes, 's')),
            "the request is longer than 255 bytes");
  // The command counts as a word: with a to h there are nine, which is too many. With a to g there
  // are eight, so the line passes the count and is refused by the rules of status instead.
  EXPECT_EQ(LineRefusal("status a b c d e f g h"), "the request has more than 8 words");
  EXPECT_EQ(LineRefusal("status a b c d e f g"),
            "status: unexpected \"a\" (status takes only --json)");
}

TEST(ControlProtocol, AnswerLinesAreWrittenAndReadBack) {
  EXPECT_EQ(AnswerTextLine("schedules: 1 in use"), "> schedules: 1 in use\n");
  // Each control character becomes one blank, so "\r\t" leaves two. A newline left inside the text
  // would split the answer into two lines.
  EXPECT_EQ(AnswerTextLine("two\nlines\r\tand a tab"), "> two lines  and a tab\n");
  EXPECT_EQ(AnswerTextLine(""), "> \n");
  // Without a text, the end line is the bare keyword with no trailing blank, unlike an empty text
  // line, which keeps the blank after ">".
  EXPECT_EQ(AnswerEndLine(true, ""), "ok\n");
  EXPECT_EQ(AnswerEndLine(true, "closed schedule 3"), "ok closed schedule 3\n");
  EXPECT_EQ(AnswerEndLine(false, "no such\nschedule"), "error no such schedule\n");

  struct Case {
    std::string_view line;
    AnswerLine::Kind kind;
    std::string text;
  };
  // The keyword must be followed by a blank or the end of the line, so "okay" and "errors" are
  // invalid although they begin with a keyword. An invalid line keeps its whole text, while the
  // other kinds drop the marker and one blank. ">" and "> " both read as an empty text.
  for (const Case& c : std::vector<Case>{
           {"> schedules: 1 in use", AnswerLine::Kind::kText, "schedules: 1 in use"},
           {"> ", AnswerLine::Kind::kText, ""},
           {">", AnswerLine::Kind::kText, ""},
           {"ok", AnswerLine::Kind::kOk, ""},
           {"ok drained", AnswerLine::Kind::kOk, "drained"},
           {"error no such schedule", AnswerLine::Kind::kError, "no such schedule"},
           {"error", AnswerLine::Kind::kError, ""},
           {"okay", AnswerLine::Kind::kInvalid, "okay"},
           {"errors", AnswerLine::Kind::kInvalid, "errors"},
           {"HTTP/1.1 200 OK", AnswerLine::Kind::kInvalid, "HTTP/1.1 200 OK"},
       }) {
    const AnswerLine parsed = ParseAnswerLine(c.line);
    EXPECT_EQ(parsed.kind, c.kind) << c.line;
    EXPECT_EQ(parsed.text, c.text) << c.line;
  }
}

}  // namespace
}  // namespace velmoran
