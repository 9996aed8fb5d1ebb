/*
 * Checks byte for byte what a Logger makes of its calls. The Write calls stamp and format a line
 * and queue it; a pass, WriteQueuedLines(), then moves the queue to the file and to the optional
 * echo, and keeps pending what the file does not take. Simple cases read the result through
 * LogFile, which needs no explicit pass, while tests of failing files, records and the echo build
 * their own Logger on a FakeClock and place each pass themselves. Because the clock moves only
 * when told to, time stamps can be compared as fixed text. The order of log calls, clock steps and
 * passes is therefore part of what each test checks.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/log_sink.h"
#include "platform/fake_clock.h"
#include "support/file_size_limit.h"
#include "support/file_text.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace velmoran {
namespace {

using testing::EchoedLine;
using testing::RecordingSink;
using testing::TempDir;

// Monday 2026-03-02 10:08:30.000, and the time stamp a line logged then starts with.
constexpr LocalTime kStart{.year = 2026,
                           .month = 3,
                           .day_of_week = 1,
                           .day = 2,
                           .hour = 10,
                           .minute = 8,
                           .second = 30,
                           .millisecond = 0};
// 26 bytes with the closing blank, which is why other places cut a line with substr(26).
const std::string kStamp = "[2026-03-02 10:08:30.000] ";

// Fills the tag column up to 30 characters, so the count is 30 less the tag's length: "T(1)" has 4
// and needs 26, "MainThread(667)" has 15 and needs 15. The single blank that follows the column is
// written out in the expected text.
std::string Blanks(size_t count) {
  return std::string(count, ' ');
}

// A logger on a fake clock at kStart, writing to a file in its own temp folder.
using LogFile = testing::LogCapture;

// One call and the exact bytes it must leave in a fresh file. The clock step comes last and has a
// default, so only the case that needs another time has to give it.
struct FormatCase {
  const char* name;
  std::function<void(Logger&)> log;
  std::string file_text;  // the whole file after the call, CR LF included
  int64_t advance_ms = 0;
};

TEST(Logger, FormatsEveryCallForm) {
  // Declared before the cases because one of them captures it by reference. Its 300 characters
  // exceed the 259 at which the tag column is cut, so even the "(1)" after the tag is lost.
  const std::string long_tag(300, 'x');
  // The step in the advanced clock case is 24 * 60 + 61 minutes, 1 second and 7 ms: a day, an
  // hour, a minute, a second and 7 ms. That takes 10:08:30.000 on March 2 to 11:09:31.007 on March
  // 3, with every field needing its zeros. The two XMLParser cases sit on either side of the
  // column width: 24 characters of tag plus "(1234)" make exactly 30, and "(12345)" makes 31,
  // which is kept whole.
  const std::vector<FormatCase> cases = {
      {"text without detail",
       [](Logger& log) { log.WriteLog("MainThread", 667, "Service started"); },
       kStamp + "MainThread(667)" + Blanks(15) + " Service started\r\n"},
      {"detail in brackets right before the text",
       [](Logger& log) { log.WriteLog("MainThread", 667, "Service started", "Decision"); },
       kStamp + "MainThread(667)" + Blanks(15) + " [Decision]Service started\r\n"},
      {"time stamp of an advanced clock, fields zero-padded",
       [](Logger& log) { log.WriteLog("T", 1, "x"); },
       "[2026-03-03 11:09:31.007] T(1)" + Blanks(26) + " x\r\n",
       ((24 * 60 + 61) * 60 + 1) * 1000 + 7},
      {"EMPTYLINE", [](Logger& log) { log.WriteLog("MainThread", 667, "EMPTYLINE"); }, "\r\n"},
      {"EMPTYLINE with detail",
       [](Logger& log) { log.WriteLog("MainThread", 667, "EMPTYLINE", "ERROR"); }, "\r\n"},
      {"CR and LF in the text become blanks",
       [](Logger& log) { log.WriteLog("T", 1, "a\r\nb\nc\r"); },
       kStamp + "T(1)" + Blanks(26) + " a  b c \r\n"},
      {"LF in the detail passes through and ends in CR LF in the file",
       [](Logger& log) { log.WriteLog("T", 1, "text", "two\nlines"); },
       kStamp + "T(1)" + Blanks(26) + " [two\r\nlines]text\r\n"},
      {"tabs and percent signs kept", [](Logger& log) { log.WriteLog("T", 1, "a\tb 100% %s %d"); },
       kStamp + "T(1)" + Blanks(26) + " a\tb 100% %s %d\r\n"},
      {"control characters and bytes that are not UTF-8 escaped, UTF-8 kept",
       [](Logger& log) {
         // The backslash stays single, so with the escaped ESC after it the file shows two in a
         // row. C2 9B is well-formed UTF-8 but encodes the control character U+009B, so both its
         // bytes are escaped, while C3 BC, a printable letter, stays as it is. The tab is the one
         // control character here that is kept.
         log.WriteLog("T", 1, "firmware\\\x1B[2J\xFF\x7F\xC2\x9B\x01T\xC3\xBCr\t");
       },
       kStamp + "T(1)" + Blanks(26) +
           " firmware\\\\x1B[2J\\xFF\\x7F\\xC2\\x9B\\x01T\xC3\xBCr\t\r\n"},
      {"escaped in wide text, task lines and manager lines alike",
       [](Logger& log) {
         // The detail is the last argument but comes first in the line. In the wide form a blank
         // follows its bracket, as it does in a task line; WriteLog and WriteManagerLog put the
         // text directly after the bracket.
         log.WriteLogWide("T", 1, L"\x1B]0;x\x07", L"Loaded");
         // The label is padded to 10 characters and followed by a blank, so the 6 of "Task 1" are
         // followed by 5 blanks.
         log.WriteTaskLog("T", 2, "Task 1", "\x1B[1m");
         // The manager form takes no tag: it writes TaskManager itself and needs only the number
         // for the brackets.
         log.WriteManagerLog(3, "\x1B[1m");
       },
       kStamp + "T(1)" + Blanks(26) + " [Loaded] \\x1B]0;x\\x07\r\n" + kStamp + "T(2)" +
           Blanks(26) + " \t\t\t Task 1     \\x1B[1m\r\n" + kStamp + "TaskManager(3)" + Blanks(16) +
           " \t-TaskManager-   \\x1B[1m\r\n"},
      {"tag column of exactly 30 characters",
       [](Logger& log) { log.WriteLog("XMLParser::initXMLParser", 1234, "x"); },
       kStamp + "XMLParser::initXMLParser(1234) x\r\n"},
      {"tag column longer than 30 characters is not cut",
       [](Logger& log) { log.WriteLog("XMLParser::initXMLParser", 12345, "x"); },
       kStamp + "XMLParser::initXMLParser(12345) x\r\n"},
      {"tag column cut at 259 characters",
       [&long_tag](Logger& log) { log.WriteLog(long_tag, 1, "x"); },
       kStamp + std::string(259, 'x') + " x\r\n"},
      {"task line", [](Logger& log) { log.WriteTaskLog("TaskThread", 12, "Task 3", "Sending"); },
       kStamp + "TaskThread(12)" + Blanks(16) + " \t\t\t Task 3     Sending\r\n"},
      {"task line with detail",
       [](Logger& log) { log.WriteTaskLog("TaskThread", 12, "Task 3", "Sending", "Doubt"); },
       kStamp + "TaskThread(12)" + Blanks(16) + " \t\t\t Task 3     [Doubt] Sending\r\n"},
      {"task label longer than 10 is not cut",
       [](Logger& log) { log.WriteTaskLog("TaskThread", 12, "Resend-Task-7", "Sending"); },
       kStamp + "TaskThread(12)" + Blanks(16) + " \t\t\t Resend-Task-7 Sending\r\n"},
      {"task EMPTYLINE",
       [](Logger& log) { log.WriteTaskLog("TaskThread", 12, "Task 3", "EMPTYLINE"); }, "\r\n"},
      {"task EMPTYLINE with detail is a normal line",
       [](Logger& log) { log.WriteTaskLog("TaskThread", 12, "Task 3", "EMPTYLINE", "Doubt"); },
       kStamp + "TaskThread(12)" + Blanks(16) + " \t\t\t Task 3     [Doubt] EMPTYLINE\r\n"},
      {"task line breaks in label, detail and text become blanks",
       [](Logger& log) { log.WriteTaskLog("T", 1, "a\nb", "x\ry", "d\r\ne"); },
       kStamp + "T(1)" + Blanks(26) + " \t\t\t a b        [d  e] x y\r\n"},
      {"manager line", [](Logger& log) { log.WriteManagerLog(101, "Admit task 4"); },
       kStamp + "TaskManager(101)" + Blanks(14) + " \t-TaskManager-   Admit task 4\r\n"},
      {"manager line with detail",
       [](Logger& log) { log.WriteManagerLog(101, "Admit task 4", "Decision"); },
       kStamp + "TaskManager(101)" + Blanks(14) + " \t-TaskManager-   [Decision]Admit task 4\r\n"},
      {"manager EMPTYLINE", [](Logger& log) { log.WriteManagerLog(101, "EMPTYLINE"); }, "\r\n"},
      {"manager EMPTYLINE with detail is a normal line",
       [](Logger& log) { log.WriteManagerLog(101, "EMPTYLINE", "Decision"); },
       kStamp + "TaskManager(101)" + Blanks(14) + " \t-TaskManager-   [Decision]EMPTYLINE\r\n"},
      {"manager line breaks in the detail become blanks",
       [](Logger& log) { log.WriteManagerLog(101, "x", "a\nb"); },
       kStamp + "TaskManager(101)" + Blanks(14) + " \t-TaskManager-   [a b]x\r\n"},
      {"wide text converted to UTF-8",
       [](Logger& log) { log.WriteLogWide("MainThread", 667, L"Caf\u00e9 \u20ac \U0001F600"); },
       kStamp + "MainThread(667)" + Blanks(15) + " Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\r\n"},
      {"wide text with detail",
       [](Logger& log) { log.WriteLogWide("MainThread", 667, L"Caf\u00e9", L"Setting"); },
       kStamp + "MainThread(667)" + Blanks(15) + " [Setting] Caf\xC3\xA9\r\n"},
      {"wide EMPTYLINE", [](Logger& log) { log.WriteLogWide("MainThread", 667, L"EMPTYLINE"); },
       "\r\n"},
      {"wide EMPTYLINE with detail is a normal line",
       [](Logger& log) { log.WriteLogWide("MainThread", 667, L"EMPTYLINE", L"Doubt"); },
       kStamp + "MainThread(667)" + Blanks(15) + " [Doubt] EMPTYLINE\r\n"},
      {"wide line breaks in text and detail become blanks",
       [](Logger& log) { log.WriteLogWide("T", 1, L"a\nb", L"c\r\nd"); },
       kStamp + "T(1)" + Blanks(26) + " [c  d] a b\r\n"},
      {"last error 5 as eight upper-case hexadecimal digits",
       [](Logger& log) { log.WriteLogLastError("RegisterClient", 88, "open failed", 5); },
       kStamp + "RegisterClient(88)" + Blanks(12) + " [Error code: 0x00000005]open failed\r\n"},
      {"last error in upper case",
       [](Logger& log) { log.WriteLogLastError("RegisterClient", 88, "x", 0xABCDEF); },
       kStamp + "RegisterClient(88)" + Blanks(12) + " [Error code: 0x00ABCDEF]x\r\n"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file and clock for each case, so that file_text can be the whole file and no clock
    // step carries over to the next case.
    LogFile file;
    // Must come before the call, since a line gets its stamp when it is logged and not when a pass
    // writes it.
    file.clock().Advance(c.advance_ms);
    c.log(file.logger());
    EXPECT_EQ(file.FileText(), c.file_text);
  }
}

TEST(Logger, LastErrorDefaultsToErrnoAtTheCall) {
  LogFile file;
  // Set after the LogFile is built, because creating files may change errno. EACCES is 13, hence
  // the 0x0000000D expected below.
  errno = EACCES;
  file.logger().WriteLogLastError("T", 1, "x");
  EXPECT_EQ(file.Lines(),
            std::vector<std::string>{kStamp + "T(1)" + Blanks(26) + " [Error code: 0x0000000D]x"});
}

// A line of "[time stamp] T(1)" padded to 30 columns and a blank: 57 bytes before the text.
constexpr size_t kTextStart = 57;
// The 1 taken off is the line end, which counts as a single byte toward kMaxLineBytes. With 57
// bytes before the text, 1279 - 1 - 57 leaves 1221. In the file the line end is CR LF, so a full
// line takes 1280 bytes there.
constexpr size_t kRoomForText = Logger::kMaxLineBytes - 1 - kTextStart;  // 1221 bytes

// The file size is given as a plain number beside the kept text, so that a mistake in building the
// kept text shows up as well.
struct CutCase {
  const char* name;
  std::string text;
  std::string kept_text;  // what the line keeps of the text before its line end
  size_t file_bytes;      // the line in the file, CR LF included
};

TEST(Logger, CutsLongLinesAt1279BytesKeepingTheLineEnd) {
  const std::string fill(kRoomForText, 'a');
  // One byte short of full. A character of two or more bytes put after it no longer fits and has
  // to go as a whole.
  const std::string short_fill(kRoomForText - 1, 'a');
  // A character or an escape is kept whole or dropped whole. Four bytes after 1219 would make
  // 1223, so the file line is 57 + 1219 + 2 = 1278 bytes. An ESC becomes the 4 characters of its
  // escape: after 1218 it would end at 1222 and is dropped, leaving 1277 bytes; after 1217 it ends
  // at exactly 1221 and stays, giving 1280.
  const std::vector<CutCase> cases = {
      {"text that just fits", fill, fill, 1280},
      {"one byte too many", fill + "Z", fill, 1280},
      {"far too long", fill + std::string(5000, 'b'), fill, 1280},
      {"two-byte character across the cut", short_fill + "\xC3\xA9", short_fill, 1279},
      {"two-byte character that just fits", short_fill.substr(1) + "\xC3\xA9z",
       short_fill.substr(1) + "\xC3\xA9", 1280},
      {"three-byte character across the cut", short_fill + "\xE2\x82\xAC", short_fill, 1279},
      {"four-byte character across the cut", fill.substr(2) + "\xF0\x9F\x98\x80", fill.substr(2),
       1278},
      {"escape across the cut", short_fill.substr(2) + "\x1B", short_fill.substr(2), 1277},
      {"escape that just fits", short_fill.substr(3) + "\x1B", short_fill.substr(3) + "\\x1B",
       1280},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile file;
    file.logger().WriteLog("T", 1, c.text);
    // A second line shows that the cut line kept its line end: without it, "next" would run on
    // behind the cut text.
    file.logger().WriteLog("T", 2, "next");
    const std::string first = kStamp + "T(1)" + Blanks(26) + " " + c.kept_text + "\r\n";
    EXPECT_EQ(file.FileText(), first + kStamp + "T(2)" + Blanks(26) + " next\r\n");
    EXPECT_EQ(first.size(), c.file_bytes);
  }
}

TEST(Logger, CutsLongLinesOfEveryCallForm) {
  const std::string long_text(3000, 'a');
  // Each of these characters takes two bytes in UTF-8. With 57 bytes before the text, 1221 are
  // left, an odd number, so the last character cannot fit and the line stops at 1277 bytes. A
  // detail of "[Doubt] " takes 8 more and leaves 1213, odd again.
  const std::wstring long_wide(3000, L'\u00e9');
  const std::vector<std::pair<const char*, std::function<void(Logger&)>>> calls = {
      {"WriteLog", [&](Logger& log) { log.WriteLog("T", 1, long_text, "Doubt"); }},
      {"WriteTaskLog",
       [&](Logger& log) { log.WriteTaskLog("T", 1, "Task 1", long_text, "Doubt"); }},
      {"WriteManagerLog", [&](Logger& log) { log.WriteManagerLog(1, long_text, "Doubt"); }},
      {"WriteLogWide", [&](Logger& log) { log.WriteLogWide("T", 1, long_wide); }},
      {"WriteLogWide with detail",
       [&](Logger& log) { log.WriteLogWide("T", 1, long_wide, L"Doubt"); }},
      {"WriteLogLastError", [&](Logger& log) { log.WriteLogLastError("T", 1, long_text, 5); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    LogFile file;
    call(file.logger());
    file.logger().WriteLog("T", 2, "next");
    const std::vector<std::string> lines = file.Lines();
    // Stops here on a wrong count, since both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    // 1278 bytes before the line end, less a character that would have been split.
    EXPECT_GE(lines[0].size(), Logger::kMaxLineBytes - 2);
    EXPECT_LE(lines[0].size(), Logger::kMaxLineBytes - 1);
    // rfind with position 0 can match only at the start, so this asks whether the line begins with
    // the stamp.
    EXPECT_EQ(lines[0].rfind(kStamp, 0), 0u);
    // 0xC3 is the first byte of the two-byte character in long_wide; as the last byte of a line it
    // would mean that the character was cut in half.
    EXPECT_NE(lines[0].back(), '\xC3') << "split character";
    EXPECT_EQ(lines[1], kStamp + "T(2)" + Blanks(26) + " next");
  }
}

TEST(Logger, KeepsLineOrderAcrossPasses) {
  LogFile file;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    file.logger().WriteLog("T", 1, "line " + std::to_string(i));
    expected.push_back(kStamp + "T(1)" + Blanks(26) + " line " + std::to_string(i));
    if (i % 7 == 0)
      file.logger().WriteQueuedLines();
  }
  EXPECT_EQ(file.Lines(), expected);
}

TEST(Logger, CreatesTheFileAgainAfterItWasDeleted) {
  LogFile file;
  file.logger().WriteLog("T", 1, "first");
  // Reading here also puts the first line into the file, so there is something to delete.
  // Otherwise both lines would be queued together and end up in the new file.
  ASSERT_FALSE(file.FileText().empty());
  std::filesystem::remove(file.path());
  file.logger().WriteLog("T", 1, "second");
  // Only the second line is expected: a line that was written once is not kept for a file that is
  // deleted later.
  EXPECT_EQ(file.Lines(), std::vector<std::string>{kStamp + "T(1)" + Blanks(26) + " second"});
}

// Ways the log folder can be unusable, each made usable again by `repair`.
struct UnusableFolderCase {
  const char* name;
  // Runs before the Logger is built; for the missing folder there is nothing to do.
  std::function<void(const std::filesystem::path& folder)> spoil;
  std::function<void(const std::filesystem::path& folder)> repair;
};

std::vector<UnusableFolderCase> UnusableFolderCases() {
  // The repair lambda below captures this one by copy, because the returned cases outlive this
  // function's locals.
  const auto create = [](const std::filesystem::path& folder) {
    std::filesystem::create_directory(folder);
  };
  return {
      {"folder missing", [](const std::filesystem::path&) {}, create},
      {"regular file where the folder should be",
       [](const std::filesystem::path& folder) { std::ofstream(folder) << "not a folder"; },
       [create](const std::filesystem::path& folder) {
         // The regular file has to go first: create_directory does not replace it, and the folder
         // would stay unusable.
         std::filesystem::remove(folder);
         create(folder);
       }},
  };
}

TEST(Logger, KeepsLinesPendingWhileTheFolderIsUnusableAndWritesThemInOrderOnceItIs) {
  for (const UnusableFolderCase& c : UnusableFolderCases()) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::filesystem::path folder = dir.path() / "logs";
    c.spoil(folder);
    FakeClock clock(kStart);
    // The form in which the service names its log file.
    Logger logger(clock, dir.path().string() + "\\logs\\Velmoran.log");
    // One line per failing pass, then a pass with nothing new. None of the three may lose a
    // pending line or queue it twice, which the comparison after the repair would show.
    logger.WriteLog("T", 1, "first");
    logger.WriteQueuedLines();
    logger.WriteLog("T", 2, "second");
    logger.WriteQueuedLines();
    logger.WriteQueuedLines();
    // Asks for a regular file at the full path, which gives false both when the folder is missing
    // and when a file stands in its place.
    EXPECT_FALSE(std::filesystem::is_regular_file(folder / "Velmoran.log"));

    c.repair(folder);
    // Logged after the repair but before the next pass, so the older pending lines have to go out
    // ahead of it.
    logger.WriteLog("T", 3, "third");
    logger.WriteQueuedLines();
    EXPECT_EQ(testing::ReadFileText(folder / "Velmoran.log"),
              kStamp + "T(1)" + Blanks(26) + " first\r\n" + kStamp + "T(2)" + Blanks(26) +
                  " second\r\n" + kStamp + "T(3)" + Blanks(26) + " third\r\n");
  }
}

TEST(Logger, DropsAndCountsLinesBeyondThePendingBound) {
  const TempDir dir;
  const std::filesystem::path folder = dir.path() / "logs";
  FakeClock clock(kStart);
  Logger logger(clock, (folder / "Velmoran.log").string());
  // 1024 bytes a line in the file: the bound holds 4096 of them.
  const std::string text(1024 - kTextStart - 2, 'a');
  // kMaxPendingBytes is counted in whole lines here: at 1024 bytes each, 4096 fit. The 10 after
  // them must be dropped, so it is the newest lines that are lost and not the oldest.
  constexpr size_t kFitting = Logger::kMaxPendingBytes / 1024;
  constexpr size_t kDropped = 10;
  for (size_t i = 0; i < kFitting + kDropped; ++i) {
    logger.WriteLog("T", 1, text);
    if (i % 1000 == 0)
      logger.WriteQueuedLines();
  }
  logger.WriteQueuedLines();

  std::filesystem::create_directory(folder);
  // By the end of these two passes the kept lines and the note about the dropped ones must both be
  // in the file.
  logger.WriteQueuedLines();
  logger.WriteQueuedLines();
  const std::vector<std::string> lines =
      testing::SplitCrLfLines(testing::ReadFileText(folder / "Velmoran.log"));
  // The 4096 kept lines and the note, which comes last and carries the tag LogWriter(90).
  ASSERT_EQ(lines.size(), kFitting + 1);
  EXPECT_EQ(lines.front(), kStamp + "T(1)" + Blanks(26) + " " + text);
  EXPECT_EQ(lines.back(), kStamp + "LogWriter(90)" + Blanks(17) +
                              " [Doubt]10 log lines were dropped while the log file could not "
                              "be written");
  // Reporting the loss does not reset the counter, and the note itself counts as a written line
  // but not as a dropped one.
  EXPECT_EQ(logger.lines_dropped(), kDropped);
  EXPECT_EQ(logger.lines_written(), kFitting + 1);
}

// The file takes one line and half the next, then nothing until room returns, while the
// lines keep coming until the pending text is full.
TEST(Logger, GoesOnWhereAFullFileStoppedWithoutTornOrRepeatedLines) {
  const TempDir dir;
  const std::filesystem::path path = dir.path() / "Velmoran.log";
  FakeClock clock(kStart);
  Logger logger(clock, path.string());
  // 1024 bytes a line in the file, numbered so that a repeat shows.
  const auto text = [](size_t number) {
    const std::string digits = std::to_string(number);
    return digits + std::string(1024 - kTextStart - 2 - digits.size(), 'a');
  };
  // Beside the half line left, the bound holds 4095 more lines.
  constexpr size_t kKept = 2 + Logger::kMaxPendingBytes / 1024 - 1;
  constexpr size_t kDropped = 7;
  {
    // Room for one whole line and 512 bytes of the second. The limit lasts to the end of this
    // block, and the passes after it find room again.
    const testing::FileSizeLimit room(1024 + 512);
    for (size_t i = 0; i < kKept + kDropped; ++i) {
      logger.WriteLog("T", 1, text(i));
      if (i % 1000 == 1)
        logger.WriteQueuedLines();
    }
    logger.WriteQueuedLines();
    EXPECT_EQ(std::filesystem::file_size(path), 1024U + 512U);
    EXPECT_EQ(logger.lines_written(), 1U);
    // The half-written line still counts as pending and not as written, which gives 4096 here.
    EXPECT_EQ(logger.lines_pending(), kKept - 1);
    EXPECT_EQ(logger.lines_dropped(), kDropped);
    // EFBIG is the error of a write beyond the file size limit. It stays readable until writing
    // works again, and is 0 at the end of this test.
    EXPECT_EQ(logger.log_file_error(), EFBIG);
  }
  logger.WriteQueuedLines();
  logger.WriteQueuedLines();

  const std::vector<std::string> lines = testing::SplitCrLfLines(testing::ReadFileText(path));
  ASSERT_EQ(lines.size(), kKept + 1);
  // ASSERT ends the test at the first mismatch; after one shifted line, thousands of others would
  // fail too, each printing a kilobyte.
  for (size_t i = 0; i < kKept; ++i)
    ASSERT_EQ(lines[i], kStamp + "T(1)" + Blanks(26) + " " + text(i)) << "line " << i;
  EXPECT_EQ(lines.back(), kStamp + "LogWriter(90)" + Blanks(17) +
                              " [Doubt]7 log lines were dropped while the log file could not be "
                              "written");
  EXPECT_EQ(logger.lines_written(), kKept + 1);
  EXPECT_EQ(logger.lines_pending(), 0U);
  EXPECT_EQ(logger.lines_dropped(), kDropped);
  EXPECT_EQ(logger.log_file_error(), 0);
}

TEST(Logger, WritesRecordsAsTheirOwnLfLinesBesideTheLog) {
  const TempDir dir;
  const std::filesystem::path folder = dir.path() / "logs";
  FakeClock clock(kStart);
  Logger logger(clock, dir.path().string() + "\\logs\\Velmoran.log",
                dir.path().string() + "\\logs\\Velmoran.results.jsonl");
  // A record goes to the second path exactly as given, without stamp, tag or padding, and ends in
  // a bare LF instead of CR LF.
  logger.WriteRecord(R"({"n":1})");
  logger.WriteLog("T", 1, "line");
  logger.WriteQueuedLines();  // the folder is missing: both stay pending
  // Queued after the failed pass, so the next pass has to write one record that was already
  // pending and one new one, in that order.
  logger.WriteRecord(R"({"n":2})");
  std::filesystem::create_directory(folder);
  logger.WriteQueuedLines();

  EXPECT_EQ(testing::ReadFileText(folder / "Velmoran.results.jsonl"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(testing::ReadFileText(folder / "Velmoran.log"),
            kStamp + "T(1)" + Blanks(26) + " line\r\n");
  EXPECT_EQ(logger.lines_written(), 1U) << "records are not log lines";

  // No results path is given, so the record is discarded. If it were queued, a writer would be
  // woken for something that has nowhere to go.
  Logger without_records(clock, (folder / "Other.log").string());
  without_records.WriteRecord("{}");
  std::stop_source stopped;
  // With the stop already requested, WaitForLines() returns at once, and its result tells whether
  // anything is waiting. Without the request it could block here, as no other thread logs.
  stopped.request_stop();
  EXPECT_FALSE(without_records.WaitForLines(stopped.get_token())) << "nothing was queued";
}

// Makes a folder the working directory for its lifetime.
class WorkingDirectory {
 public:
  // The previous folder is saved in the initializer list, before the body changes the working
  // directory.
  explicit WorkingDirectory(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }
  // A copy would set the directory back a second time, at a moment nobody expects.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(Logger, WritesNothingWhenLoggingIsOff) {
  TempDir dir;
  // Declared after the temp folder and so destroyed before it, which means the process has left
  // the folder by the time it is removed. While it lasts, a file opened under a relative name
  // would land in that folder, where the check at the end finds it.
  const WorkingDirectory in_dir(dir.path());
  FakeClock clock(kStart);
  Logger logger(clock, "");
  EXPECT_FALSE(logger.on());
  logger.WriteLog("T", 1, "text", "Doubt");
  logger.WriteLog("T", 1, "EMPTYLINE");
  logger.WriteLogWide("T", 1, L"text", L"Doubt");
  logger.WriteLogLastError("T", 1, "text", 5);
  logger.WriteTaskLog("T", 1, "Task 1", "text", "Doubt");
  logger.WriteManagerLog(1, "text", "Doubt");
  // Even an explicit pass must not create a file. Each call form is made once before it, since
  // each could queue something on its own.
  logger.WriteQueuedLines();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The same call made on a logger with an echo and on one without: the echo gets the file's
// line without its line end, with the priority of the call's detail, and the two files agree
// byte for byte.
TEST(Logger, EchoesEveryLineWithThePriorityOfItsDetail) {
  constexpr LogPriority kError = LogPriority::kError;
  constexpr LogPriority kWarning = LogPriority::kWarning;
  constexpr LogPriority kInfo = LogPriority::kInfo;
  struct Case {
    const char* name;
    std::function<void(Logger&)> log;
    LogPriority priority;
  };
  // The priority comes from the detail argument and is case-sensitive: "Error" counts, "error"
  // does not. An error code is also found behind a task label inside the detail. Text that merely
  // looks like a detail, such as a manager line starting with "[ERROR]", stays at info.
  const std::vector<Case> cases = {
      {"no detail", [](Logger& log) { log.WriteLog("T", 1, "x"); }, kInfo},
      {"Decision", [](Logger& log) { log.WriteLog("T", 1, "x", "Decision"); }, kInfo},
      {"Setting", [](Logger& log) { log.WriteLog("T", 1, "x", "Setting"); }, kInfo},
      {"ERROR", [](Logger& log) { log.WriteLog("T", 1, "x", "ERROR"); }, kError},
      {"Error", [](Logger& log) { log.WriteLog("T", 1, "x", "Error"); }, kError},
      {"error in lower case is no error detail",
       [](Logger& log) { log.WriteLog("T", 1, "x", "error"); }, kInfo},
      {"last error", [](Logger& log) { log.WriteLogLastError("T", 1, "x", 5); }, kError},
      {"error code behind a task label",
       [](Logger& log) { log.WriteLog("T", 1, "x", "\t\t\t Task 3     Error code: 0x00000065"); },
       kError},
      {"Doubt", [](Logger& log) { log.WriteLog("T", 1, "x", "Doubt"); }, kWarning},
      {"Reject", [](Logger& log) { log.WriteLog("T", 1, "x", "Reject"); }, kWarning},
      {"Warning", [](Logger& log) { log.WriteLog("T", 1, "x", "Warning"); }, kWarning},
      {"task line: the detail inside the text still counts",
       [](Logger& log) { log.WriteTaskLog("T", 1, "Task 3", "x", "Doubt"); }, kWarning},
      {"task line with ERROR",
       [](Logger& log) { log.WriteTaskLog("T", 1, "Task 3", "x", "ERROR"); }, kError},
      {"task line without detail", [](Logger& log) { log.WriteTaskLog("T", 1, "Task 3", "x"); },
       kInfo},
      {"manager line with Reject", [](Logger& log) { log.WriteManagerLog(1, "x", "Reject"); },
       kWarning},
      {"manager line that only mentions an error",
       [](Logger& log) { log.WriteManagerLog(1, "[ERROR] in the text"); }, kInfo},
      {"wide detail", [](Logger& log) { log.WriteLogWide("T", 1, L"x", L"Doubt"); }, kWarning},
      {"wide text without detail", [](Logger& log) { log.WriteLogWide("T", 1, L"Error"); }, kInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    FakeClock clock(kStart);
    RecordingSink sink;
    // The empty braces are the results path: no records, only the log file and the echo.
    Logger echoed(clock, (dir.path() / "echoed.log").string(), {}, &sink);
    Logger plain(clock, (dir.path() / "plain.log").string());
    // Both loggers share one clock that stands still between the two calls, so the stamps are
    // equal and the files can be compared as they are.
    c.log(echoed);
    c.log(plain);
    echoed.WriteQueuedLines();
    plain.WriteQueuedLines();
    const std::string file_text = testing::ReadFileText(dir.path() / "echoed.log");
    EXPECT_EQ(file_text, testing::ReadFileText(dir.path() / "plain.log"));
    // Guards the subtraction below, which takes off the two bytes of CR LF to get the echoed form.
    ASSERT_TRUE(file_text.ends_with("\r\n"));
    EXPECT_EQ(sink.lines,
              (std::vector<EchoedLine>{{file_text.substr(0, file_text.size() - 2), c.priority}}));
  }
}

// Logs `count` copies of a text, a millisecond apart so that their time stamps differ.
void LogRepeats(Logger& logger, FakeClock& clock, const std::string& text, int count,
                const char* detail = nullptr) {
  // Each copy gets its own stamp, so a run can only be recognised by comparing lines without their
  // stamps. Afterwards the clock is `count` milliseconds further on.
  for (int i = 0; i < count; ++i) {
    logger.WriteLog("T", 1, text, detail);
    clock.Advance(1);
  }
}

// Takes the 26-byte stamp off lines that start with a bracket. Summaries such as "... repeated 3
// times" and empty lines carry no stamp and are passed on whole.
std::vector<std::string> Texts(const std::vector<EchoedLine>& lines) {
  std::vector<std::string> texts;
  for (const EchoedLine& line : lines)
    texts.push_back(line.text.starts_with("[") ? line.text.substr(26) : line.text);
  return texts;
}

// One Logger with an echo, whose lines the tests read from sink_ after each pass. logger_ is
// declared last because it is given the folder's path, the clock and the sink; it is built after
// them and destroyed before them.
class LoggerEchoTest : public ::testing::Test {
 protected:
  // Initialised before the members further down, which is fine because LogBody() uses nothing but
  // its arguments.
  const std::string A = LogBody("T", 1, "send failed");
  const std::string B = LogBody("T", 1, "next");

  std::string LogBody(const std::string& tag, int line, const std::string& text,
                      const std::string& detail = {}) {
    return testing::LogBody(tag, line, text, detail);
  }
  // Asks without waiting: the stop is already requested, so the answer is true only if the logger
  // still has something for a pass to do.
  bool WaitsForAnotherPass() {
    std::stop_source stopped;
    stopped.request_stop();
    return logger_.WaitForLines(stopped.get_token());
  }

  TempDir dir_;
  FakeClock clock_{kStart};
  RecordingSink sink_;
  Logger logger_{clock_, (dir_.path() / "Velmoran.log").string(), {}, &sink_};
};

TEST_F(LoggerEchoTest, CollapsesARunEndedByAnotherLine) {
  // The first copy is echoed as it is and the other three are counted. The different line after
  // them ends the run, so the summary comes out in the same pass and ahead of that line.
  LogRepeats(logger_, clock_, "send failed", 4);
  logger_.WriteLog("T", 1, "next");
  logger_.WriteQueuedLines();
  EXPECT_EQ(Texts(sink_.lines), (std::vector<std::string>{A, "... repeated 3 times", B}));
  EXPECT_EQ(testing::SplitCrLfLines(testing::ReadFileText(dir_.path() / "Velmoran.log")).size(), 5U)
      << "the file keeps every line";
}

TEST_F(LoggerEchoTest, SumsUpARunAtThePassThatGoesByWithoutIt) {
  // The first copy is shown and two are counted. The next two copies raise the count to 4 across a
  // pass, and only the third pass, which finds no new copy, ends the run.
  LogRepeats(logger_, clock_, "send failed", 3);
  logger_.WriteQueuedLines();
  EXPECT_EQ(Texts(sink_.lines), std::vector<std::string>{A}) << "the run may go on";
  // A pass that finds the run still going keeps counting.
  LogRepeats(logger_, clock_, "send failed", 2);
  logger_.WriteQueuedLines();
  EXPECT_EQ(sink_.lines.size(), 1U);
  // The file has everything by now, so the open count alone must keep the answer true. Otherwise
  // the summary would wait until something else is logged.
  EXPECT_TRUE(WaitsForAnotherPass()) << "the summary needs a pass while nothing is logged";
  logger_.WriteQueuedLines();
  EXPECT_EQ(Texts(sink_.lines), (std::vector<std::string>{A, "... repeated 4 times"}));
  EXPECT_FALSE(WaitsForAnotherPass());
  // The next copy after the summary is a repeat again, shown as itself.
  LogRepeats(logger_, clock_, "send failed", 1);
  // This pass holds the single copy back, as more may follow. The second one finds none and shows
  // the copy itself, since one repeat is not worth a summary.
  logger_.WriteQueuedLines();
  logger_.WriteQueuedLines();
  EXPECT_EQ(Texts(sink_.lines), (std::vector<std::string>{A, "... repeated 4 times", A}));
}

TEST_F(LoggerEchoTest, ShowsASingleRepeatAsItselfWithItsOwnTimeStamp) {
  logger_.WriteLog("T", 1, "send failed");
  // Gives the repeat a stamp of its own, 10:08:31. The echo has to keep that copy's full line
  // while it waits, not just a count.
  clock_.Advance(1000);
  logger_.WriteLog("T", 1, "send failed");
  logger_.WriteLog("T", 1, "next");
  logger_.WriteQueuedLines();
  ASSERT_EQ(sink_.lines.size(), 3U);
  EXPECT_EQ(sink_.lines[0].text, kStamp + A);
  EXPECT_EQ(sink_.lines[1].text, "[2026-03-02 10:08:31.000] " + A);
  EXPECT_EQ(Texts(sink_.lines)[2], B);
}

TEST_F(LoggerEchoTest, SumsUpALongRunWhileItGoesOn) {
  for (int pass = 0; pass < 12; ++pass) {
    LogRepeats(logger_, clock_, "send failed", 10);
    // LogRepeats() has already moved the clock by 10 ms, so each round takes exactly one second
    // and its pass falls on the full second.
    clock_.Advance(1000 - 10);
    logger_.WriteQueuedLines();
  }
  // 120 lines in 12 passes a second apart: the first line, then a summary at the first pass
  // that finds the oldest counted repeat LogEcho::kRepeatSummaryMs old (the passes at 6 s and
  // 12 s).
  const std::vector<std::string> texts = Texts(sink_.lines);
  // Guards the three indexes below; the exact count is checked last, so that a surplus line does
  // not hide which text was wrong.
  ASSERT_GE(texts.size(), 3U);
  EXPECT_EQ(texts[0], A);
  // By the pass at 6 s, 60 lines are logged and all but the first are counted, the oldest of them
  // at 1 ms. The six rounds after it bring 60 more, none of them shown as itself, so 1 + 59 + 60
  // accounts for all 120.
  EXPECT_EQ(texts[1], "... repeated 59 times");
  EXPECT_EQ(texts[2], "... repeated 60 times");
  EXPECT_EQ(texts.size(), 3U);
}

TEST_F(LoggerEchoTest, LinesThatDifferInPriorityAreNoRepeats) {
  // The detail changes both the text and the priority, so the second line starts a new run. The
  // third is its only repeat and is shown as itself, once the empty line ends that run.
  logger_.WriteLog("T", 1, "send failed");
  logger_.WriteLog("T", 1, "send failed", "Doubt");
  logger_.WriteLog("T", 1, "send failed", "Doubt");
  // Empty lines form runs too: the first is echoed as an empty text and the other two are summed
  // up.
  logger_.WriteLog("T", 1, "EMPTYLINE");
  logger_.WriteLog("T", 1, "EMPTYLINE");
  logger_.WriteLog("T", 1, "EMPTYLINE");
  logger_.WriteQueuedLines();
  // The first pass leaves the run of empty lines open; this one finds no further copy and brings
  // out its summary.
  logger_.WriteQueuedLines();
  EXPECT_EQ(sink_.lines,
            (std::vector<EchoedLine>{
                {kStamp + A, LogPriority::kInfo},
                {kStamp + LogBody("T", 1, "send failed", "Doubt"), LogPriority::kWarning},
                {kStamp + LogBody("T", 1, "send failed", "Doubt"), LogPriority::kWarning},
                {"", LogPriority::kInfo},
                {"... repeated 2 times", LogPriority::kInfo}}));
}

// With the log folder missing the echo is the only place the lines reach: it is told so
// first, and told again once the file takes the lines, which are then the same as without an
// echo.
TEST_F(LoggerEchoTest, GetsTheLinesWhileTheFileCannotBeWritten) {
  const std::filesystem::path folder = dir_.path() / "logs";
  // A second logger that shares the fixture's clock and sink. Nothing is logged through logger_ in
  // this test, so all lines in the sink come from this one.
  Logger logger(clock_, dir_.path().string() + "\\logs\\Velmoran.log", {}, &sink_);
  logger.WriteLog("T", 1, "first", "ERROR");
  logger.WriteQueuedLines();
  logger.WriteLog("T", 2, "second");
  logger.WriteQueuedLines();
  // The message names the path with forward slashes, although the logger was given backslashes.
  const std::string path = (folder / "Velmoran.log").string();
  // The notice comes before the first line and appears once: the second failing pass adds only its
  // own line.
  EXPECT_EQ(sink_.lines,
            (std::vector<EchoedLine>{
                {"The log file " + path +
                     " cannot be written (No such file or directory); its lines are shown here "
                     "and kept for it until it can be.",
                 LogPriority::kError},
                {kStamp + LogBody("T", 1, "first", "ERROR"), LogPriority::kError},
                {kStamp + LogBody("T", 2, "second"), LogPriority::kInfo}}));

  std::filesystem::create_directory(folder);
  // Only this line is new to the echo. The first two were shown while the file was failing and
  // must not appear again when the file catches up.
  logger.WriteLog("T", 3, "third");
  logger.WriteQueuedLines();
  ASSERT_EQ(sink_.lines.size(), 5U);
  // The notice that writing works again precedes the line of the same pass.
  EXPECT_EQ(sink_.lines[3],
            (EchoedLine{"The log file " + path + " is written again.", LogPriority::kInfo}));
  EXPECT_EQ(sink_.lines[4], (EchoedLine{kStamp + LogBody("T", 3, "third"), LogPriority::kInfo}));
  // The notices are for the echo alone; the file holds just the three log lines, in the order in
  // which they were logged.
  EXPECT_EQ(testing::ReadFileText(folder / "Velmoran.log"),
            kStamp + LogBody("T", 1, "first", "ERROR") + "\r\n" + kStamp +
                LogBody("T", 2, "second") + "\r\n" + kStamp + LogBody("T", 3, "third") + "\r\n");
}

}  // namespace
}  // namespace velmoran
