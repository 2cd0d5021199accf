/*
 * Tests serving the embedded front end: a request path is percent-decoded and normalized into a
 * key, looked up with a chain of fallbacks ending at /index.html, and brotli-decompressed into a
 * body with a content type chosen from the key. Fixture compresses each text with the same helper
 * the other shell tests use and hands the entries to AssetTable. Each fallback step is expected to
 * write exactly one debug line under "halvo_shell::assets", and nothing above debug level.
 */
#include <gtest/gtest.h>


#include <deque>
#include <string>
#include <vector>

#include "halvo/platform/shell/assets.hpp"
#include "halvo/rt/log.hpp"
#include "brotli_fixture.hpp"

using namespace halvo::platform::shell;

namespace {

using halvo::platform::shell::test_support::brotli_compress;

// A small front end: the shell, a bundle, a font with hyphens, a page and a folder index.
struct Fixture {
  // push_back on a deque never moves earlier elements, so anything in files that refers into an
  // earlier blob stays valid as more are added.
  std::deque<std::vector<std::uint8_t>> blobs;  // stable addresses
  std::vector<EmbeddedFile> files;
  void add(std::string_view key, const std::string& content) {
    blobs.push_back(brotli_compress(content));
    files.push_back({key, blobs.back()});
  }
  // Call only after every add(), since each call builds a table over the entries present at that
  // moment.
  AssetTable table() const { return AssetTable(files); }
};

// Seven entries: a page reached without its .html, a folder with its own index, and a name holding
// a two-byte UTF-8 character for the percent-decoding cases.
Fixture front_end() {
  Fixture f;
  f.add("/index.html", "<!doctype html><title>shell</title>");
  f.add("/assets/index-DOU0iZ1x.js", "console.log('bundle')");
  f.add("/assets/index-BQOjifci.css", "body{}");
  f.add("/assets/inter-v20-latin-500-Cerq10X2.woff2", "font");
  f.add("/about.html", "about");
  f.add("/docs/index.html", "docs");
  f.add("/caf\xc3\xa9.txt", "unicode name");
  return f;
}

// debug_lines lists, in order, every fallback message the lookup must log; an empty list means the
// first key tried was found.
struct LookupCase {
  std::string path;
  std::string served_key;
  std::vector<std::string> debug_lines;
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, ServesTheFirstEntryFoundAndLogsEachFallback) {
  const auto& c = GetParam();
  Fixture f = front_end();
  AssetTable table = f.table();
  // The capture is made before serve_asset so every record written during the lookup is seen.
  halvo::rt::LogCapture cap;
  auto served = serve_asset(table, c.path);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, c.served_key);
  EXPECT_EQ(cap.texts("halvo_shell::assets"), c.debug_lines);
  for (const auto& r : cap.records()) EXPECT_EQ(r.level, halvo::rt::LogLevel::debug);
}

// Fallback order, traced for "/dashboard": /dashboard, /dashboard.html, /dashboard/index.html,
// then /index.html, one logged line per miss. "/docs/" and "/docs%2F" both lose their trailing
// slash first, so they start at /docs; percent-encoded hyphens are decoded before any lookup.
INSTANTIATE_TEST_SUITE_P(
    Paths, Lookup,
    ::testing::Values(
        LookupCase{"", "/index.html", {}},
        LookupCase{"/", "/index.html", {}},
        LookupCase{"/index.html", "/index.html", {}},
        LookupCase{"/assets/index-DOU0iZ1x.js/", "/assets/index-DOU0iZ1x.js", {}},
        LookupCase{"/assets/inter%2Dv20%2Dlatin%2D500%2DCerq10X2.woff2", "/assets/inter-v20-latin-500-Cerq10X2.woff2", {}},
        LookupCase{"/caf%C3%A9.txt", "/caf\xc3\xa9.txt", {}},
        LookupCase{"/about", "/about.html", {"asset /about not found, falling back to /about.html"}},
        LookupCase{"/docs/", "/docs/index.html",
                   {"asset /docs not found, falling back to /docs.html",
                    "asset /docs.html not found, falling back to /docs/index.html"}},
        LookupCase{"/dashboard", "/index.html",
                   {"asset /dashboard not found, falling back to /dashboard.html",
                    "asset /dashboard.html not found, falling back to /dashboard/index.html",
                    "asset /dashboard/index.html not found, falling back to /index.html"}},
        // Empty components have no place in a key: doubled slashes, and slashes left at the end.
        LookupCase{"/assets/index-DOU0iZ1x.js//", "/assets/index-DOU0iZ1x.js", {}},
        LookupCase{"//assets//index-BQOjifci.css", "/assets/index-BQOjifci.css", {}},
        LookupCase{"/docs%2F", "/docs/index.html",
                   {"asset /docs not found, falling back to /docs.html",
                    "asset /docs.html not found, falling back to /docs/index.html"}},
        LookupCase{"//", "/index.html", {}}));

