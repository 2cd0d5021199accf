/*
 * Exercises the fake application used in headless tests. It covers the windows it creates from the
 * context, close requests that a window-event handler may veto, and scripted one-off failures. It
 * also covers the shell's own window, app and event operations, which are routed to the calling
 * window. Each fake window logs the window calls made on it, and the tests compare that log
 * exactly.
 */
#include <gtest/gtest.h>

#include "grant_fixture.hpp"
#include "halvo/platform/shell/operations.hpp"
#include "halvo/platform/shell/testing/fake_app.hpp"
#include "halvo/rt/rt.hpp"

using namespace halvo::platform::shell;
namespace shell = halvo::platform::shell;

namespace {

TEST(Twin, CreatesTheContextsWindowsHiddenAndHonoursPreventedCloses) {
  AppContext ctx;
  ctx.windows.push_back(WindowOptions{.label = "main", .inner_size = {1280, 720}, .visible = true});
  shell::testing::FakeApp app(ctx);
  auto main = app.fake_window("main");
  ASSERT_TRUE(main);
  // The context asks for a visible window, yet the fake creates it hidden; the size comes through
  // unchanged.
  EXPECT_FALSE(main->state().visible);
  EXPECT_EQ(main->state().size, (LogicalSize{1280, 720}));

  app.on_window_event([](const WindowPtr& w, WindowEvent& ev) {
    if (ev.kind == WindowEvent::Kind::close_requested && w->label() == "main") {
      ev.prevent_close();
      (void)w->hide();
    }
  });
  (void)main->show();
  // request_close returns false because the handler prevented the close. The window still exists,
  // hidden by the handler.
  EXPECT_FALSE(app.request_close("main"));
  EXPECT_TRUE(app.window("main"));
  EXPECT_FALSE(main->state().visible);
  // The log puts the close request between the earlier show and the handler's hide.
  EXPECT_EQ(main->log(), (std::vector<std::string>{"show", "close", "hide"}));

  main->fail("is_visible", "query failed");
  EXPECT_EQ(main->is_visible().error(), "query failed");
  // A scripted failure applies to one call only: the next is_visible succeeds.
  EXPECT_TRUE(main->is_visible().ok());

  // A label already in use is refused.
  EXPECT_FALSE(app.create_window(WindowOptions{.label = "main"}).ok());
  app.fail_next_create("no display");
  EXPECT_EQ(app.create_window(WindowOptions{.label = "overlay"}).error(), "no display");
  // fail_next_create also fails only once; the retry with the same label succeeds.
  EXPECT_TRUE(app.create_window(WindowOptions{.label = "overlay"}).ok());
}

// The operations the shell serves itself are the same code in the twin and the GTK shell: each
// reaches the calling window through the window interface, or the identity and listener lists.
TEST(Twin, ServesTheShellsOwnOperationsForTheCallingWindow) {
  halvo::rt::Runtime rt(halvo::rt::Runtime::manual());
  AppContext ctx = test_fixture::application_like_context();
  ctx.windows.push_back(WindowOptions{.label = "main", .title = "Main page"});
  shell::testing::FakeApp app(ctx);
  auto main = app.fake_window("main");
  ASSERT_TRUE(main);
  const Caller page{"main", "halvo://localhost/index.html"};
  // Every call comes from the main window's app page, so the operations act on that window.
  auto call = [&](std::string_view op, Payload args = halvo::rt::json::Value::object()) {
    return rt.block_on(app.invoke(page, std::string(op), std::move(args)));
  };

  struct Case {
    std::string_view op;
    std::string reply;  // JSON text
    const char* logged;
  };
  const Case cases[] = {
      {op::WINDOW_SHOW, "null", "show"},
      {op::WINDOW_IS_VISIBLE, "true", "is_visible"},
      {op::WINDOW_TOGGLE_MAXIMIZE, "null", "toggle_maximize"},
      {op::WINDOW_IS_MAXIMIZED, "true", "is_maximized"},
      {op::WINDOW_MINIMIZE, "null", "minimize"},
      {op::WINDOW_INNER_SIZE, R"({"width":800,"height":600})", "inner_size"},
      {op::WINDOW_TITLE, R"("Main page")", "title"},
      {op::WINDOW_START_DRAGGING, "null", "start_dragging"},
      {op::WINDOW_HIDE, "null", "hide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op));
    // The log is cleared before each case, so every operation must log exactly its own single
    // call.
    main->clear_log();
    Reply r = call(c.op);
    EXPECT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(r.text(), c.reply);
    EXPECT_EQ(main->log(), std::vector<std::string>{c.logged});
  }
  // A failure scripted on the window reaches the page as the reply's error text.
  main->fail("show", "the window system said no");
  EXPECT_EQ(call(op::WINDOW_SHOW), Reply::error("the window system said no"));

  EXPECT_EQ(call(op::APP_NAME).text(), R"("Halvo")");
  EXPECT_EQ(call(op::APP_VERSION).text(), R"("0.1.1")");

  EXPECT_EQ(call(op::EVENT_LISTEN, halvo::rt::json::parse_strict(R"({"event":"tick"})")), Reply::null());
  EXPECT_EQ(call(op::EVENT_LISTEN, halvo::rt::json::parse_strict(R"({"event":"tick"})")), Reply::null());
  EXPECT_EQ(call(op::EVENT_UNLISTEN, halvo::rt::json::parse_strict(R"({"event":"tick"})")), Reply::null());
  // Two listens and one unlisten on the same event leave one listener: each listen adds one and an
  // unlisten removes one.
  EXPECT_EQ(app.listeners("main", "tick"), 1);
  EXPECT_FALSE(call(op::EVENT_LISTEN).ok()) << "the event name is required";

  // A window that is gone answers so instead of acting on another.
  EXPECT_TRUE(app.request_close("main"));
  EXPECT_EQ(call(op::WINDOW_SHOW), Reply::error("the window is closed"));
}

}  // namespace
