#include "status/timeline_svg.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

namespace velmoran {
namespace {

// Two files, the second with a resend round still in its admission wait, and two joins; the
// first file's name is what a client could send.
ScheduleTimeline TwoFiles() {
  ScheduleTimeline timeline{.schedule = 3, .generation = 7, .now_ms = 9000};
  timeline.rows.resize(2);
  timeline.rows[0].name = "<b>&\"x'\x01\xff.img";
  timeline.rows[0].spans = {
      {.kind = TimelineSpanKind::kGathering, .start_ms = 0, .end_ms = 3000},
      {.kind = TimelineSpanKind::kAdmissionWait, .start_ms = 3000, .end_ms = 3500},
      {.kind = TimelineSpanKind::kPass, .pass = 1, .start_ms = 3500, .end_ms = 4000},
      {.kind = TimelineSpanKind::kPass, .pass = 2, .start_ms = 4000, .end_ms = 4400},
      {.kind = TimelineSpanKind::kCooldown, .start_ms = 4400, .end_ms = 7400},
  };
  timeline.rows[1].name = "wes.fsa";
  timeline.rows[1].spans = {
      {.kind = TimelineSpanKind::kGathering, .round = 1, .start_ms = 7000, .end_ms = 8000},
      {.kind = TimelineSpanKind::kAdmissionWait, .round = 1, .start_ms = 8000, .end_ms = -1},
  };
  timeline.joins = {{.at_ms = 10, .count = 1, .address = "10.0.0.2"},
                    {.at_ms = 900, .count = 2, .address = "10.0.0.3"}};
  return timeline;
}

size_t Count(const pugi::xml_document& svg, const char* xpath) {
  return svg.select_nodes(xpath).size();
}

TEST(TimelineSvg, IsWellFormedWithARowPerFileEachSpanDrawnAndItsTextsEscaped) {
  const std::string text = TimelineSvg(TwoFiles(), "Schedule 3: firmware/<T1>");
  pugi::xml_document svg;
  const pugi::xml_parse_result parsed = svg.load_string(text.c_str());
  ASSERT_TRUE(parsed) << parsed.description() << "\n" << text;
  ASSERT_STREQ(svg.document_element().name(), "svg");
  EXPECT_STREQ(svg.document_element().attribute("xmlns").value(), "http://www.w3.org/2000/svg");

  EXPECT_EQ(Count(svg, "//rect[@data-kind='gathering']"), 2U);
  EXPECT_EQ(Count(svg, "//rect[@data-kind='admission_wait']"), 2U);
  EXPECT_EQ(Count(svg, "//rect[@data-kind='pass']"), 2U);
  EXPECT_EQ(Count(svg, "//rect[@data-kind='cooldown']"), 1U);
  EXPECT_EQ(Count(svg, "//rect[@data-kind and @data-round!='0']"), 2U);
  // The open admission wait reaches the moment shown: the right end of the plot.
  const pugi::xml_node open = svg.select_node("//rect[@data-round='1'][2]").node();
  ASSERT_TRUE(open);
  EXPECT_NEAR(open.attribute("x").as_double() + open.attribute("width").as_double(), 936, 0.2);

  // Read back, the texts are as given; the bytes that are neither allowed in XML nor UTF-8
  // are U+FFFD.
  EXPECT_EQ(svg.select_node("/svg/title").node().text().as_string(),
            std::string("Schedule 3: firmware/<T1>"));
  EXPECT_EQ(svg.select_node("//text[starts-with(., '0  ')]").node().text().as_string(),
            std::string("0  <b>&\"x'\xef\xbf\xbd\xef\xbf\xbd.img"));
  EXPECT_EQ(Count(svg, "//text[. = '1  wes.fsa']"), 1U);
  EXPECT_EQ(Count(svg, "//text[. = '2 clients joined']"), 1U);
  EXPECT_EQ(Count(svg, "//text[. = '0 s'] | //text[. = '9 s']"), 2U);
  EXPECT_EQ(Count(svg, "//text[. = 'now']"), 1U);
  EXPECT_EQ(Count(svg, "//text[starts-with(., 'The timeline reached its limit')]"), 0U);
  EXPECT_EQ(text.find("http://www.w3.org/2000/svg\""), text.find("http")) << "nothing fetched";
}

TEST(TimelineSvg, SaysSoWhenTheTimelineWasCappedAndShowsAFinishedOnesClose) {
  ScheduleTimeline timeline = TwoFiles();
  timeline.capped = true;
  timeline.finished = true;
  pugi::xml_document svg;
  ASSERT_TRUE(svg.load_string(TimelineSvg(timeline, "closed").c_str()));
  EXPECT_EQ(Count(svg, "//text[starts-with(., 'The timeline reached its limit of 4000 events')]"),
            1U);
  EXPECT_EQ(Count(svg, "//text[. = 'closed']"), 2U);  // the heading and the close's mark
}

}  // namespace
}  // namespace velmoran
