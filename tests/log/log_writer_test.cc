/*
 * Runs LogWriter, which writes out in the background what the tests queue in a Logger, and
 * compares the resulting file. The clock and the Logger are built before the writer and so outlive
 * it. File lines are compared only after Stop() or the destructor, because until then a pass may
 * still add to them. The last test starts without a writable file and reads the echo instead.
 */
#include "log/log_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "platform/clock.h"
#include "support/file_text.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/waiter.h"

namespace velmoran {
namespace {

using testing::LogCapture;
using testing::TempDir;

using testing::ReadFileText;
using testing::SplitCrLfLines;

// The fake clock never reaches a pass, so only stopping the writer can write these lines.
TEST(LogWriter, StoppingWritesEveryQueuedLine) {
  for (const bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destroyed" : "stopped");
    LogCapture capture;
    {
      // The inner scope ends the writer before the file is read. In the stopped case the
      // destructor still runs after Stop(), and that second end must not write the lines twice.
      LogWriter writer(capture.clock(), capture.logger());
      for (int i = 0; i < 5; ++i)
        capture.logger().WriteLog("T", i, "queued");
      capture.logger().WriteLog("T", 5, "EMPTYLINE");
      capture.logger().WriteLog("T", 6, "just before the stop");
      if (!by_destructor)
        writer.Stop();
    }
    const std::vector<std::string> lines = SplitCrLfLines(ReadFileText(capture.path()));
    // Five numbered lines, the empty one and the last one make 7; the indexing below relies on
    // that count.
    ASSERT_EQ(lines.size(), 7u);
    // The part after the time stamp, which an empty line does not have.
    EXPECT_EQ(lines[0].substr(26), "T(0)" + std::string(26, ' ') + " queued");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6].substr(26), "T(6)" + std::string(26, ' ') + " just before the stop");
  }
}

TEST(LogWriter, WritesEveryThreadsLinesInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 500;
  const std::unique_ptr<Clock> clock = MakeSystemClock();
  const TempDir dir;
  const std::string path = (dir.path() / "Velmoran.log").string();
  Logger logger(*clock, path);
  LogWriter writer(*clock, logger);
  {
    // The vector's destructor joins every jthread at the end of this block, so all 2000 lines are
    // queued before Stop() is called.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          logger.WriteLog("Thread", t, std::to_string(i));
          // Short pauses let the writer's passes fall between the lines.
          if (i % 100 == 99)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
  }
  writer.Stop();

  // next[t] is the number expected next from thread t. Only the order within one thread is fixed;
  // lines of different threads may interleave.
  std::array<int, kThreads> next{};
  int count = 0;
  for (const std::string& line : SplitCrLfLines(ReadFileText(path))) {
    // "[time stamp] Thread(t)" + padding + " i"
    ASSERT_GE(line.size(), 58u) << line;
    // The stamp takes 26 bytes and "Thread(" another 7, which puts the digit at 33. Reading a
    // single digit works only while kThreads is at most 10.
    const int t = line[33] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(line.substr(57), std::to_string(next[static_cast<size_t>(t)])) << line;
    ++next[static_cast<size_t>(t)];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLinesPerThread);
  for (const int n : next)
    EXPECT_EQ(n, kLinesPerThread);
}

// Nothing more is logged once the folder appears: the pending lines go out on their own.
TEST(LogWriter, WritesThePendingLinesOnceTheFolderAppears) {
  const std::unique_ptr<Clock> clock = MakeSystemClock();
  const TempDir dir;
  const std::filesystem::path file = dir.path() / "logs" / "Velmoran.log";
  Logger logger(*clock, file.string());
  LogWriter writer(*clock, logger);
  logger.WriteLog("T", 1, "while the folder is missing");
  // Leaves the writer time to try and fail, so the line has to survive failed passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * LogWriter::kPassMs));
  ASSERT_FALSE(std::filesystem::exists(file));

  std::filesystem::create_directory(dir.path() / "logs");
  // Any text ends the wait; the exact content is checked after Stop(), when nothing more can be
  // added.
  EXPECT_TRUE(testing::WaitUntil([&] { return !ReadFileText(file).empty(); }));
  writer.Stop();
  const std::vector<std::string> lines = SplitCrLfLines(ReadFileText(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(26), "T(1)" + std::string(26, ' ') + " while the folder is missing");
}

// What the file cannot take by the stop is lost; the echo, standard error in the service, says
// how much and why.
TEST(LogWriter, ReportsTheLinesStillPendingAtTheStop) {
  const std::unique_ptr<Clock> clock = MakeSystemClock();
  const TempDir dir;
  const std::filesystem::path folder = dir.path() / "logs";
  testing::RecordingSink echo;
  Logger logger(*clock, (folder / "Velmoran.log").string(),
                (folder / "Velmoran.results.jsonl").string(), &echo);
  {
    LogWriter writer(*clock, logger);
    for (int i = 0; i < 3; ++i)
      logger.WriteLog("T", i, "kept for the file");
    logger.WriteRecord("{}");
  }
  // Guards the end() - 2 below. Whatever was echoed earlier, such as the log lines themselves, is
  // left out of the comparison.
  ASSERT_GE(echo.lines.size(), 2U);
  const std::vector<testing::EchoedLine> last(echo.lines.end() - 2, echo.lines.end());
  EXPECT_EQ(last, (std::vector<testing::EchoedLine>{
                      {"3 log lines kept for " + (folder / "Velmoran.log").string() +
                           " are lost: the file could not be written (No such file or "
                           "directory) before the log writer stopped.",
                       LogPriority::kError},
                      {"1 result records kept for " + (folder / "Velmoran.results.jsonl").string() +
                           " are lost: the file could not be written (No such file or "
                           "directory) before the log writer stopped.",
                       LogPriority::kError}}));

  // A writer that wrote everything reports nothing.
  testing::RecordingSink quiet;
  // With the folder in place, a writer that has nothing left over must end silently.
  std::filesystem::create_directory(folder);
  Logger written(*clock, (folder / "Other.log").string(), {}, &quiet);
  { LogWriter writer(*clock, written); }
  EXPECT_TRUE(quiet.lines.empty());
}

}  // namespace
}  // namespace velmoran
