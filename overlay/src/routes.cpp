// The routes of the overlay server, without any transport.
#include <algorithm>
#include <exception>

#include "halvo/overlay/pages.hpp"
#include "halvo/overlay/server.hpp"
#include "halvo/rt/names.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::overlay {

namespace {

constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
constexpr std::string_view TEXT_HTML = "text/html; charset=utf-8";

HttpAnswer plain(unsigned status, std::string body) { return HttpAnswer{status, std::string(TEXT_PLAIN), std::move(body), {}}; }
HttpAnswer page(std::string body) { return HttpAnswer{200, std::string(TEXT_HTML), std::move(body), {}}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a malformed escape stays as it is. `plus_is_space` for form pairs.
std::string percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string prefs_choice(const OverlayServerState& state, std::string OverlayPrefs::*member) {
  // Only the name is copied; nothing is marked seen.
  return state.catalog.borrow().prefs.*member;
}

bool host_allowed(const std::vector<std::string_view>& hosts, std::uint16_t port) {
  if (hosts.size() != 1) return false;
  const std::string p = ":" + std::to_string(port);
  return hosts[0] == "127.0.0.1" + p || hosts[0] == "localhost" + p || hosts[0] == "[::1]" + p;
}

bool origin_allowed(const std::vector<std::string_view>& origins, std::uint16_t port) {
  if (origins.empty()) return true;  // streaming software and tools send none
  if (origins.size() != 1) return false;
  const std::string p = ":" + std::to_string(port);
  return origins[0] == "http://127.0.0.1" + p || origins[0] == "http://localhost" + p;
}

}  // namespace

rt::Result<WidgetQuery> parse_widget_query(std::string_view query) {
  const std::string prefix = "Failed to deserialize query string: ";
  std::optional<std::string> overlay;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = percent_decode(pair.substr(0, eq), true);
    if (key != "overlay") continue;
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    if (overlay) return rt::Result<WidgetQuery>::failure(prefix + "duplicate field `overlay`");
    if (!rt::is_valid_utf8(value)) return rt::Result<WidgetQuery>::failure(prefix + "invalid UTF-8 in field `overlay`");
    overlay = std::move(value);
  }
  if (!overlay) return rt::Result<WidgetQuery>::failure(prefix + "missing field `overlay`");
  return WidgetQuery{std::move(*overlay)};
}

HttpAnswer overlay_page_handler(const OverlayServerState& state) {
  return page(render_overlay_page(prefs_choice(state, &OverlayPrefs::active_obs)));
}

HttpAnswer desktop_page_handler(const OverlayServerState& state) {
  return page(render_overlay_page(prefs_choice(state, &OverlayPrefs::active_desktop)));
}

HttpAnswer widget_handler(const OverlayServerState&, const WidgetQuery& query) {
  return page(render_overlay_page(query.overlay));
}

rt::Task<HttpAnswer> overlay_asset_handler(const OverlayServerState& state, std::string name, std::string rest) {
  const auto invalid = [] { return plain(400, "invalid path"); };
  if (name.find("..") != std::string::npos || name.find_first_of("/\\:") != std::string::npos) co_return invalid();
  // The inner path follows the rule for paths inside a folder (no leading separator, no ".."
  // part, no control character, NUL above all), and holds no colon either.
  if (!rt::relative_path_inside(rest) || rest.find(':') != std::string::npos) co_return invalid();
  // Joined as given, so a trailing separator still names a folder, which is never served. A
  // backslash separates like a slash: it never reaches the file system inside a name.
  std::string inner = std::move(rest);
  std::replace(inner.begin(), inner.end(), '\\', '/');
  // Named locals only around co_await: g++ 12 mishandles temporaries that live across one.
  const std::vector<std::filesystem::path> folders = overlay_candidate_dirs(name);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::filesystem::path full = folders[i] / inner;
    if (!rt::is_inside(folders[i], full)) continue;
    // Only regular files are served: a pipe or a device would hold the reading thread (or fill
    // the memory) for as long as it gives bytes.
    const auto identity = AssetCache::identify(full);
    if (!identity) continue;
    AssetCache::Bytes bytes = state.assets->find(full.native(), *identity);
    if (!bytes) {
      auto read = [full] { return AssetCache::read(full); };
      std::optional<AssetCache::Read> got;
      std::exception_ptr failed;
      try {
        got = co_await rt::spawn_blocking(std::move(read));
      } catch (...) {
        failed = std::current_exception();  // "background task failed": the next folder
      }
      if (failed || !got) continue;
      state.assets->keep(full.native(), *got);
      bytes = std::move(got->bytes);
    }
    co_return HttpAnswer{200, std::string(content_type_for(full)), {}, {}, std::move(bytes)};
  }
  co_return plain(404, "overlay asset not found");
}

