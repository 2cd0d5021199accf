// Settings and remembered-sensor files: the strict reader, the file form, atomic writes, the
// wipe, and the manager's one order for loads and updates.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"
#include "settings/manager.hpp"
#include "settings/storage.hpp"
#include "settings_test_env.hpp"

namespace halvo::desktop::settings {
namespace {

namespace fs = std::filesystem;
using testing::DataDirEnv;
using testing::wait_for_count;
// The log target the tests filter on, so that warnings from elsewhere are not counted.
constexpr std::string_view SETTINGS_STORAGE_LOG_TARGET = "halvolab_lib::settings::storage";

// A plain function pointer, so only lambdas without captures fit. Each one changes a default
// AppSettings.
AppSettings with(void (*f)(AppSettings&)) {
  AppSettings s;
  f(s);
  return s;
}

// Both removal steps of the data reset, in its order.
void wipe_all() {
  // The sensor step goes before the file step, as in the data reset.
  wipe_app_data_files(WipeStep::sensor);
  wipe_app_data_files(WipeStep::files);
}

TEST(SettingsFile, DecodeTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<AppSettings> expect;  // none: defaults with the warning
    std::string error;                  // the warning's detail, when it is fixed here
  };
  // The array form takes fields by position, in the same order as the written file. Short arrays
  // keep defaults for the rest, and more than nine is rejected. Unknown keys are skipped even when
  // repeated, while a repeated known key fails. Enums must match case exactly, or come as an
  // object with one member whose value is null.
  const std::vector<Case> cases = {
      {"only one key", R"({"bleAutoConnect": true})", with([](AppSettings& s) { s.ble_auto_connect = true; }), ""},
      {"empty object", "{}", AppSettings{}, ""},
      {"unknown keys skipped, repeated or not", R"({"theme": 1, "theme": {"a": 1, "a": 2}, "autostartEnabled": true})",
       with([](AppSettings& s) { s.autostart_enabled = true; }), ""},
      {"all nine, reordered",
       R"({"marketingEmailOptIn": true, "onboardingCompleted": true, "overlayDragShortcut": "Alt+KeyD",
           "bleAutoConnect": true, "autoUpdateMode": "install", "autoUpdateEnabled": false,
           "startMinimizedToTray": true, "closeBehavior": "quit", "autostartEnabled": true})",
       AppSettings{true, CloseBehavior::quit, true, false, AutoUpdateMode::install, true, "Alt+KeyD", true, true}, ""},
      {"repeated record key", R"({"autostartEnabled": true, "autostartEnabled": false})", std::nullopt,
       "duplicate field `autostartEnabled`"},
      {"array of two", R"([true, "quit"])", with([](AppSettings& s) {
         s.autostart_enabled = true;
         s.close_behavior = CloseBehavior::quit;
       }),
       ""},
      {"empty array", "[]", AppSettings{}, ""},
      {"array of nine", R"([false, "minimizeToTray", false, true, "notify", true, "F5", false, true])",
       with([](AppSettings& s) {
         // Positions 6, 7 and 9 of the nine differ from the defaults.
         s.ble_auto_connect = true;
         s.overlay_drag_shortcut = "F5";
         s.marketing_email_opt_in = true;
       }),
       ""},
      {"array of ten", R"([false, "minimizeToTray", false, true, "notify", true, "F5", false, true, false])",
       std::nullopt, "invalid length 10, expected struct AppSettings with 9 elements"},
      {"null boolean", R"({"autostartEnabled": null})", std::nullopt,
       "invalid type: null, expected a boolean at key `autostartEnabled`"},
      {"number boolean", R"({"bleAutoConnect": 1})", std::nullopt,
       "invalid type: integer `1`, expected a boolean at key `bleAutoConnect`"},
      {"string boolean", R"({"onboardingCompleted": "true"})", std::nullopt, ""},
      {"shortcut not a string", R"({"overlayDragShortcut": 5})", std::nullopt, ""},
      {"enum in another case", R"({"closeBehavior": "Quit"})", std::nullopt,
       "unknown variant `Quit`, expected `quit` or `minimizeToTray` at key `closeBehavior`"},
      {"enum as unit object", R"({"closeBehavior": {"quit": null}})",
       with([](AppSettings& s) { s.close_behavior = CloseBehavior::quit; }), ""},
      {"enum object with a value", R"({"closeBehavior": {"quit": 1}})", std::nullopt, ""},
      {"enum object with two members", R"({"autoUpdateMode": {"install": null, "notify": null}})", std::nullopt, ""},
      {"enum object repeating its member", R"({"autoUpdateMode": {"install": null, "install": null}})", std::nullopt,
       "duplicate field `install`"},
      {"enum as number", R"({"autoUpdateMode": 1})", std::nullopt, ""},
      {"string at the top", R"("quit")", std::nullopt, ""},
      {"null at the top", "null", std::nullopt, ""},
      {"empty file", "", std::nullopt, ""},
      {"text after the value", R"({"bleAutoConnect": true} x)", std::nullopt, ""},
      {"second value", R"({} {})", std::nullopt, ""},
      {"white space around", " \t\r\n{\"bleAutoConnect\": true}\r\n ",
       with([](AppSettings& s) { s.ble_auto_connect = true; }), ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, ""},
      {"one bad field spoils the rest", R"({"bleAutoConnect": true, "closeBehavior": "close"})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataDirEnv env;
    // Each case writes its raw text into a fresh data folder.
    DataDirEnv::write(env.file("app_settings.json"), c.text);
    rt::LogCapture logs;
    const AppSettings got = load_app_settings();
    // A rejected file gives exactly the defaults, never a partial mix.
    EXPECT_EQ(got, c.expect.value_or(AppSettings{}));
    const auto texts = logs.texts(SETTINGS_STORAGE_LOG_TARGET);
    if (c.expect) {
      EXPECT_TRUE(texts.empty());
    } else {
      // Exactly one warning, whose text starts with the path and an em dash (U+2014) before the
      // detail.
      ASSERT_EQ(texts.size(), 1u);
      const std::string prefix = "Failed to parse " + env.file("app_settings.json").string() +
                                 " \u2014 falling back to defaults: ";
      // rfind with position 0 is a starts-with test.
      EXPECT_EQ(texts[0].rfind(prefix, 0), 0u) << texts[0];
      // The detail is compared only where the case gives one.
      if (!c.error.empty()) {
        EXPECT_EQ(texts[0].substr(prefix.size()), c.error);
      }
      EXPECT_EQ(logs.count(rt::LogLevel::warn, SETTINGS_STORAGE_LOG_TARGET), 1u);
    }
    // Loading never writes.
    EXPECT_EQ(DataDirEnv::read(env.file("app_settings.json")), c.text);
  }
}

