/*
 * Turns a key, either a schedule number or a schedule number, a dash and a generation, into SVG
 * text. The key is validated first, then compared with the schedule's running timeline; the recent
 * finished timelines are searched only when the key carries a generation. An empty result stands
 * both for a malformed key and for a timeline that is not found.
 */
#include "status/status_report.h"

// The timelines as the status report gives them: running ones from the tables, finished ones
// from the recent reports.

#include <algorithm>

#include "platform/text.h"
#include "status/timeline_svg.h"
#include "transfer/result_record.h"

namespace velmoran {

std::optional<ScheduleTimeline> StatusReport::RunningTimeline(int32_t index) const {
  std::optional<ScheduleTimeline> timeline = tables_.timelines.Timeline(index);
  // The schedules table is indexed only once Timeline has returned something, so an index it has
  // nothing for never reaches that subscript.
  if (timeline)
    timeline->set_path = PathBelowRoot(tables_.schedules[index].SetPath(), image_root_);
  return timeline;
}

std::optional<std::string> StatusReport::TimelineDrawing(std::string_view key) const {
  const size_t dash = key.find('-');
  const std::string_view schedule_text = key.substr(0, dash);
  const std::string_view generation_text =
      dash == std::string_view::npos ? std::string_view() : key.substr(dash + 1);
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(schedule_text) || (dash != std::string_view::npos && !digits(generation_text)))
    return std::nullopt;
  const auto schedule = static_cast<int32_t>(ReadDecimalInt32(schedule_text));
  // The generation is compared as text, so "3-07" does not match generation 7 of schedule 3, while
  // a bare "3" matches whatever generation is running.
  const auto matches = [&](const ScheduleTimeline& timeline) {
    return timeline.schedule == schedule &&
           (dash == std::string_view::npos ||
            std::to_string(timeline.generation) == generation_text);
  };
  const auto title = [](const ScheduleTimeline& timeline) {
    return "Schedule " + std::to_string(timeline.schedule) + ": " + timeline.set_path +
           (timeline.finished ? " (closed)" : " (running)");
  };
  if (const std::optional<ScheduleTimeline> running = RunningTimeline(schedule);
      running && matches(*running)) {
    return TimelineSvg(*running, title(*running));
  }
  if (dash == std::string_view::npos)
    return std::nullopt;
  for (const ScheduleTimeline& finished : results_.RecentTimelines()) {
    if (matches(finished))
      return TimelineSvg(finished, title(finished));
  }
  return std::nullopt;
}

}  // namespace velmoran
