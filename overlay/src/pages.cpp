/*
 * Builds the HTML served for an overlay and picks content types for its assets.
 * render_overlay_page takes overlay.html from the first candidate folder that yields valid UTF-8,
 * or else the built-in page. It replaces the heart placeholder, injects a base element so that
 * relative links resolve under /overlays/<name>/, and adds a script that reloads the page on a
 * WebSocket message.
 */
#include "halvo/overlay/pages.hpp"

#include <array>
#include <utility>

#include "halvo/overlay/manager.hpp"
#include "halvo/overlay/storage.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::overlay {

const std::string_view HEART_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" aria-hidden=\"true\">\r\n"
    "  <path d=\"M12 21.35l-1.45-1.32C5.4 15.36 2 12.28 2 8.5 2 5.42 4.42 3 7.5 3c1.74 0 3.41.81 4.5 "
    "2.09C13.09 3.81 14.76 3 16.5 3 19.58 3 22 5.42 22 8.5c0 3.78-3.4 6.86-8.55 11.54L12 21.35z\" "
    "fill=\"currentColor\"/>\r\n"
    "</svg>\r\n";

// Connects to /ws on the page's own host, reloads on the text "reload", and reconnects one second
// after every close.
const std::string_view RELOAD_SCRIPT =
    "<script>\n"
    "(function () {\n"
    "  function connect() {\n"
    "    var ws = new WebSocket(\"ws://\" + location.host + \"/ws\");\n"
    "    ws.onmessage = function (e) {\n"
    "      if (e.data === \"reload\") location.reload();\n"
    "    };\n"
    "    ws.onclose = function () {\n"
    "      setTimeout(connect, 1000);\n"
    "    };\n"
    "  }\n"
    "  connect();\n"
    "})();\n"
    "</script>\n";

// An invalid name yields no folders, so pages fall back to the built-in one. The app-data folder
// comes first, so an installed copy wins over the relative folder.
std::vector<std::filesystem::path> overlay_candidate_dirs(std::string_view name) {
  std::vector<std::filesystem::path> dirs;
  if (!is_valid_overlay_name(name)) return dirs;
  if (auto installed = rt::app_data_path(OVERLAYS_DIR)) dirs.push_back(*installed / std::string(name));
  dirs.push_back(std::filesystem::path(OVERLAYS_DIR.name) / std::string(name));
  return dirs;
}

namespace {

// With no match, from stays 0 and text is left untouched. Example: "a<b>c" with "<b>" finds it at
// 1, appends "a" and the replacement, sets from to 4, then appends "c".
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(text, from, at - from);
    out.append(with);
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Bytes that a URL path segment cannot carry as they are, or that would end the attribute.
bool needs_percent(unsigned char c) {
  // Control bytes, space and DEL are encoded; bytes of 0x80 and above pass through, so UTF-8 names
  // stay raw.
  if (c < 0x21 || c == 0x7f) return true;
  switch (c) {
    case '"': case '#': case '%': case '/': case '<': case '>': case '?': case '[': case '\\':
    case ']': case '^': case '`': case '{': case '|': case '}': case '\'': case '&':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Example: "my overlay" has byte 0x20, giving hex[2] and hex[0], so the result is <base
// href="/overlays/my%20overlay/">.
std::string overlay_base_element(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "<base href=\"/overlays/";
  for (unsigned char c : name) {
    if (needs_percent(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "/\">";
  return out;
}

std::string render_overlay_page(std::string_view name) {
  std::string page;
  bool found = false;
  for (const auto& dir : overlay_candidate_dirs(name)) {
    auto text = rt::read_file(dir / "overlay.html");
    // An unreadable or non-UTF-8 file is skipped and the next folder is tried.
    if (text && rt::is_valid_utf8(*text)) {
      page = std::move(*text);
      found = true;
      break;
    }
  }
  if (!found) page.assign(BUILTIN_OVERLAY_PAGE);

  replace_all(page, HEART_PLACEHOLDER, HEART_SVG);

  const std::string base = overlay_base_element(name);
  // Placed right after the first exact, lowercase "<head>" (6 bytes); otherwise at the very start.
  if (auto head = page.find("<head>"); head != std::string::npos)
    page.insert(head + 6, base);
  else
    page.insert(0, base);

  // Every "</body>" gets the script before it; a page without one gets the script at the end.
  if (page.find("</body>") != std::string::npos) {
    std::string with_script(RELOAD_SCRIPT);
    with_script += "</body>";
    replace_all(page, "</body>", with_script);
  } else {
    page.append(RELOAD_SCRIPT);
  }
  return page;
}

std::string_view content_type_for(const std::filesystem::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> table{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  }};
  constexpr std::string_view fallback = "application/octet-stream";
  // Only the last dot counts: "a.min.js" gives "js". Matching is case-sensitive, so "PNG" gets the
  // fallback.
  const std::string last = path.filename().string();
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return fallback;  // ".png" has no extension
  const std::string_view ext = std::string_view(last).substr(dot + 1);
  for (const auto& [e, type] : table)
    if (e == ext) return type;
  return fallback;
}

}  // namespace halvo::overlay
