// The wiring on the shell's twins: the setup step's tasks reach the pages as the six events,
// the forwarders' loop, what closing a window does, the tray, a second launch.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/forwarders.hpp"
#include "app/setup.hpp"
#include "app/windows.hpp"
#include "context/services.hpp"
#include "halvo/platform/shell/services/twins.hpp"
#include "halvo/platform/shell/testing/fake_app.hpp"
#include "halvo/platform/testing/central.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"
#include "overlay/window.hpp"
#include "settings/storage.hpp"
#include "settings_test_env.hpp"
#include "tray/tray.hpp"
#include "halvo/platform/http/telemetry_transport.hpp"

namespace halvo::desktop {
namespace {

namespace shell = platform::shell;
using shell::testing::FakeApp;
using testing::DataDirEnv;
using namespace std::chrono_literals;

// Builds the context the App fixture's FakeApp starts from: one window labelled "main", created
// hidden, so a visible main window after setup can only come from setup having shown it.
shell::AppContext context_with_main() {
  shell::AppContext c;
  c.identity = {"Halvo", "0.1.1", "com.halvolab"};
  shell::WindowOptions main;
  main.label = "main";
  main.visible = false;
  c.windows.push_back(main);
  return c;
}

// Returns the payloads of every emitted event with this name, in emission order; each match is
// also checked to be a broadcast, so a targeted emit fails the calling test while its payload is
// still collected.
std::vector<std::string> events_named(const FakeApp& app, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : app.emitted())
    if (e.event == name) {
      EXPECT_EQ(e.target, "*");  // every window
      out.push_back(e.payload_json);
    }
  return out;
}

// The whole application on twins: every manager, the setup step, the tray.
struct App {
  // Declared first, so it is built before the initializer of m reads env.app_data(); member
  // initialisation follows declaration order, not the order in the initializer list.
  DataDirEnv env;
  // Declared before the runtime and the managers, so it outlives them: members are destroyed in
  // reverse order of declaration.
  rt::VirtualTime vt;
  // The tests drive this runtime explicitly, with block_on, advance or run_until_idle after each
  // action whose effects they then check.
  rt::Runtime runtime{rt::Runtime::manual()};
  FakeApp app{context_with_main()};
  // Shortcut events are ignored; the tests only check which accelerators setup registered.
  shell::testing::MemoryShortcuts shortcuts{[](const shell::ShortcutEvent&) {}};
  shell::testing::MemoryAutostart autostart;
  shell::testing::MemoryTrayHost tray_host;
  // Filled by setup through options.tray_slot; it stays null when the tray host fails to build, as
  // TrayAndOverlayWindowFailures checks.
  std::unique_ptr<shell::Tray> tray;
  std::shared_ptr<platform::testing::MemoryCentral> central = std::make_shared<platform::testing::MemoryCentral>();
  // Sensors added to this adapter later in a test are what the managers' scans find.
  std::shared_ptr<platform::testing::MemoryAdapter> adapter = central->add_adapter();
  // Declared after env and central, because its initializer uses both.
  Managers m;
  SetupOptions options;

