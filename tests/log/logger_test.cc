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

#include "platform/fake_clock.h"
#include "support/file_text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmoran {
namespace {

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
const std::string kStamp = "[2026-03-02 10:08:30.000] ";

std::string Blanks(size_t count) {
  return std::string(count, ' ');
}

// A logger on a fake clock at kStart, writing to a file in its own temp folder.
using LogFile = testing::LogCapture;

struct FormatCase {
  const char* name;
  std::function<void(Logger&)> log;
  std::string file_text;  // the whole file after the call, CR LF included
  int64_t advance_ms = 0;
};

TEST(Logger, FormatsEveryCallForm) {
  const std::string long_tag(300, 'x');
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
    LogFile file;
    file.clock().Advance(c.advance_ms);
    c.log(file.logger());
    EXPECT_EQ(file.FileText(), c.file_text);
  }
}

TEST(Logger, LastErrorDefaultsToErrnoAtTheCall) {
  LogFile file;
  errno = EACCES;
  file.logger().WriteLogLastError("T", 1, "x");
  EXPECT_EQ(file.Lines(),
            std::vector<std::string>{kStamp + "T(1)" + Blanks(26) + " [Error code: 0x0000000D]x"});
}

// A line of "[time stamp] T(1)" padded to 30 columns and a blank: 57 bytes before the text.
constexpr size_t kTextStart = 57;
constexpr size_t kRoomForText = Logger::kMaxLineBytes - 1 - kTextStart;  // 1221 bytes

struct CutCase {
  const char* name;
  std::string text;
  std::string kept_text;  // what the line keeps of the text before its line end
  size_t file_bytes;      // the line in the file, CR LF included
};

TEST(Logger, CutsLongLinesAt1279BytesKeepingTheLineEnd) {
  const std::string fill(kRoomForText, 'a');
  const std::string short_fill(kRoomForText - 1, 'a');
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
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile file;
    file.logger().WriteLog("T", 1, c.text);
    file.logger().WriteLog("T", 2, "next");
    const std::string first = kStamp + "T(1)" + Blanks(26) + " " + c.kept_text + "\r\n";
    EXPECT_EQ(file.FileText(), first + kStamp + "T(2)" + Blanks(26) + " next\r\n");
    EXPECT_EQ(first.size(), c.file_bytes);
  }
}

TEST(Logger, CutsLongLinesOfEveryCallForm) {
  const std::string long_text(3000, 'a');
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
    ASSERT_EQ(lines.size(), 2u);
    // 1278 bytes before the line end, less a character that would have been split.
    EXPECT_GE(lines[0].size(), Logger::kMaxLineBytes - 2);
    EXPECT_LE(lines[0].size(), Logger::kMaxLineBytes - 1);
    EXPECT_EQ(lines[0].rfind(kStamp, 0), 0u);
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
  ASSERT_FALSE(file.FileText().empty());
  std::filesystem::remove(file.path());
  file.logger().WriteLog("T", 1, "second");
  EXPECT_EQ(file.Lines(), std::vector<std::string>{kStamp + "T(1)" + Blanks(26) + " second"});
}

// Ways the log folder can be unusable, each made usable again by `repair`.
struct UnusableFolderCase {
  const char* name;
  std::function<void(const std::filesystem::path& folder)> spoil;
  std::function<void(const std::filesystem::path& folder)> repair;
};

std::vector<UnusableFolderCase> UnusableFolderCases() {
  const auto create = [](const std::filesystem::path& folder) {
    std::filesystem::create_directory(folder);
  };
  return {
      {"folder missing", [](const std::filesystem::path&) {}, create},
      {"regular file where the folder should be",
       [](const std::filesystem::path& folder) { std::ofstream(folder) << "not a folder"; },
       [create](const std::filesystem::path& folder) {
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
    logger.WriteLog("T", 1, "first");
    logger.WriteQueuedLines();
    logger.WriteLog("T", 2, "second");
    logger.WriteQueuedLines();
    logger.WriteQueuedLines();
    EXPECT_FALSE(std::filesystem::is_regular_file(folder / "Velmoran.log"));

    c.repair(folder);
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
  constexpr size_t kFitting = Logger::kMaxPendingBytes / 1024;
  constexpr size_t kDropped = 10;
  for (size_t i = 0; i < kFitting + kDropped; ++i) {
    logger.WriteLog("T", 1, text);
    if (i % 1000 == 0)
      logger.WriteQueuedLines();
  }
  logger.WriteQueuedLines();

  std::filesystem::create_directory(folder);
  logger.WriteQueuedLines();
  logger.WriteQueuedLines();
  const std::vector<std::string> lines =
      testing::SplitCrLfLines(testing::ReadFileText(folder / "Velmoran.log"));
  ASSERT_EQ(lines.size(), kFitting + 1);
  EXPECT_EQ(lines.front(), kStamp + "T(1)" + Blanks(26) + " " + text);
  EXPECT_EQ(lines.back(), kStamp + "LogWriter(90)" + Blanks(17) +
                              " [Doubt]10 log lines were dropped while the log file could not "
                              "be written");
  EXPECT_EQ(logger.lines_dropped(), kDropped);
  EXPECT_EQ(logger.lines_written(), kFitting + 1);
}

TEST(Logger, WritesRecordsAsTheirOwnLfLinesBesideTheLog) {
  const TempDir dir;
  const std::filesystem::path folder = dir.path() / "logs";
  FakeClock clock(kStart);
  Logger logger(clock, dir.path().string() + "\\logs\\Velmoran.log",
                dir.path().string() + "\\logs\\Velmoran.results.jsonl");
  logger.WriteRecord(R"({"n":1})");
  logger.WriteLog("T", 1, "line");
  logger.WriteQueuedLines();  // the folder is missing: both stay pending
  logger.WriteRecord(R"({"n":2})");
  std::filesystem::create_directory(folder);
  logger.WriteQueuedLines();

  EXPECT_EQ(testing::ReadFileText(folder / "Velmoran.results.jsonl"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(testing::ReadFileText(folder / "Velmoran.log"),
            kStamp + "T(1)" + Blanks(26) + " line\r\n");
  EXPECT_EQ(logger.lines_written(), 1U) << "records are not log lines";

  Logger without_records(clock, (folder / "Other.log").string());
  without_records.WriteRecord("{}");
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(without_records.WaitForLines(stopped.get_token())) << "nothing was queued";
}

// Makes a folder the working directory for its lifetime.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(Logger, WritesNothingWhenLoggingIsOff) {
  TempDir dir;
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
  logger.WriteQueuedLines();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace velmoran
