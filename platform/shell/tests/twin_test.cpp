#include <gtest/gtest.h>

#include "halvo/platform/shell/testing/fake_app.hpp"

using namespace halvo::platform::shell;
namespace shell = halvo::platform::shell;

namespace {

TEST(Twin, CreatesTheContextsWindowsHiddenAndHonoursPreventedCloses) {
  AppContext ctx;
  ctx.windows.push_back(WindowOptions{.label = "main", .inner_size = {1280, 720}, .visible = true});
  shell::testing::FakeApp app(ctx);
  auto main = app.fake_window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->state().visible);
  EXPECT_EQ(main->state().size, (LogicalSize{1280, 720}));

  app.on_window_event([](const WindowPtr& w, WindowEvent& ev) {
    if (ev.kind == WindowEvent::Kind::close_requested && w->label() == "main") {
      ev.prevent_close();
      (void)w->hide();
    }
  });
  (void)main->show();
  EXPECT_FALSE(app.request_close("main"));
  EXPECT_TRUE(app.window("main"));
  EXPECT_FALSE(main->state().visible);
  EXPECT_EQ(main->log(), (std::vector<std::string>{"show", "close", "hide"}));

  main->fail("is_visible", "query failed");
  EXPECT_EQ(main->is_visible().error(), "query failed");
  EXPECT_TRUE(main->is_visible().ok());

  EXPECT_FALSE(app.create_window(WindowOptions{.label = "main"}).ok());
  app.fail_next_create("no display");
  EXPECT_EQ(app.create_window(WindowOptions{.label = "overlay"}).error(), "no display");
  EXPECT_TRUE(app.create_window(WindowOptions{.label = "overlay"}).ok());
}

}  // namespace
