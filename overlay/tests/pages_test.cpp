/*
 * Checks the overlay page helpers without a server. The embedded built-in page, heart SVG and
 * reload script are checked as exact byte strings. Further tests cover the order of candidate skin
 * folders, how render_overlay_page picks a skin file and where it inserts the base element, heart
 * and reload script, how overlay_base_element escapes names, and the extension table behind
 * content_type_for. Tests that touch files run inside a TempEnv, so both overlay folders are
 * private to them.
 */
#include <gtest/gtest.h>

#include "halvo/overlay/manager.hpp"
#include "halvo/overlay/pages.hpp"
#include "halvo/rt/utf8.hpp"
#include "overlay_test_env.hpp"

using namespace halvo;
using namespace halvo::overlay;
using overlay::testing::TempEnv;

namespace {

// Counts non-overlapping matches, because the search resumes after each one: "aaaa" holds "aa"
// twice.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The reload script is expected immediately before a closing body tag.
std::string script_then_body() { return std::string(RELOAD_SCRIPT) + "</body>"; }

}  // namespace

TEST(BuiltinPage, ByteInvariants) {
  const std::string_view page = BUILTIN_OVERLAY_PAGE;
  EXPECT_EQ(page, TempEnv::read(std::string(HALVO_SOURCE_DIR) + "/overlay/web/overlay.html"))
      << "embedded byte for byte";
  EXPECT_TRUE(rt::is_valid_utf8(page));
  ASSERT_GT(page.size(), 2u);
  EXPECT_EQ(page.substr(page.size() - 2), "\r\n");
  // Every LF must follow a CR and every CR must precede an LF, so the page has CRLF line ends
  // only.
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '\n') {
      ASSERT_TRUE(i > 0 && page[i - 1] == '\r') << "bare LF at " << i;
    }
    if (page[i] == '\r') {
      ASSERT_TRUE(i + 1 < page.size() && page[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  // One head, one body end and one placeholder, so each insertion point is unambiguous. The page
  // has no base element of its own, because rendering adds one.
  EXPECT_EQ(count(page, "<head>"), 1u);
  EXPECT_EQ(count(page, "</body>"), 1u);
  EXPECT_EQ(count(page, HEART_PLACEHOLDER), 1u);
  EXPECT_EQ(count(page, "<base"), 0u);
  EXPECT_EQ(count(page, "<BASE"), 0u);
  // The placeholder is the content of the element with id "heart".
  const auto heart = page.find("id=\"heart\"");
  ASSERT_NE(heart, std::string_view::npos);
  const auto open_end = page.find('>', heart);
  // The 7 extra bytes are "</span>", so the placeholder must be followed at once by that closing
  // tag.
  EXPECT_EQ(page.substr(open_end + 1, HEART_PLACEHOLDER.size() + 7), std::string(HEART_PLACEHOLDER) + "</span>");
  // Its own socket and the reload message.
  EXPECT_NE(page.find("'ws://' + location.host + '/ws'"), std::string_view::npos);
  EXPECT_NE(page.find("=== 'reload'"), std::string_view::npos);
  EXPECT_NE(page.find("setTimeout(connect, 1000)"), std::string_view::npos);
}

TEST(HeartSvg, ThreeCrLfLines) {
  const std::string_view svg = HEART_SVG;
  // Three CRLFs, one each after the svg line, the path line and the closing tag, the last one
  // ending the string.
  EXPECT_EQ(count(svg, "\r\n"), 3u);
  EXPECT_EQ(svg.substr(svg.size() - 2), "\r\n");
  const auto first = svg.substr(0, svg.find("\r\n"));
  EXPECT_EQ(first.rfind("<svg ", 0), 0u);
  EXPECT_NE(first.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string_view::npos);
  EXPECT_NE(first.find("viewBox=\"0 0 24 24\""), std::string_view::npos);
  EXPECT_NE(first.find("aria-hidden=\"true\""), std::string_view::npos);
  // The svg element has a viewBox but no width or height.
  EXPECT_EQ(first.find("width"), std::string_view::npos);
  EXPECT_EQ(first.find("height"), std::string_view::npos);
  EXPECT_NE(svg.find("\r\n  <path "), std::string_view::npos);
  EXPECT_NE(svg.find("fill=\"currentColor\"/>\r\n</svg>\r\n"), std::string_view::npos);
}

TEST(ReloadScript, OneSelfContainedScriptElement) {
  const std::string_view s = RELOAD_SCRIPT;
  // Unlike the built-in page, the script has bare LF line ends. It ends with the 10 bytes
  // "</script>\n".
  EXPECT_EQ(s.rfind("<script>\n", 0), 0u);
  EXPECT_EQ(s.substr(s.size() - 10), "</script>\n");
  EXPECT_EQ(s.find('\r'), std::string_view::npos);
  EXPECT_NE(s.find("(function () {"), std::string_view::npos);
  EXPECT_NE(s.find("\"ws://\" + location.host + \"/ws\""), std::string_view::npos);
  EXPECT_NE(s.find("e.data === \"reload\""), std::string_view::npos);
  EXPECT_NE(s.find("setTimeout(connect, 1000)"), std::string_view::npos);
  EXPECT_EQ(s.find("onerror"), std::string_view::npos);
}

TEST(CandidateDirs, AppDataFirstThenWorkingDirectory) {
  TempEnv env;
  // The app-data candidate comes first, then the relative overlays folder under the working
  // directory; listing them must not create either.
  EXPECT_EQ(overlay_candidate_dirs("neon"),
            (std::vector<fs::path>{env.overlays() / "neon", fs::path("overlays") / "neon"}));
  EXPECT_FALSE(fs::exists(env.overlays())) << "nothing is created";
  // Empty and dot names, slash or backslash separators, a drive-like colon and an embedded NUL
  // give no candidates. The NUL case is built with an explicit length so it keeps all three bytes.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:", std::string("a\0b", 3)})
    EXPECT_TRUE(overlay_candidate_dirs(bad).empty()) << bad;
  // Without XDG_DATA_HOME and HOME, only the working-directory candidate is left.
  env.without_app_data();
  EXPECT_EQ(overlay_candidate_dirs("neon"), (std::vector<fs::path>{fs::path("overlays") / "neon"}));
}

TEST(RenderPage, BuiltinPageForANameWithoutFolder) {
  TempEnv env;
  // No neon folder exists, so the built-in page is rendered: placeholder replaced by the SVG, base
  // right after <head>, script before </body>.
  const std::string page = render_overlay_page("neon");
  EXPECT_EQ(count(page, HEART_PLACEHOLDER), 0u);
  EXPECT_EQ(count(page, HEART_SVG), 1u);
  EXPECT_EQ(page.find("<head>"), BUILTIN_OVERLAY_PAGE.find("<head>"));
  EXPECT_EQ(page.find("<head><base href=\"/overlays/neon/\">"), page.find("<head>"));
  EXPECT_EQ(count(page, script_then_body()), 1u);
  // The size is the built-in page minus the placeholder plus the SVG, the base element and the
  // script, so nothing else is added or removed.
  EXPECT_EQ(page.size(), BUILTIN_OVERLAY_PAGE.size() - HEART_PLACEHOLDER.size() + HEART_SVG.size() +
                             std::string_view("<base href=\"/overlays/neon/\">").size() + RELOAD_SCRIPT.size());
}

TEST(RenderPage, FirstReadableCandidateWins) {
  TempEnv env;
  TempEnv::write(env.overlays() / "neon" / "overlay.html", "<html><head></head><body>APPDATA</body></html>");
  TempEnv::write(env.cwd_overlays() / "neon" / "overlay.html", "<html><head></head><body>CWD</body></html>");
  // The app-data copy wins while it is readable.
  EXPECT_NE(render_overlay_page("neon").find("APPDATA"), std::string::npos);
  // Not valid UTF-8: the next folder's copy is used.
  TempEnv::write(env.overlays() / "neon" / "overlay.html", "<html><body>\xff\xfe</body></html>");
  EXPECT_NE(render_overlay_page("neon").find("CWD"), std::string::npos);
  // Neither readable: the built-in page.
  fs::remove(env.cwd_overlays() / "neon" / "overlay.html");
  fs::create_directories(env.cwd_overlays() / "neon" / "overlay.html");  // a folder, not a file
  EXPECT_NE(render_overlay_page("neon").find("id=\"heart\""), std::string::npos);
  // An edited skin shows its changes at the next render (nothing cached).
  TempEnv::write(env.overlays() / "neon" / "overlay.html", "<head></head>EDITED");
  EXPECT_NE(render_overlay_page("neon").find("EDITED"), std::string::npos);
}

TEST(RenderPage, InsertionRules) {
  TempEnv env;
  const std::string base = "<base href=\"/overlays/neon/\">";
  const std::string script(RELOAD_SCRIPT);
  const std::string heart(HEART_SVG);
  struct Case {
    std::string page;
    std::string expected;
  };
  // With a lower-case <head>, the base goes right after the first one; otherwise it goes before
  // the whole page. The script goes before every lower-case </body>, or at the end if there is
  // none. Every complete placeholder becomes the SVG, and an incomplete one is left as it is.
  const Case cases[] = {
      {"<!DOCTYPE html><html><body>x</body></html>", base + "<!DOCTYPE html><html><body>x" + script + "</body></html>"},
      {"<html><head lang=\"en\"></head><body></body>", base + "<html><head lang=\"en\"></head><body>" + script + "</body>"},
      {"<HEAD></HEAD><head></head>", "<HEAD></HEAD><head>" + base + "</head>" + script},
      {"<head><head></body></body>", "<head>" + base + "<head>" + script + "</body>" + script + "</body>"},
      {"<head></head><BODY>a</BODY>", "<head>" + base + "</head><BODY>a</BODY>" + script},
      {"<head></head>{{HALVO_HEART}}{{HALVO_HEART}}{{HALVO_HEART}}", "<head>" + base + "</head>" + heart + heart + heart + script},
      {"{{HALVO_HEART}", base + "{{HALVO_HEART}" + script},
      {"", base + script},
  };
  for (const auto& c : cases) {
    TempEnv::write(env.overlays() / "neon" / "overlay.html", c.page);
    EXPECT_EQ(render_overlay_page("neon"), c.expected) << c.page;
  }
}

TEST(RenderPage, InvalidNamesGetTheBuiltinPageWithTheirBase) {
  TempEnv env;
  TempEnv::write(env.root() / "data" / "halvo" / "overlay.html", "<head></head>ESCAPED");
  // Names without candidate folders still render the built-in page, with a base element built from
  // the raw name. The planted file sits at app_data(), where ".." from the overlays folder would
  // lead, and must never be picked up.
  for (const std::string name : {"", ".", "..", "../overlays", "a\\b", "c:"}) {
    const std::string page = render_overlay_page(name);
    EXPECT_EQ(page.find("ESCAPED"), std::string::npos) << name;
    EXPECT_NE(page.find("id=\"heart\""), std::string::npos) << name;
    EXPECT_NE(page.find("<head>" + overlay_base_element(name)), std::string::npos) << name;
  }
}

TEST(BaseElement, EscapesForPathAndAttribute) {
  struct Case {
    std::string name;
    std::string href;
  };
  // Unreserved characters and non-ASCII bytes pass through. Space, %, quotes, angle brackets,
  // slash, backslash, &, ? and # become percent escapes, so the name can neither leave the href
  // attribute nor add path segments. An empty name still gives a double slash.
  const Case cases[] = {
      {"neon", "/overlays/neon/"},
      {"my-skin_2.0~", "/overlays/my-skin_2.0~/"},
      {"ünï", "/overlays/ünï/"},
      {"My Skin", "/overlays/My%20Skin/"},
      {"50%", "/overlays/50%25/"},
      {"x\"><script>alert(1)</script>", "/overlays/x%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E/"},
      {"a'b&c", "/overlays/a%27b%26c/"},
      {"q?a#b", "/overlays/q%3Fa%23b/"},
      {"..\\other", "/overlays/..%5Cother/"},
      {"", "/overlays//"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_base_element(c.name), "<base href=\"" + c.href + "\">") << c.name;
}

TEST(ContentType, ByExtensionCaseSensitive) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Only an exact lower-case extension after the last dot of the final segment counts. A name that
  // is only an extension, such as ".png", gets the fallback, while "..png" counts as a png. An
  // unknown last extension, such as gz, also gets the fallback.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},   {"a.htm", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},     {"app.js", "text/javascript; charset=utf-8"},
      {"app.mjs", "text/javascript; charset=utf-8"}, {"data.json", "application/json"},
      {"img/logo.png", "image/png"},                {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},                     {"a.gif", "image/gif"},
      {"a.svg", "image/svg+xml"},                   {"a.webp", "image/webp"},
      {"f.ttf", "font/ttf"},                        {"f.otf", "font/otf"},
      {"f.woff", "font/woff"},                      {"font.woff2", "font/woff2"},
      {"logo.PNG", "application/octet-stream"},     {"style.CSS", "application/octet-stream"},
      {"README", "application/octet-stream"},       {".png", "application/octet-stream"},
      {"img/.png", "application/octet-stream"},     {"archive.tar.gz", "application/octet-stream"},
      {"dir.css/file", "application/octet-stream"}, {"x.\xff", "application/octet-stream"},
      {"..png", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}
