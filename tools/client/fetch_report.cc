/*
 * Turns fetch progress and results into text: a terminal line redrawn in place while a file comes
 * in, and plain or JSON lines for a finished file or set. ProgressBar::Update picks the wait text
 * or the bar, limits how often the bar is redrawn, and passes the line to Draw, which writes it
 * and records the time that the limit is measured from. The summary and JSON functions keep no
 * state and return strings without a line break, which is left to the caller.
 */
#include "fetch_report.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velmoran::client {

namespace {

constexpr int kBarWidth = 20;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

std::string ProgressLine(const std::string& label, const FetchProgress& progress,
                         double bytes_per_second) {
  // Size 0 must not divide. The cap at 1 keeps kBarWidth - filled from going negative, which as a
  // size_t would ask for a huge string. 65536 of 262144 bytes give 0.25: 5 marks and 15 dashes.
  const double share = progress.file_size == 0
                           ? 0
                           : std::min(1.0, static_cast<double>(progress.bytes_received) /
                                               static_cast<double>(progress.file_size));
  const int filled = static_cast<int>(share * kBarWidth);
  char blocks[64];
  // The count is 0 until the block size is known, hence the "?".
  if (progress.block_count > 0) {
    std::snprintf(blocks, sizeof(blocks), "%zu/%zu blocks", progress.blocks_received,
                  progress.block_count);
  } else {
    std::snprintf(blocks, sizeof(blocks), "%zu/? blocks", progress.blocks_received);
  }
  char line[256];
  std::snprintf(line, sizeof(line), "%s [%s%s] %3d%%  %.2f MB/s  %s", label.c_str(),
                std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(kBarWidth - filled), '-').c_str(),
                static_cast<int>(share * 100), bytes_per_second / 1e6, blocks);
  return line;
}

std::string WaitingLine(const std::string& label, double waited_seconds) {
  char line[256];
  std::snprintf(line, sizeof(line), "%s: %s, %.0f s", label.c_str(), kWaitingText, waited_seconds);
  return line;
}

ProgressBar::~ProgressBar() {
  // Leaves a clean line for whatever is printed next, and writes nothing if no bar was drawn.
  if (drawn_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  }
}

void ProgressBar::Update(const FetchProgress& progress) {
  const SteadyClock::time_point now = SteadyClock::now();
  // Waits skip the redraw limit and leave first_ unset, so waiting time never lowers the rate.
  if (progress.waiting) {
    Draw(WaitingLine(label_, progress.waited_seconds), now);
    return;
  }
  // Bytes already there at the first update are subtracted, as they came before its clock started:
  // 1024 at first and 1025024 two seconds later make 512000 bytes/s, shown as 0.51 MB/s.
  if (!first_.has_value())
    first_.emplace(now, progress.bytes_received);
  // The last block is drawn even within the interval, so the bar ends full. An unknown count of 0
  // must not pass as the last.
  const bool last = progress.block_count > 0 && progress.blocks_received == progress.block_count;
  if (drawn_ && now - last_drawn_ < kRedrawInterval && !last)
    return;
  const double seconds = std::chrono::duration<double>(now - first_->first).count();
  const double rate =
      seconds > 0 ? static_cast<double>(progress.bytes_received - first_->second) / seconds : 0;
  Draw(ProgressLine(label_, progress, rate), now);
}

void ProgressBar::Draw(const std::string& line, SteadyClock::time_point now) {
  // Erasing to the end of the line removes the tail of a longer earlier text; without a newline
  // the flush is needed to show it.
  std::fprintf(out_, "\r\033[K%s", line.c_str());
  std::fflush(out_);
  last_drawn_ = now;
  drawn_ = true;
}

std::string SummaryLine(const std::string& path, const FetchResult& result) {
  std::string line = path + ": " + std::string(FetchStatusName(result.status));
  if (result.status != FetchStatus::kComplete) {
    line += ": " + result.message;
    if (result.rejected > 0)
      line += " (" + std::to_string(result.rejected) + " datagrams rejected)";
    return line;
  }
  char figures[200];
  std::snprintf(figures, sizeof(figures), ", %llu bytes, %.2f s, %llu datagrams",
                static_cast<unsigned long long>(result.size), result.seconds,
                static_cast<unsigned long long>(result.datagrams));
  line += figures;
  if (result.rejected > 0)
    line += ", " + std::to_string(result.rejected) + " rejected";
  line += ", " + std::to_string(result.resends) + " resends";
  line += ", sha256 " + result.sha256;
  if (!result.message.empty())
    line += " (" + result.message + ")";
  return line;
}

std::string JsonLine(const std::string& path, const FetchResult& result) {
  // Keys keep this order; sha256 starts as null so that a later value fills its place.
  nlohmann::ordered_json object = {
      {"path", path},
      {"size", result.size},
      {"sha256", nullptr},
      {"group", result.group},
      {"block_size", result.block_size},
      {"datagrams", result.datagrams},
      {"rejected", result.rejected},
      {"block0_before_others", result.block0_before_others},
      {"resends", result.resends},
      {"seconds", result.seconds},
      {"status", FetchStatusName(result.status)},
  };
  if (result.status == FetchStatus::kComplete)
    object["sha256"] = result.sha256;
  if (result.ends_before_reply.has_value())
    object["ends_before_reply"] = *result.ends_before_reply;
  if (!result.message.empty())
    object[result.status == FetchStatus::kComplete ? "warning" : "error"] = result.message;
  return object.dump();
}

std::string SetEndLine(const std::string& set_path, const WalkOutcome& outcome) {
  return set_path + ": " + outcome.end + "; " + std::to_string(outcome.files_fetched) +
         (outcome.files_fetched == 1 ? " file" : " files") + " fetched";
}

std::string SetEndJson(const std::string& set_path, const WalkOutcome& outcome) {
  nlohmann::ordered_json object = {
      {"set", set_path},
      {"ok", outcome.ok},
      {"end", outcome.end},
      {"ended_at", nullptr},
      {"files_fetched", outcome.files_fetched},
  };
  if (!outcome.ended_at.empty())
    object["ended_at"] = outcome.ended_at;
  return object.dump();
}

}  // namespace velmoran::client
