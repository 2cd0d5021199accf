#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "context/app_context.hpp"
#include "context/icon.hpp"

using namespace halvo::platform::shell;
using halvo::desktop::build_app_context;
using halvo::desktop::render_app_icon;
using halvo::desktop::web_storage_folders;

namespace {

TEST(Context, DescribesTheApplicationAndItsOneWindow) {
  AssetTable assets;
  AppContext ctx = build_app_context(assets);
  EXPECT_EQ(ctx.identity.product_name, "Halvo");
  EXPECT_EQ(ctx.identity.version, "0.1.1");
  EXPECT_EQ(ctx.identity.identifier, "com.halvolab");
  EXPECT_EQ(ctx.identity.identifier.size(), 12u);
  EXPECT_EQ(ctx.assets, &assets);

  EXPECT_EQ(ctx.main_window, "main");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowOptions& main = ctx.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "halvo://localhost/index.html");
  EXPECT_EQ(main.title, "Halvo");
  EXPECT_EQ(main.inner_size, (LogicalSize{1280, 720}));
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorated);
  EXPECT_TRUE(main.resizable);
  EXPECT_FALSE(main.transparent);
  EXPECT_FALSE(main.always_on_top);
  EXPECT_FALSE(main.skip_taskbar);
  EXPECT_FALSE(main.position.has_value());

  // The application's own pages may frame the overlay server's pages, under both loopback names.
  std::vector<std::string> frames;
  for (const auto& p : ctx.frame_origins) frames.push_back(p.text());
  EXPECT_EQ(frames, (std::vector<std::string>{"http://127.0.0.1:9876/*", "http://localhost:9876/*"}));

  // No API host in a test build: no endpoint, so nothing is ever asked.
  for (const auto& e : ctx.updater.endpoints) {
    EXPECT_EQ(e.rfind("https://", 0), 0u);
    EXPECT_NE(e.find("/v1/update/{{target}}-{{arch}}/{{current_version}}"), std::string::npos);
  }
}

// Sets or clears environment variables for one scope, then puts them back.
class EnvScope {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvScope() {
    for (auto& [name, old] : saved_)
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Context, WebViewsStoreUnderTheDataFolderAndCacheUnderTheCacheFolder) {
  struct Case {
    const char* what;
    const char* xdg_data;
    const char* xdg_cache;
    const char* home;
    std::string data_dir;
    std::string cache_dir;
  };
  const Case cases[] = {
      {"both XDG folders", "/x/data", "/x/cache", "/home/u", "/x/data/halvo/webview", "/x/cache/halvo/webview"},
      {"the home folder's defaults", nullptr, nullptr, "/home/u", "/home/u/.local/share/halvo/webview",
       "/home/u/.cache/halvo/webview"},
      {"empty XDG values count as unset", "", "", "/home/u", "/home/u/.local/share/halvo/webview",
       "/home/u/.cache/halvo/webview"},
      {"relative XDG folders are ignored", "rel/data", "rel/cache", "/home/u", "/home/u/.local/share/halvo/webview",
       "/home/u/.cache/halvo/webview"},
      {"no folder can be formed: the engine's default", nullptr, nullptr, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvScope env;
    env.set("XDG_DATA_HOME", c.xdg_data);
    env.set("XDG_CACHE_HOME", c.xdg_cache);
    env.set("HOME", c.home);
    const WebStorage ws = web_storage_folders();
    EXPECT_EQ(ws.data_dir, c.data_dir);
    EXPECT_EQ(ws.cache_dir, c.cache_dir);
    AssetTable assets;
    EXPECT_EQ(build_app_context(assets).web_storage.data_dir, c.data_dir);
  }
}

TEST(Context, DefaultIconIsA32PixelRgbaImageOfItsOwn) {
  Icon icon = render_app_icon(32);
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0) << "the corner lies outside the rounded square";
  EXPECT_EQ(px(16, 16)[3], 255);
  const std::uint8_t* heart = px(10, 20);  // inside the left lobe, off the pulse line
  EXPECT_GT(heart[0], 200);
  EXPECT_LT(heart[1], 150);
}

}  // namespace
