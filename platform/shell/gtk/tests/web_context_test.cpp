// The web context keeps what pages store in the folders of the application context, and only
// there: a page of the app scheme writes local storage, which appears under the given data folder
// while the engine's default folders stay empty; a second start with the same folders reads it back.
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <deque>
#include <string>
#include <vector>

#include "halvo/platform/shell/app.hpp"
#include "halvo/rt/utf8.hpp"
#include "services_harness.hpp"
#include "../../tests/brotli_fixture.hpp"

// What lives until the process ends: GTK's font caches (as in every GTK test) and what the web
// engine's JavaScript allocator set up for the views.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace halvo::platform::shell {
namespace {

using halvo::platform::shell::test_support::brotli_compress;

namespace fs = std::filesystem;

// Stores the entry on the first start; the title says what the page found.
const char* PAGE =
    "<!doctype html><title>loading</title><script>"
    "const found = localStorage.getItem('probe');"
    "if (found === null) localStorage.setItem('probe', 'kept');"
    "document.title = found === null ? 'stored' : 'found:' + found;"
    "</script>";

// Regular files below `dir` (relative paths), sorted.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) out.push_back(fs::relative(it->path(), dir, ec).string());
  std::sort(out.begin(), out.end());
  return out;
}

bool has_local_storage(const fs::path& dir) {
  for (const std::string& f : files_below(dir)) {
    if (rt::ascii_lower(f).find("localstorage") != std::string::npos) return true;
  }
  return false;
}

struct StartResult {
  std::string title;
  std::string base_data_dir;
  std::string base_cache_dir;
  int status = -1;
};

// One start of the application with `storage`: shows the page, waits until its title is set and
// `done` holds (polled on the main loop), then quits.
StartResult start_once(const AssetTable& assets, const WebStorage& storage, const std::function<bool()>& done) {
  rt::Runtime runtime(rt::Runtime::manual());
  AppContext ctx;
  ctx.identity = {"Probe", "0.1.0", "org.example.WebContextTest"};
  WindowOptions main;
  main.label = "main";
  main.url = "halvo://localhost/index.html";
  main.inner_size = {320, 240};
  ctx.windows.push_back(main);
  ctx.main_window = "main";
  ctx.assets = &assets;
  ctx.web_storage = storage;

  StartResult result;
  struct Poll {
    App* app;
    StartResult* result;
    const std::function<bool()>* done;
    int ticks = 0;
  };
  App app(ctx, runtime);
  Poll poll{&app, &result, &done};
  app.on_setup([&poll](App& a) -> Status {
    if (auto s = a.window("main")->show(); !s.ok()) return s;
    // A 30 s limit in 50 ms ticks: a start that never gets there fails instead of hanging.
    g_timeout_add(50, [](gpointer p) -> gboolean {
      auto* poll = static_cast<Poll*>(p);
      WebKitWebView* view = poll->app->web_view("main");
      const char* title = view ? webkit_web_view_get_title(view) : nullptr;
      const std::string t = title ? title : "";
      const bool loaded = t == "stored" || t.rfind("found:", 0) == 0;
      if (loaded && (*poll->done)()) {
        WebKitWebsiteDataManager* m = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
        const char* d = webkit_website_data_manager_get_base_data_directory(m);
        const char* c = webkit_website_data_manager_get_base_cache_directory(m);
        *poll->result = StartResult{t, d ? d : "", c ? c : "", -1};
        poll->app->exit(0);
        return G_SOURCE_REMOVE;
      }
      if (++poll->ticks > 600) {
        poll->result->title = t;
        poll->app->exit(2);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }, &poll);
    return Status{};
  });
  result.status = app.run();
  return result;
}

TEST(WebContext, PagesStoreUnderTheContextsFoldersAndFindItAgainAtTheNextStart) {
  svc_test::DesktopSession session(/*with_display=*/true);
  svc_test::TempDir root;
  // Where the engine would keep things by default: nothing may land here.
  svc_test::web_engine_home(root.path(), "default-data", "default-cache");

  std::deque<std::vector<std::uint8_t>> blobs{brotli_compress(PAGE)};
  const AssetTable assets({EmbeddedFile{"/index.html", blobs.back()}});
  const WebStorage storage{(root.path() / "app" / "webview").string(), (root.path() / "cache" / "webview").string()};

  const fs::path data = storage.data_dir;
  const StartResult first = start_once(assets, storage, [&] { return has_local_storage(data); });
  EXPECT_EQ(first.status, 0) << "title: " << first.title;
  EXPECT_EQ(first.title, "stored");
  EXPECT_EQ(first.base_data_dir, storage.data_dir);
  EXPECT_EQ(first.base_cache_dir, storage.cache_dir);
  EXPECT_TRUE(has_local_storage(data)) << ::testing::PrintToString(files_below(data));

  const StartResult second = start_once(assets, storage, [] { return true; });
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.title, "found:kept");

  for (const char* dir : {"home", "default-data", "default-cache"}) {
    SCOPED_TRACE(dir);
    EXPECT_FALSE(has_local_storage(root.path() / dir)) << ::testing::PrintToString(files_below(root.path() / dir));
  }
  // GDK's display goes before the X server, whose loss would end the process.
  if (GdkDisplay* d = gdk_display_get_default()) gdk_display_close(d);
}

}  // namespace
}  // namespace halvo::platform::shell