  // Everything managed here is in place before setup_app runs, which is why
  // EarlyCloseFollowsTheDefaultBehaviour can request a close without calling setup at all.
  App()
      : m(create_managers(central, core::SessionConfig::from_environment(),
                          telemetry::Telemetry::create(telemetry::TelemetryConfig{"", env.app_data(), "0.1.1"},
                                                       platform::http::make_telemetry_transport()))) {
    manage_state(app.state(), m);
    manage_services(app.state(), Services{&shortcuts, &autostart, nullptr});
    // EarlyCloseFollowsTheDefaultBehaviour sets this presence's built flag by hand to act as if a
    // tray existed.
    app.state().manage(tray::TrayPresence{});
    // Routes every window event of the FakeApp to the application's handler; ClosingAWindow drives
    // it through request_close.
    app.on_window_event([this](const shell::WindowPtr& w, shell::WindowEvent& e) { on_window_event(app, w, e); });
    options.server.port = 0;
    // Setup creates the overlay window through this factory; when FakeApp's next creation fails,
    // setup returns that failure.
    options.create_overlay_window = [](shell::AppHandle& a) { return overlay::create_overlay_window(a); };
    // The memory tray host's builder records the options and can be told to fail its next build.
    options.build_tray = tray_host.builder();
    options.tray_slot = &tray;
  }
  // Disconnects the link, then advances 30 seconds so timed work still queued on the runtime runs
  // before the members are destroyed.
  ~App() {
    runtime.block_on(m.ble.disconnect());
    runtime.advance(30s);
  }
  // Returns setup_app's own status, then drains the runtime so the tasks setup spawned have
  // emitted their first events before the test looks.
  rt::Status setup() {
    auto s = setup_app(app, runtime, options);
    runtime.run_until_idle();
    return s;
  }
  // Null when FakeApp holds no window labelled "main".
  std::shared_ptr<shell::testing::FakeWindow> main() { return app.fake_window("main"); }
};

TEST(Wiring, SetupStartsEveryTaskAndTheSixEventsReachThePages) {
  App a;
  ASSERT_TRUE(a.setup().ok());
  // The start-up task loaded the settings and showed the main window; the overlay server
  // published the first catalogue; the overlay window exists, hidden; the tray was built.
  EXPECT_EQ(events_named(a.app, "settings-state-changed"),
            std::vector<std::string>{rt::json::dump(settings::to_json(settings::AppSettings{}))});
  // Exactly one overlay event after setup: the first catalogue, published once.
  EXPECT_EQ(events_named(a.app, "overlay-state-changed").size(), 1u);
  EXPECT_TRUE(a.main()->state().visible);
  ASSERT_NE(a.app.fake_window("overlay"), nullptr);
  EXPECT_FALSE(a.app.fake_window("overlay")->state().visible);
  EXPECT_TRUE(a.tray_host.built());
  // The one accelerator setup registers; any other or a second one fails this check.
  EXPECT_EQ(a.shortcuts.registered(), std::vector<std::string>{"CommandOrControl+Shift+Space"});

  // A sensor connects and sends a value: the link, the monitor and the remembered sensor follow.
  auto sensor = a.adapter->add_sensor("0C:8C:DC:1A:2B:3C", "Strap");
  // The sensor must advertise before the scan, and a connect needs a scan first, as the Bluetooth
  // command tests show.
  sensor->advertise(true);
  ASSERT_TRUE(a.runtime.block_on(a.m.ble.scan()).ok());
  ASSERT_TRUE(a.runtime.block_on(a.m.ble.connect("0C:8C:DC:1A:2B:3C", "Strap")).ok());
  // The value arrives only after the connect; the drain that follows lets the forwarders emit it.
  sensor->notify_bpm(72);
  a.runtime.run_until_idle();
  const auto ble = events_named(a.app, "ble-state-changed");
  ASSERT_FALSE(ble.empty());
  // Compared as exact text: a connected link reports null for reconnectingSecs.
  EXPECT_EQ(ble.back(), R"({"status":"connected","deviceName":"Strap","address":"0C:8C:DC:1A:2B:3C","reconnectingSecs":null})");
  const auto monitor = events_named(a.app, "monitor-state-changed");
  ASSERT_FALSE(monitor.empty());
  EXPECT_NE(monitor.back().find(R"("bpm":72)"), std::string::npos) << monitor.back();
  // Connecting remembered the sensor by writing ble_prefs.json into the test's data directory.
  EXPECT_TRUE(DataDirEnv::read(a.env.file("ble_prefs.json")).has_value());
  // The Bluetooth commands take the link as a shared pointer: it is the same link.
  ASSERT_TRUE(a.app.state().has<std::shared_ptr<core::BleManager>>());
  EXPECT_EQ(a.app.state().get<std::shared_ptr<core::BleManager>>()->state().status, core::BleStatus::connected);

  // A session: the timer and the session state follow.
  (void)a.runtime.block_on(a.m.session->start());
  a.runtime.advance(200ms);
  sensor->notify_bpm(73);
  a.runtime.run_until_idle();
  const auto timer = events_named(a.app, "timer-state-changed");
  ASSERT_FALSE(timer.empty());
  EXPECT_NE(timer.back().find(R"("running":true)"), std::string::npos) << timer.back();
  const auto session = events_named(a.app, "session-state-changed");
  ASSERT_FALSE(session.empty());
  EXPECT_NE(session.back().find(R"("active":true)"), std::string::npos) << session.back();
  (void)a.runtime.block_on(a.m.session->stop());
}

TEST(Wiring, ForwarderSendsTheNewestValueAndEndsSilentlyWhenItsChannelCloses) {
  rt::Runtime runtime(rt::Runtime::manual());
  FakeApp app;
  auto [tx, rx] = rt::Watch<core::BleState>::channel(core::BleState::idle());
  auto [stx, srx] = rt::Watch<settings::AppSettings>::channel(settings::AppSettings{});
  bool ble_ended = false;
  // Wraps the forwarder in a coroutine that sets the flag once it returns, so the test can see
  // that it ends rather than waiting forever.
  runtime.spawn([](shell::AppHandle& app, rt::Watch<core::BleState>::Receiver rx, bool& ended) -> rt::Task<void> {
    co_await ble_state_forwarder_task(app, std::move(rx));
    ended = true;
  }(app, rx, ble_ended));
  runtime.spawn(settings_state_forwarder_task(app, srx));
  runtime.run_until_idle();
  EXPECT_TRUE(app.emitted().empty());  // nothing published yet

  // Two publishes before the forwarder runs: one event with the second value.
  tx.send(core::BleState::scanning());
  tx.send(core::BleState::connecting());
  runtime.run_until_idle();
  EXPECT_EQ(events_named(app, "ble-state-changed"),
            std::vector<std::string>{R"({"status":"connecting","deviceName":null,"address":null,"reconnectingSecs":null})"});
  // An unchanged value is sent again.
  tx.send(core::BleState::connecting());
  runtime.run_until_idle();
  EXPECT_EQ(events_named(app, "ble-state-changed").size(), 2u);

  // Created before the sender goes, so any log written as the forwarder ends would be captured.
  rt::LogCapture logs;
  app.clear_emitted();
  { auto gone = std::move(tx); }
  // Destroying the only sender closes the channel; the drain lets the forwarder notice and return.
  runtime.run_until_idle();
  EXPECT_TRUE(ble_ended);
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_TRUE(logs.records().empty());
  // The other forwarder goes on.
  settings::AppSettings s;
  s.ble_auto_connect = true;
  stx.send(s);
  runtime.run_until_idle();
  EXPECT_EQ(events_named(app, "settings-state-changed"), std::vector<std::string>{rt::json::dump(settings::to_json(s))});
}

TEST(Wiring, ClosingAWindow) {
  // closes is what request_close returns; ops is the window's log from the close request on; exit
  // is the expected exit status, empty while the application runs.
  struct Case {
    const char* name;
    settings::CloseBehavior behavior;
    bool tray;
    const char* label;
    bool closes;
    std::vector<std::string> ops;  // on the window after the close request
    std::optional<int> exit;
  };
  using CB = settings::CloseBehavior;
  // The tray matters only for minimise to tray: without one the window is minimised instead of
  // hidden; the overlay ignores the setting.
  const std::vector<Case> cases = {
      {"minimise to tray with a tray: hidden", CB::minimize_to_tray, true, "main", false, {"close", "hide"}, {}},
      {"minimise to tray without a tray: minimised", CB::minimize_to_tray, false, "main", false,
       {"close", "minimize"}, {}},
      {"quit: closes and the application ends with 0", CB::quit, true, "main", true, {"close"}, 0},
      {"overlay: only hidden, whatever the setting", CB::quit, true, "overlay", false, {"close", "hide"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh App per case, so settings, window logs and the exit status do not carry over.
    App a;
    // Only the next build fails, so setup goes on without a tray.
    if (!c.tray) a.tray_host.fail_next_build("neither a StatusNotifier host nor a system tray is running");
    ASSERT_TRUE(a.setup().ok());
    settings::AppSettings s;
    s.close_behavior = c.behavior;
    (void)a.runtime.block_on(a.m.settings->update(s));
    auto w = a.app.fake_window(c.label);
    ASSERT_NE(w, nullptr);
    // Cleared so the log holds only the close request and what the handler did with it.
    w->clear_log();
    EXPECT_EQ(a.app.request_close(c.label), c.closes);
    EXPECT_EQ(w->log(), c.ops);
    EXPECT_EQ(a.app.exit_status(), c.exit);
  }
}

TEST(Wiring, EarlyCloseFollowsTheDefaultBehaviour) {
  App a;
  // Before the start-up task has loaded a stored "quit", the defaults hold: hidden.
  settings::AppSettings quit;
  quit.close_behavior = settings::CloseBehavior::quit;
  // Written to the data directory, but nothing loads it here, since setup never runs.
  settings::save_app_settings(quit);
  // Marks the tray as built by hand, since without setup no tray is built.
  a.app.state().get<tray::TrayPresence>().built->store(true);
  EXPECT_FALSE(a.app.request_close("main"));
  EXPECT_EQ(a.app.exit_status(), std::nullopt);
}

TEST(Wiring, TrayMenuAndIcon) {
  App a;
  ASSERT_TRUE(a.setup().ok());
  // The options the tray was built with, as the memory host recorded them.
  const auto& o = a.tray_host.options();
  EXPECT_EQ(o.id, "tray");
  EXPECT_EQ(o.tooltip, "Halvo");
  // Left clicks go to the icon handler instead of opening the menu; the cases below show which
  // clicks bring the window forward.
  EXPECT_FALSE(o.menu_on_left_click);
  EXPECT_EQ(o.image.width, 256u);
  EXPECT_EQ(o.image.height, 256u);
  ASSERT_EQ(o.menu.size(), 2u);
  EXPECT_EQ(o.menu[0].id, "show");
  EXPECT_EQ(o.menu[0].text, "Show Halvo");
  EXPECT_EQ(o.menu[1].id, "quit");
  EXPECT_EQ(o.menu[1].text, "Quit");

  // The three operations that bring the main window forward, in this order.
  const std::vector<std::string> shown = {"show", "unminimize", "set_focus"};
  struct Case {
    const char* name;
    std::function<void(shell::testing::MemoryTrayHost&)> act;
    bool shows;
  };
  using E = shell::TrayIconEvent;
  // Only the show item and a released left click show the window; a press, a right click, a double
  // click and the pointer entering do not.
  const std::vector<Case> cases = {
      {"show item", [](auto& h) { h.click_menu("show"); }, true},
      {"left click released", [](auto& h) { h.click_icon(E{E::Kind::click, shell::MouseButton::left, shell::ButtonState::up}); }, true},
      {"left press", [](auto& h) { h.click_icon(E{E::Kind::click, shell::MouseButton::left, shell::ButtonState::down}); }, false},
      {"right click", [](auto& h) { h.click_icon(E{E::Kind::click, shell::MouseButton::right, shell::ButtonState::up}); }, false},
      {"double click", [](auto& h) { h.click_icon(E{E::Kind::double_click, shell::MouseButton::left, shell::ButtonState::up}); }, false},
      {"pointer enters", [](auto& h) { h.click_icon(E{E::Kind::enter, shell::MouseButton::left, shell::ButtonState::up}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each case so each expectation covers one action only.
    a.main()->clear_log();
    c.act(a.tray_host);
    EXPECT_EQ(a.main()->log(), c.shows ? shown : std::vector<std::string>{});
  }
  // A second launch brings the main window forward too.
  a.main()->clear_log();
  // A second launch runs the same three operations on the main window.
  on_second_instance(a.app);
  EXPECT_EQ(a.main()->log(), shown);

  EXPECT_EQ(a.app.exit_status(), std::nullopt);
  // The quit item ends the application with status 0.
  a.tray_host.click_menu("quit");
  EXPECT_EQ(a.app.exit_status(), 0);
}

TEST(Wiring, TrayAndOverlayWindowFailures) {
  {
    SCOPED_TRACE("no tray host: one warning, start-up goes on without a tray");
    App a;
    // The same failure as in ClosingAWindow, here checked for its single warning and its effects.
    a.tray_host.fail_next_build("neither a StatusNotifier host nor a system tray is running");
    // Created before setup so the warning setup logs is captured.
    rt::LogCapture logs;
    EXPECT_TRUE(a.setup().ok());
    EXPECT_EQ(logs.texts("halvolab_lib::tray"),
              std::vector<std::string>{"Failed to create tray icon: neither a StatusNotifier host nor a system tray is running"});
    // The slot stays null, yet setup reports success and the main window is shown.
    EXPECT_EQ(a.tray, nullptr);
    EXPECT_TRUE(a.main()->state().visible);
  }
  {
    SCOPED_TRACE("the overlay window cannot be made: start-up stops, no tray");
    App a;
    // The next window creation fails; the window setup creates is the overlay.
    a.app.fail_next_create("no visual");
    auto s = a.setup();
    ASSERT_FALSE(s.ok());
    // The status carries the creation failure's message within its own text.
    EXPECT_NE(s.error().find("no visual"), std::string::npos) << s.error();
    // The tray is built after the overlay window, so this failure stops setup before any tray
    // exists.
    EXPECT_FALSE(a.tray_host.built());
  }
}

// Records each posted body and answers 200, never failing, so the test can read what telemetry
// sent.
struct RecordingTransport final : telemetry::Transport {
  std::vector<std::string> bodies;
  // The first argument is ignored; only bodies are kept.
  rt::Task<telemetry::PostResult> post_json(std::string, std::string body) override {
    bodies.push_back(std::move(body));
    co_return telemetry::PostResult::response(200);
  }
};

TEST(Wiring, ExitTaskReportsWholeSecondsOfUptimeAndFlushes) {
  DataDirEnv env;
  rt::VirtualTime vt;
  rt::Runtime runtime(rt::Runtime::manual());
  auto net = std::make_shared<RecordingTransport>();
  // Unlike the App fixture, this configuration has an endpoint, so posts reach the recording
  // transport.
  auto t = telemetry::Telemetry::create(telemetry::TelemetryConfig{"https://api.test/v1/track", env.app_data(), "0.1.1"}, net);
  // The init task posts its own events; clearing afterwards leaves only what the exit task sends.
  runtime.block_on(telemetry::telemetry_init_task(t, "0.1.1"));
  net->bodies.clear();
  // 59,900 ms is reported as 59: whole seconds, fraction dropped, where rounding would give 60.
  runtime.block_on(exit_task(t, std::chrono::milliseconds(59'900)));
  ASSERT_FALSE(net->bodies.empty());
  const auto& last = net->bodies.back();
  EXPECT_NE(last.find(R"("event":"app_session")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("duration_seconds":59)"), std::string::npos) << last;
}

}  // namespace
}  // namespace halvo::desktop