TEST(SettingsFile, SilentDefaultsWithoutAReadableFile) {
  struct Case {
    const char* name;
    void (*prepare)(DataDirEnv&);
  };
  // No file, text that is not UTF-8, a folder where the file should be, and no application-data
  // folder all give the defaults with nothing logged. Malformed JSON, by contrast, warns.
  const Case cases[] = {
      {"no file", [](DataDirEnv&) {}},
      {"not UTF-8", [](DataDirEnv& e) { DataDirEnv::write(e.file("app_settings.json"), "{\"a\": \"\xff\"}"); }},
      {"a folder in its place", [](DataDirEnv& e) { fs::create_directories(e.file("app_settings.json")); }},
      {"no application-data folder", [](DataDirEnv& e) { e.without_app_data(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataDirEnv env;
    c.prepare(env);
    rt::LogCapture logs;
    EXPECT_EQ(load_app_settings(), AppSettings{});
    EXPECT_TRUE(logs.records().empty());
    // The remembered sensor is simply absent in the same cases.
    EXPECT_EQ(load_ble_prefs(), std::nullopt);
  }
}

TEST(SettingsFile, WrittenPrettyWithTwoSpacesAndNoFinalLineBreak) {
  DataDirEnv env;
  AppSettings s;
  // The quotes in the shortcut must come out escaped in the file.
  s.overlay_drag_shortcut = "Ctrl+\"Q\"";
  save_app_settings(s);
  EXPECT_EQ(DataDirEnv::read(env.file("app_settings.json")),
            "{\n"
            "  \"autostartEnabled\": false,\n"
            "  \"closeBehavior\": \"minimizeToTray\",\n"
            "  \"startMinimizedToTray\": false,\n"
            "  \"autoUpdateEnabled\": true,\n"
            "  \"autoUpdateMode\": \"notify\",\n"
            "  \"bleAutoConnect\": false,\n"
            "  \"overlayDragShortcut\": \"Ctrl+\\\"Q\\\"\",\n"
            "  \"onboardingCompleted\": false,\n"
            "  \"marketingEmailOptIn\": false\n"
            "}");
  // The pretty file reads back to the same settings.
  EXPECT_EQ(load_app_settings(), s);
  // The compact form the interface receives has the same keys in the same order.
  EXPECT_EQ(rt::json::dump(to_json(AppSettings{})),
            R"({"autostartEnabled":false,"closeBehavior":"minimizeToTray","startMinimizedToTray":false,)"
            R"("autoUpdateEnabled":true,"autoUpdateMode":"notify","bleAutoConnect":false,)"
            R"("overlayDragShortcut":"CommandOrControl+Shift+Space","onboardingCompleted":false,"marketingEmailOptIn":false})");

  // The remembered sensor is written in the same pretty form: two-space indent and no final line
  // break.
  save_ble_prefs(BleDevicePref{"AA:BB:CC:DD:EE:FF", "Strap"});
  EXPECT_EQ(DataDirEnv::read(env.file("ble_prefs.json")),
            "{\n  \"address\": \"AA:BB:CC:DD:EE:FF\",\n  \"name\": \"Strap\"\n}");
  EXPECT_EQ(load_ble_prefs(), (BleDevicePref{"AA:BB:CC:DD:EE:FF", "Strap"}));
}

TEST(SettingsFile, RememberedSensorTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<BleDevicePref> expect;
  };
  // An object with extra keys or an array of exactly two strings is accepted. Every other form
  // gives nullopt, and the loop checks that none of them logs anything.
  const std::vector<Case> cases = {
      {"object", R"({"address": "AA:BB:CC:DD:EE:FF", "name": "H10", "extra": 1})",
       BleDevicePref{"AA:BB:CC:DD:EE:FF", "H10"}},
      {"array of two", R"(["AA:BB:CC:DD:EE:FF", "H10"])", BleDevicePref{"AA:BB:CC:DD:EE:FF", "H10"}},
      {"no name", R"({"address": "AA:BB:CC:DD:EE:FF"})", std::nullopt},
      {"array of one", R"(["AA:BB:CC:DD:EE:FF"])", std::nullopt},
      {"array of three", R"(["A", "B", "C"])", std::nullopt},
      {"name not a string", R"({"address": "A", "name": null})", std::nullopt},
      {"repeated address", R"({"address": "A", "address": "B", "name": "N"})", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF[\"A\", \"B\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataDirEnv env;
    DataDirEnv::write(env.file("ble_prefs.json"), c.text);
    rt::LogCapture logs;
    EXPECT_EQ(load_ble_prefs(), c.expect);
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST(SettingsFile, FailedWriteKeepsTheOldFileAndWarns) {
  DataDirEnv env;
  AppSettings first;
  first.ble_auto_connect = true;
  // A first good save, whose bytes the failed save must leave in place.
  save_app_settings(first);
  const auto before = DataDirEnv::read(env.file("app_settings.json"));

  rt::LogCapture logs;
  {
    // While crash is in scope, the expectations below show both saves failing: the old settings
    // file is kept, no sensor file appears, and no temporary file is left.
    rt::FailBeforeRename crash;
    AppSettings second;
    second.onboarding_completed = true;
    save_app_settings(second);
    save_ble_prefs(BleDevicePref{"A", "B"});
  }

  EXPECT_EQ(DataDirEnv::read(env.file("app_settings.json")), before);
  EXPECT_EQ(DataDirEnv::read(env.file("ble_prefs.json")), std::nullopt);
  EXPECT_EQ(env.names_of_app_data(), (std::vector<std::string>{"app_settings.json"}));  // no temporary left
  const auto texts = logs.texts(SETTINGS_STORAGE_LOG_TARGET);
  // One warning per failed file, in the order of the saves.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("Failed to persist app_settings.json: ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1].rfind("Failed to persist ble_prefs.json: ", 0), 0u) << texts[1];
}

TEST(SettingsFile, NothingWrittenWithoutAnApplicationDataFolder) {
  DataDirEnv env;
  // With no application-data folder, saves and wipes do nothing, both paths are nullopt and
  // nothing is logged.
  env.without_app_data();
  rt::LogCapture logs;
  save_app_settings(AppSettings{});
  save_ble_prefs(BleDevicePref{"A", "B"});
  wipe_all();
  EXPECT_EQ(app_settings_path(), std::nullopt);
  EXPECT_EQ(ble_prefs_path(), std::nullopt);
  EXPECT_TRUE(logs.records().empty());
  // Nothing was created under the environment's root either.
  EXPECT_FALSE(fs::exists(env.root() / "data"));
}

TEST(SettingsFile, WipeRemovesTheStoredFilesAndFolders) {
  DataDirEnv env;
  for (const char* f : {"app_settings.json", "ble_prefs.json", "overlay_prefs.json", "export_format.txt",
                        "anon_id_not_listed"})
    DataDirEnv::write(env.file(f), "x");
  DataDirEnv::write(env.file("sessions/session_1.csv"), "x");
  DataDirEnv::write(env.file("overlays/neon/manifest.json"), "{}");
  DataDirEnv::write(env.file("telemetry/anon_id"), "id");
  // The web views' own storage, where the page keeps its theme.
  DataDirEnv::write(env.file("webview/storage/LocalStorage/localstorage.sqlite3"), "x");
  rt::LogCapture logs;
  // The remembered sensor goes first, alone.
  wipe_app_data_files(WipeStep::sensor);
  EXPECT_EQ(env.names_of_app_data(),
            (std::vector<std::string>{"anon_id_not_listed", "app_settings.json", "export_format.txt", "overlay_prefs.json",
                                      "overlays", "sessions", "telemetry", "webview"}));
  // The file step removes the settings, overlay prefs, export format, and the overlays and
  // sessions folders. The unlisted file, telemetry and the web views' storage stay.
  wipe_app_data_files(WipeStep::files);
  EXPECT_EQ(env.names_of_app_data(), (std::vector<std::string>{"anon_id_not_listed", "telemetry", "webview"}));
  EXPECT_TRUE(fs::exists(env.file("telemetry/anon_id")));
  EXPECT_TRUE(fs::exists(env.file("webview/storage/LocalStorage/localstorage.sqlite3")));
  EXPECT_TRUE(logs.records().empty());  // missing entries are skipped without a word
}

TEST(SettingsFile, WipeWarnsAndGoesOnWhenARemovalFails) {
  DataDirEnv env;
  // A non-empty folder where a file is expected cannot be removed as a file.
  DataDirEnv::write(env.file("ble_prefs.json/inner"), "x");
  DataDirEnv::write(env.file("export_format.txt"), "csv");
  rt::LogCapture logs;
  // The folder at ble_prefs.json gives one warning, and the wipe goes on to remove
  // export_format.txt.
  wipe_all();
  const auto texts = logs.texts(SETTINGS_STORAGE_LOG_TARGET);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("Failed to remove " + env.file("ble_prefs.json").string() + ": ", 0), 0u) << texts[0];
  EXPECT_FALSE(fs::exists(env.file("export_format.txt")));
}

TEST(SettingsManager, LoadPublishesAndUpdateWritesAndWakesEvenWhenUnchanged) {
  DataDirEnv env;
  rt::Runtime runtime(rt::Runtime::manual());
  SettingsManager m;
  auto rx = m.subscribe();
  // A new receiver starts with nothing unseen.
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(m.get(), AppSettings{});

  DataDirEnv::write(env.file("app_settings.json"), R"({"closeBehavior": "quit"})");
  // load reads the file and publishes its value to the receivers.
  runtime.block_on(m.load());
  EXPECT_EQ(m.get().close_behavior, CloseBehavior::quit);
  EXPECT_TRUE(m.subscribe().has_changed());  // a new receiver still sees the load as unseen
  EXPECT_TRUE(rx.has_changed());
  (void)rx.borrow_and_mark();

  const AppSettings same = m.get();
  // An update that does not change the value still publishes, marks the receiver changed and
  // writes the pretty file.
  EXPECT_EQ(runtime.block_on(m.update(same)), same);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(DataDirEnv::read(env.file("app_settings.json")), rt::json::dump_pretty(to_json(same)));

  // A failed write is only logged: the value is published and answered all the same.
  rt::LogCapture logs;
  AppSettings next = same;
  next.ble_auto_connect = true;
  {
    rt::FailBeforeRename crash;
    // The failed write is only logged. The update still returns the new value and publishes it.
    EXPECT_EQ(runtime.block_on(m.update(next)), next);
  }
  EXPECT_EQ(m.get(), next);
  EXPECT_EQ(logs.count(rt::LogLevel::warn, SETTINGS_STORAGE_LOG_TARGET), 1u);
}

// Updates from many threads: the file and the channel end with the same value, and every
// update's save happened under the one lock (no torn or interleaved file).
TEST(SettingsManager, ConcurrentUpdatesLeaveFileAndChannelInOneOrder) {
  DataDirEnv env;
  // A threaded runtime, so the updates truly overlap.
  rt::Runtime runtime(rt::Runtime::Options{rt::Runtime::Mode::threaded, 4, 2});
  runtime.start();
  // Shared ownership keeps the manager alive in every task, however long the tasks run.
  auto m = std::make_shared<SettingsManager>();
  constexpr int UPDATES = 64;
  std::atomic<int> done{0};
  for (int i = 0; i < UPDATES; ++i) {
    // The manager, the index and the counter are passed as parameters, not captures. A coroutine
    // copies its parameters into its frame, while captures would belong to the temporary lambda,
    // which is destroyed once spawn has the task.
    runtime.spawn([](std::shared_ptr<SettingsManager> m, int i, std::atomic<int>& done) -> rt::Task<void> {
      AppSettings s;
      s.overlay_drag_shortcut = "F" + std::to_string(i);
      // Two fields vary with i, so a file mixed from two updates would not match any single
      // update.
      s.ble_auto_connect = (i % 2) == 0;
      (void)co_await m->update(s);
      done.fetch_add(1);
    }(m, i, done));
  }
  const bool finished = wait_for_count(done, UPDATES);
  // The runtime is stopped before the assertion, so its threads end even when the wait timed out.
  runtime.stop();
  ASSERT_TRUE(finished) << done.load() << " of " << UPDATES << " updates ended";
  // The last value written to the file is the value the manager holds.
  EXPECT_EQ(load_app_settings(), m->get());
}

}  // namespace
}  // namespace halvo::desktop::settings