// A missing path still gets a body, the shell page, because the lookup falls back to /index.html.
TEST(Lookup, ContentIsDecompressedOnEveryRequest) {
  Fixture f = front_end();
  AssetTable table = f.table();
  auto a = serve_asset(table, "/assets/index-DOU0iZ1x.js");
  auto b = serve_asset(table, "/assets/index-DOU0iZ1x.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "console.log('bundle')");
  EXPECT_EQ(b->body, a->body);
  EXPECT_EQ(serve_asset(table, "/nowhere")->body, "<!doctype html><title>shell</title>");
}

TEST(Lookup, KeysAreMadeFromDecodedPaths) {
  struct Case {
    const char* path;
    const char* key;
  };
  // "/x%FFy" decodes to a byte that is not valid UTF-8, so the replacement character takes its
  // place; "/%2F" decodes to "//", leaves no component and becomes the root key.
  for (auto c : {Case{"", "/index.html"}, Case{"/", "/index.html"}, Case{"a/b", "/a/b"}, Case{"/a%2Fb", "/a/b"},
                 // An invalid sequence is replaced, not passed on; a lone '%' stays.
                 Case{"/x%FFy", "/x\xef\xbf\xbdy"}, Case{"/100%", "/100%"}, Case{"/%zz", "/%zz"},
                 // A slash before each component and none after the last, however the path spells it.
                 Case{"/a//b", "/a/b"}, Case{"//a/b//", "/a/b"}, Case{"/a%2F%2Fb%2F", "/a/b"}, Case{"///", "/index.html"},
                 Case{"/%2F", "/index.html"}})
    EXPECT_EQ(asset_key_for_path(c.path), c.key) << c.path;
}

// The first table has no /index.html, so "/b" has nowhere to fall back; the second has one whose
// bytes are not a brotli stream, and that entry is refused rather than served.
TEST(Lookup, WithoutAnIndexOrWithADamagedEntryNothingIsServed) {
  Fixture empty;
  empty.add("/a.js", "x");
  EXPECT_FALSE(serve_asset(empty.table(), "/b"));

  std::vector<std::uint8_t> junk{1, 2, 3, 4};
  AssetTable damaged({{"/index.html", junk}});
  EXPECT_FALSE(serve_asset(damaged, "/"));
}

TEST(ContentTypes, FollowTheServedKey) {
  struct Case {
    const char* key;
    const char* type;
  };
  // The extension match ignores case (LOGO.SVG), a dot in a folder name gives no extension, and
  // the text types carry a UTF-8 charset.
  for (auto c : {Case{"/index.html", "text/html; charset=utf-8"},
                 Case{"/assets/index-DOU0iZ1x.js", "text/javascript; charset=utf-8"},
                 Case{"/assets/index-BQOjifci.css", "text/css; charset=utf-8"},
                 Case{"/assets/halvo-mark-DcoX_tHd.png", "image/png"},
                 Case{"/assets/inter-v20-latin-500-Cerq10X2.woff2", "font/woff2"},
                 Case{"/assets/obs-tutorial-mhrpxqKO.mp4", "video/mp4"},
                 Case{"/assets/LOGO.SVG", "image/svg+xml"},
                 Case{"/assets.d/README", "application/octet-stream"},
                 Case{"/noextension", "application/octet-stream"}})
    EXPECT_EQ(content_type_for_key(c.key), c.type) << c.key;
}

TEST(Brotli, DecodesLargeStreamsAndRefusesTruncatedOnes) {
  std::string big;
  // 200000 letters stepping by 7919 modulo 26 give a long, varied input; cutting the packed stream
  // in half and passing nothing must both fail.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  auto packed = brotli_compress(big);
  EXPECT_EQ(brotli_decompress(packed), big);
  packed.resize(packed.size() / 2);
  EXPECT_FALSE(brotli_decompress(packed));
  EXPECT_FALSE(brotli_decompress({}));
}

}  // namespace
