#pragma once

#include <string>
#include <string_view>

#include "state/schedule_timeline.h"

namespace velmoran {

// `timeline` drawn as a standalone SVG document headed `title`: one row per file, each task's
// spans as coloured bars (a file's New task above, its resend rounds hatched below), a time
// axis in seconds from the schedule's start, and the clients' registrations as ticks with
// their count. A span that lasts is drawn up to the timeline's moment. Every text is escaped,
// and bytes that are not UTF-8 become U+FFFD, so that the document is well-formed whatever
// the clients named.
std::string TimelineSvg(const ScheduleTimeline& timeline, std::string_view title);

}  // namespace velmoran
