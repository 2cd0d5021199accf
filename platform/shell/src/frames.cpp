/*
 * Checks a page's report of its embedded frames and works out which parts of each frame are still
 * visible. read_frame_report parses strict JSON and validates each frame's id, its URL against the
 * allowed origin patterns, its box, clip and layout width, and any covering rectangles; every
 * failure becomes one Error. intersect and subtract work on integer rectangles, and visible_parts
 * uses them to clip the box and cut away the covers.
 */
#include "halvo/platform/shell/frames.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "halvo/rt/json.hpp"

namespace halvo::platform::shell {
namespace {

namespace json = rt::json;

// Pages far larger than any screen are refused rather than rounded into nonsense.
constexpr double MAX_COORDINATE = 1e6;
// The same limit of 8 appears in the text of the `above` error.
constexpr std::size_t MAX_ABOVE = 8;
// The same limit of 64 appears in the text of the `id` error.
constexpr std::size_t MAX_ID = 64;
constexpr std::size_t MAX_URL = 2048;
constexpr double MIN_ZOOM = 0.1, MAX_ZOOM = 10;

// Refuses NaN, infinities and magnitudes over 1e6, then rounds to the nearest integer with halves
// going away from zero: 2.5 gives 3 and -2.5 gives -3.
int edge(double d, std::string_view what) {
  if (!std::isfinite(d) || std::fabs(d) > MAX_COORDINATE) throw json::DecodeError(fmt::format("`{}` is out of range", what));
  return static_cast<int>(std::lround(d));
}

// Width and height come from the rounded edges. With x=0.4 and w=10.2, left is 0 and right is
// lround(10.6)=11, so the width is 11. A neighbour starting at 10.6 also rounds to 11, so no gap
// opens between them.
FrameRect rect_of(const json::Value& v, std::string_view what) {
  if (!v.is_array() || v.size() != 4) throw json::DecodeError(fmt::format("`{}` must be [x, y, width, height]", what));
  // Edges are rounded, not sizes, so neighbours stay neighbours.
  double x = json::as<double>(v[0], what), y = json::as<double>(v[1], what);
  double w = json::as<double>(v[2], what), h = json::as<double>(v[3], what);
  // Negative sizes are refused before rounding; a zero size is accepted and yields an empty
  // rectangle.
  if (w < 0 || h < 0) throw json::DecodeError(fmt::format("`{}` has a negative size", what));
  int left = edge(x, what), top = edge(y, what), right = edge(x + w, what), bottom = edge(y + h, what);
  return FrameRect{left, top, right - left, bottom - top};
}

}  // namespace

// When the rectangles do not overlap, the result is a zero-size rectangle at the would-be corner:
// {0,0,10,10} and {20,0,5,5} give {20,0,0,0}.
FrameRect intersect(const FrameRect& a, const FrameRect& b) {
  int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return FrameRect{left, top, 0, 0};
  return FrameRect{left, top, right - left, bottom - top};
}

// Returns at most four pieces that never overlap: full-width strips above and below the cut, and
// side strips only as tall as the cut. For a={0,0,10,10} and b={2,2,3,3} the pieces are
// {0,0,10,2}, {0,5,10,5}, {0,2,2,3} and {5,2,5,3}.
std::vector<FrameRect> subtract(const FrameRect& a, const FrameRect& b) {
  if (a.empty()) return {};
  FrameRect cut = intersect(a, b);
  if (cut.empty()) return {a};
  std::vector<FrameRect> out;
  auto keep = [&out](FrameRect r) {
    if (!r.empty()) out.push_back(r);
  };
  keep({a.x, a.y, a.width, cut.y - a.y});                                               // above the cut
  keep({a.x, cut.y + cut.height, a.width, a.y + a.height - (cut.y + cut.height)});     // below it
  keep({a.x, cut.y, cut.x - a.x, cut.height});                                          // left of it
  keep({cut.x + cut.width, cut.y, a.x + a.width - (cut.x + cut.width), cut.height});   // right of it
  return out;
}

// Returns either every frame or one Error; a single bad frame rejects the whole report.
Result<std::vector<FrameReport>> read_frame_report(std::string_view text, const std::vector<UrlPattern>& origins) {
  std::vector<FrameReport> out;
  try {
    auto msg = json::parse_strict(text);
    auto frames = msg.find("frames");
    // The message must be an object whose `frames` member is a list.
    if (!msg.is_object() || frames == msg.end() || !frames->is_array()) throw json::DecodeError("`frames` must be a list");
    if (frames->size() > MAX_FRAMES) throw json::DecodeError(fmt::format("more than {} frames", MAX_FRAMES));
    std::set<std::string> ids;
    for (const auto& f : *frames) {
      if (!f.is_object()) throw json::DecodeError("a frame must be an object");
      FrameReport r;
      r.id = json::as<std::string>(f.at("id"), "id");
      if (r.id.empty() || r.id.size() > MAX_ID) throw json::DecodeError("`id` must be 1 to 64 characters");
      // The set catches duplicate ids within one report.
      if (!ids.insert(r.id).second) throw json::DecodeError(fmt::format("the id `{}` is given twice", r.id));
      r.url = json::as<std::string>(f.at("url"), "url");
      // The length is checked first, and the URL must then match at least one pattern. An empty
      // origins list refuses every frame.
      bool allowed = r.url.size() <= MAX_URL &&
                     std::any_of(origins.begin(), origins.end(), [&](const UrlPattern& p) { return p.matches(r.url); });
      if (!allowed) throw json::DecodeError(fmt::format("`{}` may not be shown in a frame", r.url));
      r.box = rect_of(f.at("box"), "box");
      r.clip = rect_of(f.at("clip"), "clip");
      double layout = json::as<double>(f.at("layout"), "layout");
      if (!std::isfinite(layout) || layout <= 0) throw json::DecodeError("`layout` must be a positive width");
      // The box as measured, not as rounded: the zoom of a 150 px page in a 160 px box.
      r.zoom = std::clamp(json::as<double>(f.at("box")[2], "box") / layout, MIN_ZOOM, MAX_ZOOM);
      // `above` is optional; when it is absent the frame has no covering rectangles.
      if (auto a = f.find("above"); a != f.end()) {
        if (!a->is_array() || a->size() > MAX_ABOVE) throw json::DecodeError("`above` must be a list of at most 8 rectangles");
        for (const auto& x : *a) r.above.push_back(rect_of(x, "above"));
      }
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    return Error{fmt::format("unreadable frame report: {}", e.what())};
  }
  return out;
}

// An empty box, or a box lying wholly outside the clip, has no visible parts.
std::vector<FrameRect> visible_parts(const FrameReport& frame) {
  if (frame.box.empty()) return {};
  std::vector<FrameRect> parts{intersect(frame.box, frame.clip)};
  if (parts[0].empty()) return {};
  // Each cover is cut out of every current piece. One cover can split a piece into up to four, so
  // the number of pieces can grow with each cover.
  for (const FrameRect& cover : frame.above) {
    std::vector<FrameRect> next;
    for (const FrameRect& p : parts)
      for (const FrameRect& q : subtract(p, cover)) next.push_back(q);
    parts = std::move(next);
  }
  // Results are made relative to the box's top-left: with the box at {100,50}, a part at {120,60}
  // becomes {20,10}.
  for (FrameRect& p : parts) {
    p.x -= frame.box.x;
    p.y -= frame.box.y;
  }
  return parts;
}

}  // namespace halvo::platform::shell
