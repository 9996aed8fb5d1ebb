/*
 * Builds a self-contained SVG document as one string from a ScheduleTimeline. TimelineSvg works
 * out the height from the row count, then has a Drawing append the heading, legend, joins, rows
 * and axis in turn. SVG paints in document order, so the order of these calls decides what covers
 * what. All parts share one time scale, fixed when the Drawing is constructed. Titles, labels and
 * tips are escaped on the way in, whereas fills and attribute strings are inserted raw and must
 * already be valid markup.
 */
#include "status/timeline_svg.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "platform/text.h"

namespace velmoran {

namespace {

constexpr double kWidth = 960;
constexpr double kPlotLeft = 170;
// 960 - 170 - 24 gives 766 pixels; the 24 on the right leave space for half of a label centred on
// the last tick.
constexpr double kPlotWidth = kWidth - kPlotLeft - 24;
constexpr double kJoinsTop = 58;
constexpr double kRowsTop = 96;
constexpr double kRowHeight = 34;
// Two lanes fit in a row of 34: Span puts first rounds at offsets 4 to 16 and resend rounds at 18
// to 30, so they never overlap. Changing either height means changing those offsets.
constexpr double kLaneHeight = 12;
// Labels of the joins' counts closer than this to the one before are left out.
constexpr double kJoinLabelGap = 22;

struct KindStyle {
  TimelineSpanKind kind;
  const char* label;
  const char* colour;
};
// The order here is the order of the legend, and the first entry is also what StyleOf falls back
// to.
constexpr std::array<KindStyle, 4> kKinds = {{
    {TimelineSpanKind::kGathering, "Gathering", "#8fb8de"},
    {TimelineSpanKind::kAdmissionWait, "Admission wait", "#f2a541"},
    {TimelineSpanKind::kPass, "Pass", "#3a9d5d"},
    {TimelineSpanKind::kCooldown, "Cooldown", "#b9b3d9"},
}};

// A kind without an entry in the table gets the first style, so the returned reference is valid
// for any value.
const KindStyle& StyleOf(TimelineSpanKind kind) {
  for (const KindStyle& style : kKinds) {
    if (style.kind == kind)
      return style;
  }
  return kKinds.front();
}

// `text` as XML character data or attribute value: valid UTF-8 without the characters XML
// does not allow, and with the markup characters as references.
std::string Escaped(std::string_view text) {
  std::wstring wide = Utf8ToWide(text);
  // Tab is the only character below 0x20 that is kept. Line feeds and carriage returns become
  // U+FFFD as well, so a text stays on one line.
  for (wchar_t& c : wide) {
    if ((c < 0x20 && c != '\t') || c == 0xFFFE || c == 0xFFFF)
      c = 0xFFFD;
  }
  std::string escaped;
  // Working byte by byte is enough: the five markup characters are ASCII and cannot occur inside a
  // multi-byte UTF-8 sequence. A single pass also keeps the ampersands of the references from
  // being escaped again.
  for (const char c : WideToUtf8(wide)) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

std::string Seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// The axis step: the smallest of the round steps that gives at most ten ticks.
int64_t AxisStepMs(int64_t total_ms) {
  // The steps must stay in ascending order, since the first one that fits is returned. For 12000
  // ms, 1000 would give 12 intervals, so 2000 is chosen with 6.
  constexpr std::array<int64_t, 15> kSteps = {100,    200,    500,    1000,    2000,
                                              5000,   10000,  15000,  30000,   60000,
                                              120000, 300000, 600000, 1800000, 3600000};
  for (const int64_t step : kSteps) {
    if (total_ms / step <= 10)
      return step;
  }
  // Reached from 11 hours on: the step becomes a whole number of hours. For 12 hours, 43200000 /
  // 10 / 3600000 is 1, plus 1 makes a step of 2 hours and 6 intervals.
  return (total_ms / 10 / 3600000 + 1) * 3600000;
}

// Collects the markup in svg_. It keeps a reference to the timeline, which must outlive it.
class Drawing {
 public:
  Drawing(const ScheduleTimeline& timeline, double height, std::string_view title)
      : timeline_(timeline), total_ms_(TotalMs(timeline)) {
    svg_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" ";
    svg_ += "width=\"" + Number(kWidth) + "\" height=\"" + Number(height) + "\" viewBox=\"0 0 " +
            Number(kWidth) + " " + Number(height) +
            "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg_ += "<title>" + Escaped(title) + "</title>\n";
    // Legend and Span refer to this pattern by its id. Its stripes are translucent with nothing
    // between them, so the colour drawn beneath stays visible.
    svg_ +=
        "<defs><pattern id=\"resend\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
        "patternTransform=\"rotate(45)\"><rect width=\"2.5\" height=\"6\" fill=\"#1d2630\" "
        "fill-opacity=\"0.45\"/></pattern></defs>\n";
    svg_ += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  }

  // Times outside the scale are clamped to the edges of the plot. The total is at least 1000, so
  // the division is never by zero. With a total of 10000 ms, 2500 ms lands at 170 + 2500 * 766 /
  // 10000 = 361.5.
  double X(int64_t ms) const {
    return kPlotLeft + static_cast<double>(std::clamp<int64_t>(ms, 0, total_ms_)) * kPlotWidth /
                           static_cast<double>(total_ms_);
  }

  void Text(double x, double y, std::string_view text, std::string_view attributes = {}) {
    svg_ += "<text x=\"" + Number(x) + "\" y=\"" + Number(y) + "\"";
    if (!attributes.empty())
      svg_ += " " + std::string(attributes);
    svg_ += ">" + Escaped(text) + "</text>\n";
  }

  // A tip becomes a title child of the rectangle, which browsers show as a tooltip; without one
  // the element closes itself.
  void Rect(double x, double y, double width, double height, std::string_view fill,
            std::string_view extra = {}, std::string_view tip = {}) {
    svg_ += "<rect x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" width=\"" + Number(width) +
            "\" height=\"" + Number(height) + "\" fill=\"" + std::string(fill) + "\"";
    if (!extra.empty())
      svg_ += " " + std::string(extra);
    if (tip.empty()) {
      svg_ += "/>\n";
    } else {
      svg_ += "><title>" + Escaped(tip) + "</title></rect>\n";
    }
  }

  void Line(double x1, double y1, double x2, double y2, std::string_view attributes) {
    svg_ += "<line x1=\"" + Number(x1) + "\" y1=\"" + Number(y1) + "\" x2=\"" + Number(x2) +
            "\" y2=\"" + Number(y2) + "\" " + std::string(attributes) + "/>\n";
  }

  void Legend() {
    double x = kPlotLeft;
    constexpr double y = 36;
    for (const KindStyle& style : kKinds) {
      Rect(x, y, 14, 12, style.colour);
      Text(x + 19, y + 10, style.label);
      // Text cannot be measured here, so its width is estimated at 7 pixels a character.
      // "Gathering" has 9, which moves the next entry by 34 + 63 = 97 pixels.
      x += 34 + 7.0 * static_cast<double>(std::string_view(style.label).size());
    }
    Rect(x, y, 14, 12, "#d9dde2");
    Rect(x, y, 14, 12, "url(#resend)", "stroke=\"#1d2630\" stroke-width=\"0.8\"");
    Text(x + 19, y + 10, "Resend round (hatched)");
    x += 170;
    Line(x + 7, y - 1, x + 7, y + 13, "stroke=\"#1d2630\" stroke-width=\"1.5\"");
    Text(x + 14, y + 10, "Client joined (count)");
  }

  void Joins() {
    const size_t count = timeline_.joins.size();
    Text(8, kJoinsTop + 22,
         std::to_string(count) + (count == 1 ? " client joined" : " clients joined"),
         "fill=\"#5b6775\"");
    // Far enough to the left that the first join always gets its label. The gap is measured from
    // the last label drawn, not the last join: at x 200, 210 and 225, the second is skipped and
    // the third is labelled.
    double labelled = -1e9;
    for (size_t i = 0; i < count; ++i) {
      const TimelineJoin& join = timeline_.joins[i];
      const double x = X(join.at_ms);
      Line(x, kJoinsTop + 14, x, kJoinsTop + 30, "stroke=\"#1d2630\" stroke-width=\"1.5\"");
      // The last join's count always shows: it is the schedule's client count.
      if (x - labelled >= kJoinLabelGap || i + 1 == count) {
        Text(x, kJoinsTop + 10, std::to_string(join.count),
             "text-anchor=\"middle\" font-size=\"10\"");
        labelled = x;
      }
    }
  }

  void Rows() {
    for (size_t index = 0; index < timeline_.rows.size(); ++index) {
      const TimelineRow& row = timeline_.rows[index];
      const double top = kRowsTop + kRowHeight * static_cast<double>(index);
      // The stripe of even rows has to come before the row's name and spans, or it would paint
      // over them.
      if (index % 2 == 0)
        Rect(0, top, kWidth, kRowHeight, "#f3f5f7");
      const std::string name = row.name.empty() ? "(no task yet)" : row.name;
      Text(8, top + 21, std::to_string(index) + "  " + name);
      for (const TimelineSpan& span : row.spans)
        Span(row, span, top);
    }
  }

  void Axis(double top) {
    Line(kPlotLeft, top, kPlotLeft + kPlotWidth, top, "stroke=\"#5b6775\"");
    const int64_t step = AxisStepMs(total_ms_);
    const double bottom = kRowsTop + kRowHeight * static_cast<double>(timeline_.rows.size());
    // Grid lines are added after the rows and therefore run over the spans.
    for (int64_t ms = 0; ms <= total_ms_; ms += step) {
      const double x = X(ms);
      Line(x, kRowsTop, x, bottom, "stroke=\"#d8dee5\" stroke-width=\"0.6\"");
      Line(x, top, x, top + 5, "stroke=\"#5b6775\"");
      char label[32];
      // Only steps below a second need the decimal, as in "0.4 s"; the larger steps are all whole
      // seconds, so the integer division loses nothing.
      if (step < 1000)
        std::snprintf(label, sizeof(label), "%.1f s", static_cast<double>(ms) / 1000.0);
      else
        std::snprintf(label, sizeof(label), "%lld s", static_cast<long long>(ms / 1000));
      Text(x, top + 18, label, "text-anchor=\"middle\" fill=\"#5b6775\"");
    }
    // The moment shown: now, or the schedule's close.
    const double now = X(timeline_.now_ms);
    Line(now, kJoinsTop + 12, now, top, "stroke=\"#b3362f\" stroke-dasharray=\"4 3\"");
    Text(now, top + 32, timeline_.finished ? "closed" : "now",
         "text-anchor=\"middle\" fill=\"#b3362f\"");
  }

  void Heading(std::string_view title) {
    Text(8, 20, title, "font-size=\"15\" font-weight=\"bold\"");
  }

  void Note(double y, std::string_view text) { Text(8, y, text, "fill=\"#b3362f\""); }

  // Callable only on an rvalue, because it moves the text out and leaves the drawing spent.
  std::string Finish() && {
    svg_ += "</svg>\n";
    return std::move(svg_);
  }

 private:
  static int64_t TotalMs(const ScheduleTimeline& timeline) {
    // The floor of one second keeps X from dividing by zero and a timeline that has just begun
    // from being stretched. A span or join later than now_ms widens the scale, and the negative
    // end of an open span has no effect because its start is compared too.
    int64_t total = std::max<int64_t>(timeline.now_ms, 1000);
    for (const TimelineRow& row : timeline.rows) {
      for (const TimelineSpan& span : row.spans)
        total = std::max(total, std::max(span.start_ms, span.end_ms));
    }
    for (const TimelineJoin& join : timeline.joins)
      total = std::max(total, join.at_ms);
    return total;
  }

  void Span(const TimelineRow& row, const TimelineSpan& span, double top) {
    // A negative end_ms marks a span that is still open; it is drawn up to the moment shown, and
    // its tip says "now".
    const int64_t end = span.end_ms >= 0 ? span.end_ms : timeline_.now_ms;
    const double x = X(span.start_ms);
    // At least two pixels: a span of a few milliseconds still shows.
    const double width = std::max(2.0, X(std::max(end, span.start_ms)) - x);
    // Round 0 is the first transmission and goes in the upper lane; later rounds go in the lower
    // lane and are hatched.
    const bool resend = span.round > 0;
    const double y = top + (resend ? 18 : 4);
    std::string tip = row.name + ": " + StyleOf(span.kind).label;
    if (span.kind == TimelineSpanKind::kPass)
      tip += " " + std::to_string(span.pass);
    if (resend)
      tip += ", resend round " + std::to_string(span.round);
    tip += ", " + Seconds(span.start_ms) + " to " + (span.end_ms >= 0 ? Seconds(end) : "now");
    // Passes side by side are told apart by a thin white edge.
    Rect(x, y, width, kLaneHeight, StyleOf(span.kind).colour,
         "stroke=\"#ffffff\" stroke-width=\"0.5\" data-kind=\"" +
             std::string(SpanKindName(span.kind)) + "\" data-round=\"" +
             std::to_string(span.round) + "\"",
         tip);
    if (resend)
      Rect(x, y, width, kLaneHeight, "url(#resend)", "stroke=\"#1d2630\" stroke-width=\"0.6\"");
  }

  const ScheduleTimeline& timeline_;
  const int64_t total_ms_;
  std::string svg_;
};

}  // namespace

std::string TimelineSvg(const ScheduleTimeline& timeline, std::string_view title) {
  // With 3 rows the axis lies at 96 + 102 + 6 = 204 and the height is 248. The 44 below the axis
  // hold the tick labels and the "now" label; a capped timeline gets 18 more, so that its note, at
  // 258 of 266, sits beneath them.
  const double axis_top = kRowsTop + kRowHeight * static_cast<double>(timeline.rows.size()) + 6;
  const double height = axis_top + 44 + (timeline.capped ? 18 : 0);
  Drawing drawing(timeline, height, title);
  drawing.Heading(title);
  drawing.Legend();
  drawing.Joins();
  drawing.Rows();
  drawing.Axis(axis_top);
  if (timeline.capped) {
    drawing.Note(height - 8, "The timeline reached its limit of " +
                                 std::to_string(TimelineRecorder::kMaxEvents) +
                                 " events: later spans and joins are not shown.");
  }
  return std::move(drawing).Finish();
}

}  // namespace velmoran
