// The desktop overlay window and its six commands on the in-memory shell: creation, show and
// hide, reload, size and reset, drag mode, and the order of shortcut events and the toggle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "halvo/platform/shell/testing/fake_app.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"
#include "overlay/state.hpp"
#include "overlay/window.hpp"

namespace halvo::desktop::overlay {
namespace {

namespace shell = platform::shell;
using shell::testing::FakeApp;
using shell::testing::FakeWindow;
using Json = rt::json::Value;
using Log = std::vector<std::string>;

// The page the window should load once on_overlay_server_listening reports port 9876.
constexpr const char* PAGE = "http://127.0.0.1:9876/desktop";

// The toggle's result goes into out, so the test can tell whether the coroutine has finished: out
// stays empty until the awaited toggle completes.
rt::Task<void> toggle_into(shell::AppHandle& app, std::optional<rt::Result<bool>>& out) {
  out.emplace(co_await toggle_overlay_window(app));
}

class OverlayWindow : public ::testing::Test {
 protected:
  // The data folder is set before anything reads the stored geometry. The window state is
  // registered in the app's state before the commands that use it.
  void SetUp() override {
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    manage_overlay_window_state(app_.state());
    register_commands(app_.ipc().commands());
  }
  void TearDown() override { unsetenv("XDG_DATA_HOME"); }

  std::filesystem::path file() const { return dir_.path() / "halvo" / "overlay_state.json"; }
  std::optional<std::string> stored() const { return rt::read_file(file()); }
  void store(const OverlayState& s) { save_overlay_state(s); }

  // Creates the window; with `listening` the overlay server has bound its port.
  std::shared_ptr<FakeWindow> create(bool listening = true) {
    // An EXPECT rather than an ASSERT, because a fatal assertion cannot return from a function
    // that returns a value.
    EXPECT_TRUE(create_overlay_window(app_).ok());
    if (listening) on_overlay_server_listening(app_, 9876);
    auto w = app_.fake_window("overlay");
    // The log is cleared so each test sees only the calls its own steps make, not those of
    // creation or server start.
    w->clear_log();
    return w;
  }
  shell::Reply invoke(const std::string& name, Json args = Json::object()) {
    // Commands are called as the main window from the app's own origin, and the manual runtime is
    // driven until the reply is ready.
    return rt_.block_on(app_.invoke(shell::Caller{"main", "halvo://localhost/index.html"}, name, std::move(args)));
  }
  // Calls the toggle directly, without the command layer, so tests can read the Result<bool>.
  rt::Result<bool> toggle() { return rt_.block_on(toggle_overlay_window(app_)); }
  bool drag_mode() { return overlay_window_state(app_).drag_mode.load(); }

