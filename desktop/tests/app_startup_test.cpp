// The start-up task and the last-sensor writer on the shell's twins and the in-memory central,
// in virtual time: launch-at-sign-in reconciliation, the drag shortcut, the main window, the
// remembered sensor.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "context/services.hpp"
#include "halvo/platform/shell/services/twins.hpp"
#include "halvo/platform/shell/testing/fake_app.hpp"
#include "halvo/platform/testing/central.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"
#include "settings/storage.hpp"
#include "settings_test_env.hpp"

namespace halvo::desktop {
namespace {

namespace shell = platform::shell;
using settings::AppSettings;
using testing::DataDirEnv;
using namespace std::chrono_literals;

// Start-up writes its warnings and auto-connect lines under this target.
constexpr std::string_view STARTUP_LOG_TARGET = "halvolab_lib";
// The same text as DEFAULT_OVERLAY_DRAG_SHORTCUT, the fallback when a stored shortcut does not
// parse.
const std::string DEFAULT_KEYS = "CommandOrControl+Shift+Space";

// Hidden at first, so each case can tell whether start-up showed the window or hid it.
shell::AppContext context_with_main() {
  shell::AppContext c;
  shell::WindowOptions main;
  main.label = "main";
  main.visible = false;
  c.windows.push_back(main);
  return c;
}

// One application as start-up sees it: a hidden "main", the service twins, the settings
// manager and a link manager on an in-memory adapter.
struct Rig {
  // Declared first, so the data folder is in place before every other member is built and outlives
  // them all.
  DataDirEnv env;
  rt::VirtualTime vt;
  // Tasks run only when the test calls block_on, advance or run_until_idle.
  rt::Runtime runtime{rt::Runtime::manual()};
  shell::testing::FakeApp app{context_with_main()};
  shell::testing::MemoryShortcuts shortcuts{[](const shell::ShortcutEvent&) {}};
  shell::testing::MemoryAutostart autostart;
  std::shared_ptr<platform::testing::MemoryCentral> central = std::make_shared<platform::testing::MemoryCentral>();
  std::shared_ptr<platform::testing::MemoryAdapter> adapter = central->add_adapter();
  core::BleManager ble{central};
  // Shared, so start-up and the rig hold the same manager; each case reads it after start-up.
  std::shared_ptr<settings::SettingsManager> settings = std::make_shared<settings::SettingsManager>();

