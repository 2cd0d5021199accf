// The page's frame report: what is refused, and what each view may draw once the page has
// scrolled it under its edge or drawn its own badges over it.
#include <gtest/gtest.h>

#include "halvo/platform/shell/frames.hpp"

namespace {

using halvo::platform::shell::FrameRect;
using halvo::platform::shell::FrameReport;
using halvo::platform::shell::read_frame_report;
using halvo::platform::shell::UrlPattern;
using halvo::platform::shell::visible_parts;

const std::vector<UrlPattern> ORIGINS{UrlPattern("http://127.0.0.1:9876/*")};

// A valid one-frame report with layout width 150; the extra fields go in before the closing brace,
// so a case can add "above" or give a key a second time.
std::string one(const std::string& fields) {
  return R"({"frames":[{"id":"1","url":"http://127.0.0.1:9876/widget?overlay=a","box":[10,20,160,160],"clip":[0,0,800,600],"layout":150)" +
         fields + "}]}";
}

TEST(FrameReport, ReadsBoxesZoomAndCovers) {
  auto r = read_frame_report(one(R"(,"above":[[140.4,26,14.2,9.6]])"), ORIGINS);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.value().size(), 1u);
  const FrameReport& f = r.value()[0];
  EXPECT_EQ(f.box, (FrameRect{10, 20, 160, 160}));
  // Zoom is box width over layout width: 160 / 150.
  EXPECT_DOUBLE_EQ(f.zoom, 160.0 / 150.0);
  // Edges are rounded, so a cover from 140.4 to 154.6 spans 140 to 155.
  EXPECT_EQ(f.above, (std::vector<FrameRect>{{140, 26, 15, 10}}));
  // An empty list is a valid report with no frames.
  EXPECT_TRUE(read_frame_report(R"({"frames":[]})", ORIGINS).value().empty());
}

// Errors are matched by substring, so each case names only the part of the message that identifies
// its rule; a duplicate key and a missing "layout" both count as unreadable.
TEST(FrameReport, RefusesWhatIsOutOfShape) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"[]", "`frames` must be a list"},
      {"{\"frames\":{}}", "`frames` must be a list"},
      {"not json", "unreadable frame report"},
      {R"({"frames":[{"id":"1","url":"http://localhost:9876/widget","box":[0,0,1,1],"clip":[0,0,1,1],"layout":1}]})",
       "`http://localhost:9876/widget` may not be shown in a frame"},
      {R"({"frames":[{"id":"1","url":"halvo://localhost/index.html","box":[0,0,1,1],"clip":[0,0,1,1],"layout":1}]})",
       "may not be shown in a frame"},
      {one(R"(,"id":"2")"), "unreadable frame report"},  // a key given twice
      {R"({"frames":[{"id":"","url":"http://127.0.0.1:9876/widget","box":[0,0,1,1],"clip":[0,0,1,1],"layout":1}]})",
       "`id` must be"},
      {R"({"frames":[{"id":"1","url":"http://127.0.0.1:9876/a","box":[0,0,1,1],"clip":[0,0,1,1],"layout":1},)"
       R"({"id":"1","url":"http://127.0.0.1:9876/b","box":[0,0,1,1],"clip":[0,0,1,1],"layout":1}]})",
       "the id `1` is given twice"},
      {R"({"frames":[{"id":"1","url":"http://127.0.0.1:9876/a","box":[0,0,1],"clip":[0,0,1,1],"layout":1}]})",
       "`box` must be [x, y, width, height]"},
      {R"({"frames":[{"id":"1","url":"http://127.0.0.1:9876/a","box":[0,0,-1,1],"clip":[0,0,1,1],"layout":1}]})",
       "`box` has a negative size"},
      {R"({"frames":[{"id":"1","url":"http://127.0.0.1:9876/a","box":[0,1e9,1,1],"clip":[0,0,1,1],"layout":1}]})",
       "`box` is out of range"},
      {R"({"frames":[{"id":"1","url":"http://127.0.0.1:9876/a","box":[0,0,1,1],"clip":[0,0,"1",1],"layout":1}]})",
       "expected a number"},
      {R"({"frames":[{"id":"1","url":"http://127.0.0.1:9876/a","box":[0,0,1,1],"clip":[0,0,1,1],"layout":0}]})",
       "`layout` must be a positive width"},
      {R"({"frames":[{"id":"1","url":"http://127.0.0.1:9876/a","box":[0,0,1,1],"clip":[0,0,1,1]}]})", "unreadable frame report"},
      {one(R"(,"above":[[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1]])"),
       "`above` must be a list of at most 8 rectangles"},
  };
  for (const Case& c : cases) {
    auto r = read_frame_report(c.text, ORIGINS);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
  }
  // 65 frames, one more than the limit of 64, each with its own id so only the count is at fault.
  std::string many = R"({"frames":[)";
  for (int i = 0; i < 65; ++i)
    many += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) +
            R"(","url":"http://127.0.0.1:9876/a","box":[0,0,1,1],"clip":[0,0,1,1],"layout":1})";
  EXPECT_EQ(read_frame_report(many + "]}", ORIGINS).error(), "unreadable frame report: more than 64 frames");
}

// What a view may draw, relative to its box.
TEST(FrameReport, VisiblePartsFollowClipAndCovers) {
  struct Case {
    const char* what;
    FrameRect box, clip;
    std::vector<FrameRect> above, parts;
  };
  // "Scrolled half under the top edge": the box spans y -60 to 100 and the clip starts at 40, so
  // rows 40 to 100 show, which is y 100, height 60 in box terms. The badge case splits the rest
  // into bands above and below the cover, then the strips left and right of it in the cover's
  // rows.
  const Case cases[] = {
      {"in full view", {10, 20, 160, 160}, {0, 0, 800, 600}, {}, {{0, 0, 160, 160}}},
      {"scrolled half under the top edge", {10, -60, 160, 160}, {0, 40, 800, 560}, {}, {{0, 100, 160, 60}}},
      {"scrolled out of the page area", {10, 700, 160, 160}, {0, 40, 800, 560}, {}, {}},
      {"hidden: no size", {10, 20, 0, 0}, {0, 0, 800, 600}, {}, {}},
      {"a badge in its top-right corner", {0, 0, 100, 100}, {0, 0, 800, 600}, {{80, 6, 14, 10}},
       {{0, 0, 100, 6}, {0, 16, 100, 84}, {0, 6, 80, 10}, {94, 6, 6, 10}}},
      {"a cover outside the box changes nothing", {0, 0, 100, 100}, {0, 0, 800, 600}, {{200, 0, 10, 10}}, {{0, 0, 100, 100}}},
      {"a cover over all of it", {0, 0, 100, 100}, {0, 0, 800, 600}, {{-5, -5, 200, 200}}, {}},
  };
  for (const Case& c : cases) {
    // Only box, clip and above are set; zoom and the other fields stay at their defaults.
    FrameReport f;
    f.box = c.box;
    f.clip = c.clip;
    f.above = c.above;
    EXPECT_EQ(visible_parts(f), c.parts) << c.what;
  }
}

}  // namespace