  rt::TempDir dir_;
  // In manual mode tasks run only while block_on or run_until_idle drives them, which lets a test
  // decide when queued work happens.
  rt::Runtime rt_{rt::Runtime::manual()};
  FakeApp app_;
};

TEST_F(OverlayWindow, CreatedHiddenAsATransparentPopupFromTheStoredGeometry) {
  // The stored negative x is used as it is, while the width of 0 is raised to 1 for the window.
  store({-20, 30, 0, 250});
  ASSERT_TRUE(create_overlay_window(app_).ok());
  auto w = app_.fake_window("overlay");
  ASSERT_TRUE(w);
  const auto& o = w->options();
  EXPECT_EQ(o.url, "about:blank");
  EXPECT_EQ(o.title, "Halvo Overlay");
  EXPECT_EQ(o.position, (shell::LogicalPosition{-20, 30}));
  EXPECT_EQ(o.inner_size, (shell::LogicalSize{1, 250}));  // a stored width of 0 gives 1
  EXPECT_FALSE(o.visible);
  // The window is a borderless, always-on-top, transparent popup that is left out of the taskbar
  // but can be resized.
  EXPECT_TRUE(o.skip_taskbar && o.resizable && o.transparent && o.always_on_top);
  EXPECT_FALSE(o.decorated);
  EXPECT_EQ(o.kind, shell::WindowKind::popup);
  EXPECT_EQ(o.init_script, OVERLAY_INIT_SCRIPT);
  EXPECT_FALSE(w->state().ignore_cursor_events);  // pass-through starts with the first show
  EXPECT_EQ(invoke("is_overlay_visible").text(), "false");
}

TEST_F(OverlayWindow, CreationFailureAndMissingFileDefaults) {
  // The error text is prefixed with the command's message. The retry that follows works, so a
  // failed creation does not block a later one.
  app_.fail_next_create("no display");
  EXPECT_EQ(create_overlay_window(app_).error(), "Failed to create overlay window: no display");
  ASSERT_TRUE(create_overlay_window(app_).ok());
  // With no stored file, the window takes the defaults: 150 × 150 at 100, 100.
  EXPECT_EQ(app_.fake_window("overlay")->options().inner_size, (shell::LogicalSize{150, 150}));
  EXPECT_EQ(app_.fake_window("overlay")->options().position, (shell::LogicalPosition{100, 100}));
  EXPECT_EQ(invoke("get_overlay_size").text(), R"({"width":150,"height":150})");
}

TEST_F(OverlayWindow, ShowAppliesTheStoredGeometryAndHideStoresTheWindows) {
  store({10, 20, 300, 200});
  auto w = create();
  EXPECT_EQ(invoke("toggle_overlay").text(), "true");
  // Showing applies size and position before the page loads and the window appears, and
  // pass-through comes last, once it is visible.
  EXPECT_EQ(w->log(), (Log{"is_visible", "set_size(300x200)", "set_position(10,20)", std::string("navigate(") + PAGE + ")",
                           "show", "set_ignore_cursor_events(true)"}));
  EXPECT_TRUE(w->state().visible);
  EXPECT_TRUE(w->state().ignore_cursor_events);

  // The user resized and moved it meanwhile (a drag, the window system).
  auto s = w->state();
  s.position = {640, -12};
  s.size = {321, 123};
  w->set_state(s);
  w->clear_log();
  EXPECT_EQ(invoke("toggle_overlay").text(), "false");
  // Hiding reads the position, inner size and scale before the hide. The stored geometry comes
  // from these reads, not from the stored file.
  EXPECT_EQ(w->log(), (Log{"is_visible", "outer_position", "inner_size", "scale_factor", "hide"}));
  EXPECT_FALSE(w->state().visible);
  EXPECT_EQ(stored(), R"({"x":640.0,"y":-12.0,"width":321.0,"height":123.0})");
}

TEST_F(OverlayWindow, PositionsSaturateAndScaledSizesSurviveRepeatedToggles) {
  // Positions far beyond int32 must clamp on the way to the window rather than overflow.
  store({1e12, -1e12, 150.5, 80});
  auto w = create();
  ASSERT_TRUE(toggle().ok());
  // The limits of int32. The lower one is written as -2147483647 - 1 because the literal
  // 2147483648 does not fit in int.
  EXPECT_EQ(w->state().position, (shell::PhysicalPosition{2147483647, -2147483647 - 1}));

  // A display at 150 %: the physical size is divided back into logical units on every hide.
  auto s = w->state();
  s.scale = 1.5;
  s.position = {0, 0};
  w->set_state(s);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(toggle().value(), false);
    ASSERT_EQ(toggle().value(), true);
    // 150.666… equals 226 / 1.5, a whole physical width divided by the scale, and 80 is 120 / 1.5.
    // The loop checks that the value stays fixed over four hide-and-show rounds instead of
    // drifting.
    EXPECT_EQ(w->state().size, (shell::LogicalSize{150.66666666666666, 80}));
  }
}

TEST_F(OverlayWindow, ToggleFailures) {
  // Without a window, the three commands that need one report that it is not found.
  EXPECT_EQ(invoke("toggle_overlay").text(), "Overlay window not found");
  EXPECT_EQ(invoke("is_overlay_visible").text(), "Overlay window not found");
  EXPECT_EQ(invoke("reload_desktop_overlay").text(), "Overlay window not found");
  auto w = create();

  w->fail("is_visible", "gone");
  EXPECT_EQ(invoke("toggle_overlay").text(), "Failed to check visibility: gone");
  w->fail("is_visible", "gone");
  EXPECT_EQ(invoke("is_overlay_visible").text(), "Failed to read visibility: gone");

  // When the page fails to load, size and position have already been applied, but show is never
  // called and the window stays hidden.
  w->fail("navigate", "refused");
  w->clear_log();
  EXPECT_EQ(invoke("toggle_overlay").text(), "Failed to load overlay: refused");
  EXPECT_FALSE(w->state().visible);
  EXPECT_EQ(w->log(), (Log{"is_visible", "set_size(150x150)", "set_position(100,100)", std::string("navigate(") + PAGE + ")"}));

  w->fail("show", "unmapped");
  EXPECT_EQ(invoke("toggle_overlay").text(), "Failed to show: unmapped");

  // Size and position failures are ignored.
  w->fail("set_size", "x");
  w->fail("set_position", "x");
  EXPECT_EQ(invoke("toggle_overlay").text(), "true");

  // Hiding: a failed position query keeps the stored x and y; the geometry is stored before
  // the hide fails.
  store({5, 6, 7, 8});
  w->fail("outer_position", "x");
  w->fail("hide", "stuck");
  // The hide fails, but the geometry was stored before it. The width and height come from the
  // window's inner size.
  EXPECT_EQ(invoke("toggle_overlay").text(), "Failed to hide: stuck");
  EXPECT_EQ(stored(), R"({"x":5.0,"y":6.0,"width":150.0,"height":150.0})");
  // The failed hide left the window visible, so this toggle hides it. Even with a failed scale
  // query, the full geometry of the window is stored.
  w->fail("scale_factor", "x");
  EXPECT_EQ(invoke("toggle_overlay").text(), "false");
  EXPECT_EQ(stored(), R"({"x":100.0,"y":100.0,"width":150.0,"height":150.0})");
}

TEST_F(OverlayWindow, NoServerPageBeforeTheServerListens) {
  // Before the server listens, reload does nothing and answers null, and showing keeps about:blank
  // without any navigate call.
  auto w = create(/*listening=*/false);
  EXPECT_EQ(invoke("reload_desktop_overlay").text(), "null");
  EXPECT_EQ(invoke("toggle_overlay").text(), "true");
  EXPECT_EQ(w->state().url, "about:blank");
  // rfind with position 0 tests whether the entry starts with "navigate".
  for (const auto& entry : w->log()) EXPECT_EQ(entry.rfind("navigate", 0), std::string::npos) << entry;

  on_overlay_server_listening(app_, 9876);  // already shown: loads the page at once
  EXPECT_EQ(w->state().url, PAGE);
}

TEST_F(OverlayWindow, ReloadLoadsThePageShownOrHidden) {
  auto w = create();
  // Reload navigates even while the window is hidden, with no visibility query before it.
  EXPECT_EQ(invoke("reload_desktop_overlay").text(), "null");
  EXPECT_EQ(w->log(), (Log{std::string("navigate(") + PAGE + ")"}));
  EXPECT_FALSE(w->state().visible);
  w->fail("navigate", "boom");
  EXPECT_EQ(invoke("reload_desktop_overlay").text(), "Failed to reload overlay: boom");
}

TEST_F(OverlayWindow, SetSizeCapsStoresAndSizesTheWindow) {
  store({7, 8, 1, 1});
  auto w = create();
  // A width of 0 is kept as 0 in the answer and the file, but the window gets 1. A height of 20000
  // is capped at 10000. The stored x and y of 7 and 8 are untouched.
  EXPECT_EQ(invoke("set_overlay_size", {{"width", 0}, {"height", 20000}}).text(), R"({"width":0,"height":10000})");
  EXPECT_EQ(w->log(), (Log{"set_size(1x10000)"}));
  EXPECT_EQ(stored(), R"({"x":7.0,"y":8.0,"width":0.0,"height":10000.0})");
  EXPECT_EQ(invoke("get_overlay_size").text(), R"({"width":0,"height":10000})");

  // Arguments that are not unsigned 32-bit whole numbers never reach the body.
  for (Json bad : {Json(-1), Json(1.5), Json(4294967296), Json("5")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(invoke("set_overlay_size", {{"width", bad}, {"height", 5}}).ok());
  }
  // A missing height is rejected too.
  EXPECT_FALSE(invoke("set_overlay_size", {{"width", 5}}).ok());
  // The rejected calls left the file as the first call wrote it.
  EXPECT_EQ(stored(), R"({"x":7.0,"y":8.0,"width":0.0,"height":10000.0})");
}

TEST_F(OverlayWindow, SizeCommandsWithoutAWindowStillStore) {
  // With no window, the size is still capped and stored. Reset stores the default position, as
  // there is no monitor to centre on.
  EXPECT_EQ(invoke("set_overlay_size", {{"width", 640}, {"height", 20001}}).text(), R"({"width":640,"height":10000})");
  EXPECT_EQ(stored(), R"({"x":100.0,"y":100.0,"width":640.0,"height":10000.0})");
  EXPECT_EQ(invoke("reset_overlay_size").text(), R"({"width":150,"height":150})");
  EXPECT_EQ(stored(), R"({"x":100.0,"y":100.0,"width":150.0,"height":150.0})");
}

TEST_F(OverlayWindow, StoredSizesAreReportedSaturated) {
  store({0, 0, 150.9, -5});
  // Stored sizes are reported through the same saturating conversion: 150.9 gives 150, -5 gives 0
  // and 1e12 gives 4294967295.
  EXPECT_EQ(invoke("get_overlay_size").text(), R"({"width":150,"height":0})");
  store({0, 0, 1e12, 0});
  EXPECT_EQ(invoke("get_overlay_size").text(), R"({"width":4294967295,"height":0})");
}

TEST_F(OverlayWindow, ResetCentresOnTheWindowsMonitor) {
  using M = std::optional<shell::Monitor>;
  const M none;
  // Position is the monitor origin plus half of what is left after the window's physical size. On
  // the right monitor that is 1920 + (2560 − 150) / 2 = 3125 and (1440 − 150) / 2 = 645. At scale
  // 2 the window is 300 physical, so (3840 − 300) / 2 = 1770. The file keeps the half (607.5) but
  // the window moves to 607. With no current monitor, or a failed query, the primary is used. With
  // neither, the default 100, 100 is used.
  struct Case {
    const char* name;
    M current, primary;
    bool fail_current, fail_primary;
    const char* stored;
    const char* moved;
  } cases[] = {
      {"right monitor", shell::Monitor{"b", {1920, 0}, {2560, 1440}, 1}, shell::Monitor{"a", {0, 0}, {1920, 1080}, 1}, false,
       false, R"({"x":3125.0,"y":645.0,"width":150.0,"height":150.0})", "set_position(3125,645)"},
      {"odd size keeps the half", shell::Monitor{"a", {0, 0}, {1365, 768}, 1}, none, false, false,
       R"({"x":607.5,"y":309.0,"width":150.0,"height":150.0})", "set_position(607,309)"},
      {"1080p", shell::Monitor{"a", {0, 0}, {1920, 1080}, 1}, none, false, false,
       R"({"x":885.0,"y":465.0,"width":150.0,"height":150.0})", "set_position(885,465)"},
      // 150 logical pixels are 300 physical ones at scale 2.
      {"scale 2", shell::Monitor{"a", {0, 0}, {3840, 2160}, 2}, none, false, false,
       R"({"x":1770.0,"y":930.0,"width":150.0,"height":150.0})", "set_position(1770,930)"},
      {"no current: primary", none, shell::Monitor{"a", {-1920, 0}, {1920, 1080}, 1}, false, false,
       R"({"x":-1035.0,"y":465.0,"width":150.0,"height":150.0})", "set_position(-1035,465)"},
      {"current fails: primary", shell::Monitor{"b", {5000, 0}, {100, 100}, 1}, shell::Monitor{"a", {0, 0}, {1920, 1080}, 1},
       true, false, R"({"x":885.0,"y":465.0,"width":150.0,"height":150.0})", "set_position(885,465)"},
      {"no monitor", none, none, false, false, R"({"x":100.0,"y":100.0,"width":150.0,"height":150.0})",
       "set_position(100,100)"},
      {"both fail", none, none, true, true, R"({"x":100.0,"y":100.0,"width":150.0,"height":150.0})",
       "set_position(100,100)"},
  };
  auto w = create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is reset for each case so the stored result comes from the reset alone.
    store({1, 2, 3, 4});
    auto s = w->state();
    s.current_monitor = c.current;
    s.primary_monitor = c.primary;
    w->set_state(s);
    if (c.fail_current) w->fail("current_monitor", "x");
    if (c.fail_primary) w->fail("primary_monitor", "x");
    w->clear_log();
    EXPECT_EQ(invoke("reset_overlay_size").text(), R"({"width":150,"height":150})");
    EXPECT_EQ(stored(), c.stored);
    Log log = w->log();
    ASSERT_GE(log.size(), 2u);
    // The size is set before the window moves, and the move is the last call.
    EXPECT_EQ(log[log.size() - 2], "set_size(150x150)");
    EXPECT_EQ(log.back(), c.moved);
  }
}

TEST_F(OverlayWindow, PressAndReleaseOverTheShownWindow) {
  auto w = create();
  ASSERT_TRUE(toggle().value());
  auto s = w->state();
  // Scale 2 is set after the show to check that the stored size is the logical one: 150, not 300.
  s.scale = 2;
  w->set_state(s);
  w->clear_log();

  on_drag_shortcut(app_, true);
  EXPECT_TRUE(drag_mode());
  EXPECT_FALSE(w->state().ignore_cursor_events);  // the window takes the clicks now
  // The repeated press adds nothing to the log, not even a visibility query.
  on_drag_shortcut(app_, true);                     // a repeat changes nothing
  s = w->state();
  s.position = {400, 300};  // dragged
  w->set_state(s);
  // The release checks visibility again, brings back pass-through, runs the off script, and then
  // stores the geometry the drag left.
  on_drag_shortcut(app_, false);
  EXPECT_FALSE(drag_mode());
  EXPECT_TRUE(w->state().ignore_cursor_events);
  EXPECT_EQ(w->state().scripts, (std::vector<std::string>{drag_mode_script(true), drag_mode_script(false)}));
  EXPECT_EQ(w->log(), (Log{"is_visible", "set_ignore_cursor_events(false)", "eval", "is_visible",
                           "set_ignore_cursor_events(true)", "eval", "outer_position", "inner_size", "scale_factor"}));
  EXPECT_EQ(stored(), R"({"x":400.0,"y":300.0,"width":150.0,"height":150.0})");
  on_drag_shortcut(app_, false);  // a second release does nothing
  // The count is still the nine entries of the first release.
  EXPECT_EQ(w->log().size(), 9u);
}

TEST_F(OverlayWindow, PressWhileHiddenChangesNothing) {
  auto w = create();
  // While the window is hidden, the press only queries visibility and turns nothing on, and the
  // release finds drag mode off.
  on_drag_shortcut(app_, true);
  on_drag_shortcut(app_, false);
  EXPECT_FALSE(drag_mode());
  EXPECT_EQ(w->log(), (Log{"is_visible"}));
  // Nothing was stored, so the file was never created.
  EXPECT_FALSE(stored());

  w->fail("is_visible", "x");
  // A failed visibility query makes the toggle fail. The next toggle shows the window.
  EXPECT_FALSE(toggle().ok());
  ASSERT_TRUE(toggle().value());
  w->fail("is_visible", "x");
  on_drag_shortcut(app_, true);  // a failed visibility query: no drag mode
  EXPECT_FALSE(drag_mode());
}

TEST_F(OverlayWindow, HidingWhileHeldEndsDragModeWithoutTheScript) {
  auto w = create();
  ASSERT_TRUE(toggle().value());
  on_drag_shortcut(app_, true);
  ASSERT_TRUE(drag_mode());
  // Hiding while the key is held turns drag mode off and brings back pass-through, but runs no off
  // script.
  ASSERT_EQ(toggle().value(), false);
  EXPECT_FALSE(drag_mode());
  EXPECT_TRUE(w->state().ignore_cursor_events);
  EXPECT_EQ(w->state().scripts, (std::vector<std::string>{drag_mode_script(true)}));
  auto before = w->log().size();
  on_drag_shortcut(app_, false);
  EXPECT_EQ(w->log().size(), before);  // the later release finds drag mode off: nothing
}

// The shortcut's events and the toggle share the main thread's queue. Whatever the order in
// which a quick tap's press and release and a show land while the main thread is busy, drag
// mode ends off and the window lets clicks through.
TEST_F(OverlayWindow, ATapDuringTheShowNeverLeavesDragModeOn) {
  enum Step { show, press, release };
  const std::vector<std::vector<Step>> orders = {
      {show, press, release}, {press, show, release}, {press, release, show}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    // Each order gets a fresh app, so no queued job or drag state carries over from the order
    // before.
    FakeApp app;
    manage_overlay_window_state(app.state());
    ASSERT_TRUE(create_overlay_window(app).ok());
    on_overlay_server_listening(app, 9876);
    auto w = app.fake_window("overlay");
    // From here on, main-thread jobs are queued instead of run, as when the main thread is busy.
    app.hold_main_jobs(true);
    std::optional<rt::Result<bool>> shown;
    for (Step s : order) {
      if (s == show) {
        rt_.spawn(toggle_into(app, shown));
        rt_.run_until_idle();  // the toggle now waits in the main queue
      } else {
        // The press and release queue their own main-thread jobs. With the toggle, that makes the
        // three jobs counted below.
        on_drag_shortcut(app, s == press);
      }
    }
    // Nothing has run yet: the toggle still waits on its queued job.
    EXPECT_FALSE(shown);
    EXPECT_EQ(app.run_main_jobs(), 3u);
    // The main jobs ran, and this lets the toggle coroutine finish and fill shown.
    rt_.run_until_idle();
    ASSERT_TRUE(shown && shown->ok());
    EXPECT_TRUE(shown->value());
    EXPECT_FALSE(overlay_window_state(app).drag_mode.load());
    EXPECT_TRUE(w->state().visible);
    EXPECT_TRUE(w->state().ignore_cursor_events);
    auto scripts = w->state().scripts;
    // Either the press ran while the window was still hidden and did nothing, or the on and off
    // scripts both ran, in that order.
    EXPECT_TRUE(scripts.empty() || scripts == (std::vector<std::string>{drag_mode_script(true), drag_mode_script(false)}));
  }
}

}  // namespace
}  // namespace halvo::desktop::overlay
