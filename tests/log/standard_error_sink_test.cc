#include "log/standard_error_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/unique_fd.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace velmoran {
namespace {

using testing::ReadFileText;
using testing::TempDir;

// "DEVICE:INODE" of an open descriptor, as systemd puts it in JOURNAL_STREAM.
std::string StreamName(int fd) {
  struct stat info {};
  fstat(fd, &info);
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

TEST(IsJournalStream, MatchesOnlyTheDeviceAndInodeOfTheDescriptor) {
  const TempDir dir;
  const UniqueFd file(open((dir.path() / "stream").c_str(), O_WRONLY | O_CREAT, 0644));
  const UniqueFd other(open((dir.path() / "other").c_str(), O_WRONLY | O_CREAT, 0644));
  const std::string name = StreamName(file.fd());
  EXPECT_TRUE(IsJournalStream(file.fd(), name));
  EXPECT_FALSE(IsJournalStream(other.fd(), name));
  const std::string device = name.substr(0, name.find(':'));
  for (const std::string& malformed :
       {std::string(), std::string(":"), device, device + ":",
        ":" + name.substr(name.find(':') + 1), name + "x", " " + name, name + ":1"}) {
    EXPECT_FALSE(IsJournalStream(file.fd(), malformed)) << malformed;
  }
  EXPECT_FALSE(IsJournalStream(-1, name));
}

// The sink on a file: each line once, in the plain or the journal form.
TEST(StandardErrorSink, WritesPlainLinesOrJournalLinesWithTheirPriority) {
  struct Case {
    bool journal;
    std::string text;
  };
  const std::vector<Case> cases = {
      {false, "[t] error\n[t] warning\n\n[t] two lines in one\n[t] info\n"},
      {true, "<3>[t] error\n<4>[t] warning\n<6>[t] two lines in one\n<6>[t] info\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal ? "journal" : "plain");
    const TempDir dir;
    const UniqueFd file(open((dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT, 0644));
    StandardErrorSink sink(file.fd(), c.journal);
    sink.WriteLine("[t] error", LogPriority::kError);
    sink.WriteLine("[t] warning", LogPriority::kWarning);
    sink.WriteLine("", LogPriority::kInfo);  // the journal gets no empty entries
    sink.WriteLine("[t] two\nlines\rin one", LogPriority::kInfo);
    sink.WriteLine("[t] info", LogPriority::kInfo);
    EXPECT_EQ(ReadFileText(dir.path() / "stderr"), c.text);
  }
}

// A reader that takes nothing must not hold the log writer: the sink waits once, then leaves
// lines out until the pipe takes text again, and says how many it left out.
TEST(StandardErrorSink, LeavesLinesOutWhileThePipeIsFullAndCountsThem) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const UniqueFd read_end(fds[0]);
  const UniqueFd write_end(fds[1]);
  // Fill the pipe without blocking, then let the sink have the ordinary blocking descriptor.
  fcntl(write_end.fd(), F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'f');
  while (write(write_end.fd(), block.data(), block.size()) > 0) {
  }
  fcntl(write_end.fd(), F_SETFL, 0);

  StandardErrorSink sink(write_end.fd(), false);
  const auto started = std::chrono::steady_clock::now();
  sink.WriteLine("left out 1", LogPriority::kInfo);
  sink.WriteLine("left out 2", LogPriority::kInfo);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
      << "the sink blocked on the full pipe";

  fcntl(read_end.fd(), F_SETFL, O_NONBLOCK);
  char buffer[4096];
  while (read(read_end.fd(), buffer, sizeof(buffer)) > 0) {
  }
  sink.WriteLine("shown", LogPriority::kInfo);
  std::string text;
  for (ssize_t got; (got = read(read_end.fd(), buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  EXPECT_EQ(text, "2 log lines were left out here while standard error took nothing\nshown\n");
}

}  // namespace
}  // namespace velmoran
