#include "halvo/platform/shell/permissions.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "halvo/platform/shell/operations.hpp"

namespace halvo::platform::shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct UrlParts {
  std::string scheme, host, port, rest;  // rest: encoded path plus "?query" when present
  bool has_userinfo = false;
};

std::optional<UrlParts> split_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  const boost::urls::url_view& u = *r;
  UrlParts p;
  p.scheme = lower(u.scheme());
  p.host = lower(u.encoded_host());
  p.port = std::string(u.port());
  p.has_userinfo = u.has_userinfo();
  p.rest = std::string(u.encoded_path());
  if (p.rest.empty()) p.rest = "/";
  if (u.has_query()) p.rest += "?" + std::string(u.encoded_query());
  return p;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point per '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_local_page(std::string_view url) {
  auto p = split_url(url);
  return p && p->scheme == app_scheme && p->host == "localhost" && p->port.empty() && !p->has_userinfo;
}

UrlPattern::UrlPattern(std::string_view pattern) : text_(pattern) {
  auto p = split_url(pattern);
  if (!p || p->host.empty() || p->has_userinfo)
    throw std::invalid_argument("not an absolute URL pattern: " + std::string(pattern));
  scheme_ = p->scheme;
  host_ = p->host;
  port_ = p->port;
  path_glob_ = p->rest;
}

bool UrlPattern::matches(std::string_view url) const {
  auto p = split_url(url);
  if (!p || p->has_userinfo) return false;
  return p->scheme == scheme_ && p->host == host_ && p->port == port_ && glob_match(path_glob_, p->rest);
}

std::string not_allowed_text(std::string_view operation) {
  return fmt::format("Command {} not allowed by ACL", operation);
}
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::optional<std::string> GrantTable::check(std::string_view operation, const Caller& caller) const {
  const bool local = is_local_page(caller.url);
  for (const Grant& g : grants_) {
    if (g.operation != operation) continue;
    bool window_ok = std::any_of(g.windows.begin(), g.windows.end(),
                                 [&](const std::string& w) { return glob_match(w, caller.window); });
    if (!window_ok) continue;
    if (local ? g.local : (g.remote && g.remote->matches(caller.url))) return std::nullopt;
  }
  return not_allowed_text(operation);
}

std::optional<std::string> check_command(std::string_view command, const Caller& caller) {
  if (is_local_page(caller.url)) return std::nullopt;
  return not_allowed_text(command);
}

namespace {

// The operations of the main grant, by area.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& main_grant_operations() {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = {
      {"app", {"name", "version", "identifier", "framework_version", "bundle_type", "register_listener",
               "remove_listener"}},
      {"autostart", {"enable", "disable", "is_enabled"}},
      {"dialog", {"ask", "confirm", "message", "open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "default", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator",
                "set_icon", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu", "set_as_windows_menu"}},
      {"opener", {"reveal_item_in_dir"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                "is_absolute"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
      {"window", {"get_all_windows", "available_monitors", "current_monitor", "primary_monitor",
                  "monitor_from_point", "cursor_position", "scale_factor", "inner_position", "outer_position",
                  "inner_size", "outer_size", "title", "theme", "is_fullscreen", "is_minimized", "is_maximized",
                  "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                  "is_visible", "is_enabled", "is_always_on_top", "show", "hide", "close", "minimize", "maximize",
                  "unmaximize", "toggle_maximize", "drag_region_toggle_maximize", "set_focus", "start_dragging"}},
  };
  return table;
}

}  // namespace

GrantTable GrantTable::application() {
  std::vector<Grant> grants;
  for (const auto& [area, ops] : main_grant_operations())
    for (std::string_view name : ops)
      grants.push_back(Grant{fmt::format("{}{}.{}", op::prefix, area, name), {"main", "overlay"}, true, std::nullopt});
  // The overlay drag grant: local pages and the overlay server's pages, window "overlay" only.
  grants.push_back(Grant{std::string(op::window_start_dragging), {"overlay"}, true, std::nullopt});
  grants.push_back(Grant{std::string(op::window_start_dragging), {"overlay"}, false, UrlPattern("http://127.0.0.1:9876/*")});
  return GrantTable(std::move(grants));
}

}  // namespace halvo::platform::shell
