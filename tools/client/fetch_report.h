#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "file_fetch.h"

namespace velmoran::client {

// The text of a progress bar: the label, the bar, the share of the file, the rate and the
// blocks, such as "wes.fsa [#####---------------]  25%  1.20 MB/s  64/256 blocks".
std::string ProgressLine(const std::string& label, const FetchProgress& progress,
                         double bytes_per_second);

// Draws a progress bar for one file on a terminal, at most ten times a second, overwriting
// its line. The rate counts from the first block, not from the request. Used by one thread.
class ProgressBar {
 public:
  ProgressBar(std::FILE* out, std::string label) : out_(out), label_(std::move(label)) {}
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(const FetchProgress& progress);

 private:
  using SteadyClock = std::chrono::steady_clock;

  std::FILE* out_;
  std::string label_;
  std::optional<std::pair<SteadyClock::time_point, uint64_t>> first_;  // time and bytes
  SteadyClock::time_point last_drawn_;
  bool drawn_ = false;
};

// One line per file, such as "firmware/T1/MSR.img: complete, 262144 bytes, 1.52 s, 256
// datagrams, 0 resends, sha256 9f86...", or what went wrong.
std::string SummaryLine(const std::string& path, const FetchResult& result);

// One JSON object for the file: path, size, sha256 (null unless complete), group, block_size,
// datagrams, block0_before_others, resends, seconds, status; "error" says what went wrong,
// "warning" what went wrong after the file was complete (its Progress report).
std::string JsonLine(const std::string& path, const FetchResult& result);

}  // namespace velmoran::client
