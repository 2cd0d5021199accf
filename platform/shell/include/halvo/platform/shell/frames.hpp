#pragma once
// Frames apart: the app's pages mark where a foreign page (a skin preview) is shown, and the
// shell shows it there in a web view of its own, so its script runs in a process apart from the
// page's. The page's script reports every marked element as one text; this reads it and works
// out what each view shows. No GTK here: the backend only applies the result.
#include <string>
#include <string_view>
#include <vector>

#include "halvo/platform/shell/permissions.hpp"
#include "halvo/platform/shell/result.hpp"

namespace halvo::platform::shell {

// A rectangle in the page's CSS pixels (the window's logical pixels at zoom 1).
struct FrameRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const FrameRect&) const = default;
};

FrameRect intersect(const FrameRect& a, const FrameRect& b);
// What is left of `a` once `b` is taken out, as at most four rectangles.
std::vector<FrameRect> subtract(const FrameRect& a, const FrameRect& b);

struct FrameReport {
  std::string id;   // the page's name for the element, stable while it lives
  std::string url;  // the page shown in it
  FrameRect box;    // where the element is
  FrameRect clip;   // the part of the page through which the element can be seen
  double zoom = 1;  // box width over the width the foreign page is laid out at
  std::vector<FrameRect> above;  // the page's own elements drawn over it (badges, buttons)
  bool operator==(const FrameReport&) const = default;
};

inline constexpr std::size_t MAX_FRAMES = 64;

// Reads the page's report: {"frames": [{"id", "url", "box": [x, y, w, h], "clip": [...],
// "layout": width, "above": [[x, y, w, h], ...]}]}. Every address must match one of `origins`;
// anything out of shape refuses the whole report with a text that says what.
Result<std::vector<FrameReport>> read_frame_report(std::string_view text, const std::vector<UrlPattern>& origins);

// The parts of the box the view may draw, relative to the box: inside the clip and not under
// the page's own elements. Empty when nothing of it can be seen.
std::vector<FrameRect> visible_parts(const FrameReport& frame);

}  // namespace halvo::platform::shell