rt::Task<RouteResult> route_overlay_request(const OverlayServerState& state, const HttpRequestView& request,
                                            std::uint16_t port) {
  // Loopback binding does not stop DNS rebinding: only our own host names are served.
  if (!host_allowed(request.hosts, port)) co_return RouteResult{false, plain(403, "Forbidden: unexpected Host header")};

  const std::string_view target = request.target;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  enum class Route { none, obs, widget, desktop, asset, ws };
  Route route = Route::none;
  std::string_view raw_name, raw_rest;
  constexpr std::string_view assets = "/overlays/";
  if (path == "/" || path == "/overlay.html") {
    route = Route::obs;
  } else if (path == "/widget") {
    route = Route::widget;
  } else if (path == "/desktop") {
    route = Route::desktop;
  } else if (path == "/ws") {
    route = Route::ws;
  } else if (path.substr(0, assets.size()) == assets) {
    const std::string_view tail = path.substr(assets.size());
    const auto slash = tail.find('/');
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < tail.size()) {
      route = Route::asset;
      raw_name = tail.substr(0, slash);
      raw_rest = tail.substr(slash + 1);
    }
  }
  if (route == Route::none) co_return RouteResult{false, HttpAnswer{404, {}, {}, {}}};
  if (request.method != "GET" && request.method != "HEAD")
    co_return RouteResult{false, HttpAnswer{405, {}, {}, {{"Allow", "GET, HEAD"}}}};

  switch (route) {
    case Route::obs:
      co_return RouteResult{false, overlay_page_handler(state)};
    case Route::desktop:
      co_return RouteResult{false, desktop_page_handler(state)};
    case Route::widget: {
      auto parsed = parse_widget_query(query);
      if (!parsed) co_return RouteResult{false, plain(400, parsed.error())};
      co_return RouteResult{false, widget_handler(state, parsed.value())};
    }
    case Route::asset: {
      std::string name = percent_decode(raw_name, false);
      std::string rest = percent_decode(raw_rest, false);
      if (!rt::is_valid_utf8(name) || !rt::is_valid_utf8(rest))
        co_return RouteResult{false, plain(400, "Invalid URL: path parameters are not valid UTF-8")};
      // A named result: g++ 12 mishandles co_await inside a braced initialiser.
      HttpAnswer answer = co_await overlay_asset_handler(state, std::move(name), std::move(rest));
      co_return RouteResult{false, std::move(answer)};
    }
    case Route::ws:
      // Any web site open in the user's browser could otherwise read the live feed.
      if (!origin_allowed(request.origins, port)) co_return RouteResult{false, plain(403, "Forbidden: unexpected Origin")};
      if (request.method != "GET" || !request.websocket_upgrade)
        co_return RouteResult{false, plain(400, "Expected a WebSocket upgrade request")};
      co_return RouteResult{true, {}};
    case Route::none:
      break;
  }
  co_return RouteResult{false, HttpAnswer{404, {}, {}, {}}};
}

}  // namespace halvo::overlay
