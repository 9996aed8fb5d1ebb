#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "file_fetch.h"
#include "set_walk.h"

namespace velmoran::client {

// The text of a progress bar: the label, the bar, the share of the file, the rate and the
// blocks, such as "wes.fsa [#####---------------]  25%  1.20 MB/s  64/256 blocks".
std::string ProgressLine(const std::string& label, const FetchProgress& progress,
                         double bytes_per_second);

// What a client waits for once the service has its request and before the transfer begins.
inline constexpr char kWaitingText[] =
    "waiting for the transfer: the service gathers clients first";

// The progress bar's text while the client waits, such as "MSR.img: waiting for the transfer:
// the service gathers clients first, 12 s".
std::string WaitingLine(const std::string& label, double waited_seconds);

// Draws a progress bar for one file on a terminal, at most ten times a second, overwriting
// its line; before the first block, the wait. The rate counts from the first block, not from
// the request. Used by one thread.
class ProgressBar {
 public:
  ProgressBar(std::FILE* out, std::string label) : out_(out), label_(std::move(label)) {}
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(const FetchProgress& progress);

 private:
  using SteadyClock = std::chrono::steady_clock;

  void Draw(const std::string& line, SteadyClock::time_point now);

  std::FILE* out_;
  std::string label_;
  std::optional<std::pair<SteadyClock::time_point, uint64_t>> first_;  // time and bytes
  SteadyClock::time_point last_drawn_;
  bool drawn_ = false;
};

// One line per file, such as "firmware/T1/MSR.img: complete, 262144 bytes, 1.52 s, 256
// datagrams, 0 resends, sha256 9f86...", or what went wrong; the rejected datagrams, when there
// were any, after the datagrams or the problem.
std::string SummaryLine(const std::string& path, const FetchResult& result);

// One JSON object for the file: path, size, sha256 (null unless complete), group, block_size,
// datagrams, rejected, block0_before_others, resends, seconds, status, ends_before_reply when the
// fetch listened to another transfer first (--ask-at); "error" says what went wrong, "warning" what
// went wrong after the file was complete (its Progress report).
std::string JsonLine(const std::string& path, const FetchResult& result);

// The line that ends the walk of a set: where it ended and why, and the files it completed,
// such as "firmware/T1: the set ends at wes.f02: the service has no such file (0xF0); 3 files
// fetched".
std::string SetEndLine(const std::string& set_path, const WalkOutcome& outcome);

// The same as one JSON object: set, ok, end, ended_at (null when it ended at no file) and
// files_fetched. It has no "path", so that it is not taken for a file's line.
std::string SetEndJson(const std::string& set_path, const WalkOutcome& outcome);

}  // namespace velmoran::client