  Rig() {
    app.state().manage(ble);
    app.state().manage(settings);
    manage_services(app.state(), Services{&shortcuts, &autostart, nullptr});
  }
  ~Rig() {
    // Disconnects the link and lets 30 virtual seconds pass before the members are destroyed.
    runtime.block_on(ble.disconnect());
    runtime.advance(30s);
  }
  // Writes the file directly, bypassing the manager, which keeps the defaults until start-up
  // loads.
  void store(const AppSettings& s) { settings::save_app_settings(s); }
  void start() { runtime.block_on(startup_task(app, settings)); }
  std::vector<std::string> main_log() { return app.fake_window("main")->log(); }
};

// A record with only the two launch flags set and every other field at its default.
AppSettings flags(bool autostart, bool minimised) {
  AppSettings s;
  s.autostart_enabled = autostart;
  s.start_minimized_to_tray = minimised;
  return s;
}

TEST(StartupTask, LaunchAtSignInReconcileAndMainWindow) {
  // system is what the launch-at-sign-in twin reports; rewritten says whether start-up stored a
  // reconciled record.
  struct Case {
    const char* name;
    AppSettings stored;
    std::optional<bool> system;  // none: the query fails
    AppSettings expect;
    bool rewritten;
    bool shown;
    std::vector<std::string> warnings;
  };
  // Where the stored autostart differs from the system, the system wins and the file is rewritten,
  // clearing minimised when autostart turns off; the window stays hidden only when both flags end
  // up on.
  const std::vector<Case> cases = {
      {"both off", flags(false, false), false, flags(false, false), false, true, {}},
      {"both on, minimised: stays hidden", flags(true, true), true, flags(true, true), false, false, {}},
      {"both on, not minimised", flags(true, false), true, flags(true, false), false, true, {}},
      {"stored on, system off: both flags off", flags(true, true), false, flags(false, false), true, true, {}},
      {"stored off, system on: minimised kept, hidden", flags(false, true), true, flags(true, true), true, false, {}},
      {"stored off, system on, not minimised", flags(false, false), true, flags(true, false), true, true, {}},
      {"minimised without autostart is left as stored", flags(false, true), false, flags(false, true), false, true, {}},
      {"query fails: the stored choice stands", flags(true, true), std::nullopt, flags(true, true), false, false,
       {"Failed to read the launch-at-sign-in state: no config folder"}},
      {"query fails with autostart off", flags(false, false), std::nullopt, flags(false, false), false, true,
       {"Failed to read the launch-at-sign-in state: no config folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.store(c.stored);
    // A failed query takes the place of a system value.
    if (c.system) rig.autostart.enabled = *c.system;
    else rig.autostart.query_failure = "no config folder";
    // The file text before start-up, compared byte for byte when nothing should be rewritten.
    const auto before = DataDirEnv::read(rig.env.file("app_settings.json"));
    auto rx = rig.settings->subscribe();
    rt::LogCapture logs;
    rig.start();

    EXPECT_EQ(rig.settings->get(), c.expect);
    // The file agrees with the published value, whether or not it was rewritten.
    EXPECT_EQ(settings::load_app_settings(), c.expect);
    if (!c.rewritten) {
      EXPECT_EQ(DataDirEnv::read(rig.env.file("app_settings.json")), before);
    }
    EXPECT_EQ(rig.autostart.calls, (std::vector<std::string>{"is_enabled"}));  // never changed here
    const auto state = rig.app.fake_window("main")->state();
    EXPECT_EQ(state.visible, c.shown);
    // A shown window is also focused; a hidden one gets only a hide call.
    EXPECT_EQ(rig.main_log(), c.shown ? (std::vector<std::string>{"show", "set_focus"}) : (std::vector<std::string>{"hide"}));
    EXPECT_EQ(logs.texts(STARTUP_LOG_TARGET), c.warnings);
    EXPECT_TRUE(rx.has_changed());  // the load was published
  }
}

TEST(StartupTask, DragShortcutRegistration) {
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> register_failure;
    std::vector<std::string> registered;
    std::vector<std::string> warnings;
  };
  // A text that does not parse falls back to the default with no warning, yet the record keeps the
  // stored text.
  const std::vector<Case> cases = {
      {"the stored one", "CommandOrControl+Alt+KeyD", {}, {"CommandOrControl+Alt+KeyD"}, {}},
      {"the default", DEFAULT_KEYS, {}, {DEFAULT_KEYS}, {}},
      {"does not parse: the default instead, silently", "Ctrl+Nope", {}, {DEFAULT_KEYS}, {}},
      {"registration fails: the stored text is quoted", "Ctrl+Nope", "grabbed by another client", {},
       {"Failed to register overlay drag shortcut 'Ctrl+Nope': grabbed by another client"}},
      {"registration of the stored one fails", "CommandOrControl+Alt+KeyD", "no keyboard", {},
       {"Failed to register overlay drag shortcut 'CommandOrControl+Alt+KeyD': no keyboard"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    AppSettings s;
    s.overlay_drag_shortcut = c.stored;
    rig.store(s);
    // Only the next registration fails and there is no retry, so nothing ends up registered; the
    // warning quotes the stored text even when the default was the one tried.
    if (c.register_failure) rig.shortcuts.fail_next_register(*c.register_failure);
    rt::LogCapture logs;
    rig.start();
    EXPECT_EQ(rig.shortcuts.registered(), c.registered);
    EXPECT_EQ(rig.settings->get().overlay_drag_shortcut, c.stored);  // the stored text stays
    EXPECT_EQ(logs.texts(STARTUP_LOG_TARGET), c.warnings);
    // Every record under the target is a warning, so the count equals the number of texts.
    EXPECT_EQ(logs.count(rt::LogLevel::warn, STARTUP_LOG_TARGET), c.warnings.size());
  }
}

TEST(StartupTask, RememberedSensorAutoConnect) {
  struct Case {
    const char* name;
    bool auto_connect;
    std::optional<std::string> prefs;  // ble_prefs.json
    bool advertising;
    bool scan_fails;
    core::BleStatus final_status;
    std::vector<std::string> lines;
  };
  // The remembered sensor in the upper case the scan reports, and the same address in lower case.
  const std::string pref = R"({"address": "0C:8C:DC:1A:2B:3C", "name": "My Strap"})";
  const std::string lower = R"({"address": "0c:8c:dc:1a:2b:3c", "name": "My Strap"})";
  // Auto-connect off or no usable file ends quietly; otherwise start-up logs its attempt, then any
  // scan or connect failure.
  const std::vector<Case> cases = {
      {"off", false, pref, true, false, core::BleStatus::idle, {}},
      {"no remembered sensor: no scan, no word", true, std::nullopt, true, false, core::BleStatus::idle, {}},
      {"invalid file: skipped silently", true, R"({"address": "0C:8C:DC:1A:2B:3C"})", true, false,
       core::BleStatus::idle, {}},
      {"connects", true, pref, true, false, core::BleStatus::connected,
       {"BLE auto-connect: attempting My Strap (0C:8C:DC:1A:2B:3C)"}},
      // The scan result matches; the connect is asked with the text as stored, which the link
      // manager compares byte for byte.
      {"address stored in lower case matches the scan", true, lower, true, false, core::BleStatus::idle,
       {"BLE auto-connect: attempting My Strap (0c:8c:dc:1a:2b:3c)",
        "BLE auto-connect failed: Device with address 0c:8c:dc:1a:2b:3c not found. Try scanning again."}},
      {"not advertising", true, pref, false, false, core::BleStatus::idle,
       {"BLE auto-connect: attempting My Strap (0C:8C:DC:1A:2B:3C)",
        "BLE auto-connect: 0C:8C:DC:1A:2B:3C not advertising, skipping connect"}},
      {"scan fails", true, pref, true, true, core::BleStatus::idle,
       {"BLE auto-connect: attempting My Strap (0C:8C:DC:1A:2B:3C)", "BLE auto-connect scan failed: No BLE adapter found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    AppSettings s;
    s.ble_auto_connect = c.auto_connect;
    rig.store(s);
    if (c.prefs) DataDirEnv::write(rig.env.file("ble_prefs.json"), *c.prefs);
    // The scan reports a different name, so a connected state reading My Strap shows the
    // remembered name was used.
    auto sensor = rig.adapter->add_sensor("0C:8C:DC:1A:2B:3C", "Advertised Name");
    sensor->advertise(c.advertising);
    // Declared out here so they outlive the start-up run below.
    std::shared_ptr<platform::testing::MemoryCentral> bare;
    std::optional<core::BleManager> no_adapter;
    if (c.scan_fails) {
      // A link manager whose platform has no adapter.
      bare = std::make_shared<platform::testing::MemoryCentral>();
      no_adapter.emplace(bare);
    }
    rt::LogCapture logs;
    if (c.scan_fails) {
      // A second app whose link manager has no adapter, so the scan fails; rig.ble is never used
      // and stays idle.
      shell::testing::FakeApp app(context_with_main());
      app.state().manage(*no_adapter);
      app.state().manage(rig.settings);
      rig.runtime.block_on(startup_task(app, rig.settings));
    } else {
      rig.start();
    }
    std::vector<std::string> lines;
    // Only the start-up target's lines, in order, whatever their level.
    for (const auto& r : logs.records())
      if (r.target == STARTUP_LOG_TARGET) lines.push_back(r.text);
    EXPECT_EQ(lines, c.lines);
    // rig.ble is the link manager start-up used in every case but the failing scan.
    const auto state = rig.ble.state();
    EXPECT_EQ(state.status, c.final_status);
    if (c.final_status == core::BleStatus::connected) {
      // The remembered texts, not the scan result's own.
      EXPECT_EQ(state.device_name, "My Strap");
      EXPECT_EQ(state.address, "0C:8C:DC:1A:2B:3C");
    }
  }
}

// A connected state writes the file only when its sensor differs from the one last written; other
// states and repeats write nothing.
TEST(LastSensorWriter, WritesEachNewSensorOnce) {
  DataDirEnv env;
  rt::Runtime runtime(rt::Runtime::manual());
  auto [tx, rx] = rt::Watch<core::BleState>::channel(core::BleState::idle());
  bool ended = false;
  // The receiver is passed by value, so the task owns it; ended records that the task returned.
  runtime.spawn([](rt::Watch<core::BleState>::Receiver rx, bool& ended) -> rt::Task<void> {
    co_await ble_prefs_task(std::move(rx));
    ended = true;
  }(rx, ended));
  // Lets the task reach its first wait before anything is published.
  runtime.run_until_idle();

  std::vector<std::optional<std::string>> files;  // the file after each publish
  auto publish = [&](core::BleState s) {
    tx.send(std::move(s));
    runtime.run_until_idle();
    files.push_back(DataDirEnv::read(env.file("ble_prefs.json")));
  };
  auto file_of = [](const char* address, const char* name) {
    return std::optional<std::string>(rt::json::dump_pretty(settings::to_json(settings::BleDevicePref{address, name})));
  };
  publish(core::BleState::connecting());
  publish(core::BleState::connected("Strap A", "AA:AA:AA:AA:AA:AA"));
  // Removing the file shows whether the repeat below would write it again.
  std::filesystem::remove(env.file("ble_prefs.json"));
  publish(core::BleState::connected("Strap A", "AA:AA:AA:AA:AA:AA"));  // twice for one connection
  publish(core::BleState::reconnecting("Strap A", "AA:AA:AA:AA:AA:AA", rt::mono_now()));
  publish(core::BleState::connected("Strap A", "AA:AA:AA:AA:AA:AA"));  // a reconnection
  publish(core::BleState::connected("Strap B", "BB:BB:BB:BB:BB:BB"));
  publish(core::BleState::connected("Strap A again", "AA:AA:AA:AA:AA:AA"));
  // One entry per publish above: the first connected state writes, the repeat and the reconnection
  // of the same sensor do not, and each change of sensor does.
  const std::vector<std::optional<std::string>> expect = {
      std::nullopt,
      file_of("AA:AA:AA:AA:AA:AA", "Strap A"),
      std::nullopt,  // not written again: the deleted file stays deleted
      std::nullopt,
      std::nullopt,
      file_of("BB:BB:BB:BB:BB:BB", "Strap B"),
      file_of("AA:AA:AA:AA:AA:AA", "Strap A again"),
  };
  EXPECT_EQ(files, expect);
  EXPECT_FALSE(ended);
  rt::LogCapture logs;
  { auto gone = std::move(tx); }
  runtime.run_until_idle();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace halvo::desktop
