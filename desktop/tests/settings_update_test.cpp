// update_app_settings on the in-memory service twins: what is stored and answered, which
// services are asked, what is logged; the argument road through the command table; and two
// updates at once staying in one order.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/table.hpp"
#include "halvo/platform/shell/services/accelerator.hpp"
#include "halvo/platform/shell/services/twins.hpp"
#include "halvo/platform/shell/testing/fake_app.hpp"
#include "halvo/rt/rt.hpp"
#include "settings/storage.hpp"
#include "settings/update_command.hpp"
#include "settings_test_env.hpp"

namespace halvo::desktop::settings {
namespace {

namespace shell = platform::shell;
using testing::DataDirEnv;
using testing::wait_for_count;
// Every message the settings command logs during an update is read from this target; the table
// test checks both the texts and the warning count there, so each expected entry must be a
// warning.
constexpr std::string_view SETTINGS_COMMANDS_LOG_TARGET = "halvolab_lib::settings::commands";
// The shortcut text of a default AppSettings, which is also how the shortcut twin reports it once
// registered.
const std::string DEFAULT_KEYS = "CommandOrControl+Shift+Space";

// Used only on text known to parse; it turns a stored shortcut into the accelerator text the twin
// lists as registered.
shell::Accelerator accel(std::string_view text) { return shell::parse_accelerator(text).value(); }

// The shortcut twin gets a handler that ignores events; services() hands out pointers into this
// struct, so it must outlive every update that is given them, and the third service slot stays
// null.
struct Twins {
  shell::testing::MemoryShortcuts shortcuts{[](const shell::ShortcutEvent&) {}};
  shell::testing::MemoryAutostart autostart;
  Services services() { return Services{&shortcuts, &autostart, nullptr}; }
};

// A manager holding `stored` (as loaded at start-up), with the stored shortcut registered
// when it parses and launch at sign-in in line with it.
void start_with(rt::Runtime& runtime, SettingsManager& m, Twins& t, const AppSettings& stored) {
  // The file is written first and then loaded, so the manager starts from what a start-up would
  // read.
  save_app_settings(stored);
  runtime.block_on(m.load());
  // A stored text that does not parse is left unregistered, which is what the "old text does not
  // parse" case relies on to expect no unregister call.
  if (auto a = shell::parse_accelerator(stored.overlay_drag_shortcut)) (void)t.shortcuts.register_shortcut(a.value());
  // The autostart twin is set to match the stored choice and its call list emptied, so a case's
  // autostart_calls hold only calls made by the update; the shortcut log is not cleared but
  // measured in the loop instead.
  t.autostart.enabled = stored.autostart_enabled;
  t.autostart.calls.clear();
}

TEST(UpdateAppSettings, Table) {
  struct Case {
    const char* name;
    AppSettings stored;
    AppSettings next;
    std::optional<std::string> enable_failure, disable_failure, register_failure;
    std::optional<AppSettings> answer;  // none: the command fails with `error`
    std::string error;
    std::vector<std::string> warnings;
    std::vector<std::string> autostart_calls;
    std::vector<std::string> shortcut_calls;  // after the start-up registration
    // The accelerators still registered after the update, whether it succeeded or not.
    std::vector<std::string> registered;
  };
  // Stored as `on`, an update to `off_minimised` yields AppSettings{}: with launch at sign-in off,
  // start-minimised is cleared too.
  AppSettings on;  // launch at sign-in on, started minimised
  on.autostart_enabled = true;
  on.start_minimized_to_tray = true;
  // Differs from `on` only in start-minimised, so going from it to `on` shows that the autostart
  // service is asked only when autostart_enabled itself changes.
  AppSettings on_minimised_false = on;
  on_minimised_false.start_minimized_to_tray = false;
  AppSettings off_minimised = AppSettings{};
  off_minimised.start_minimized_to_tray = true;
  AppSettings keys_d;
  keys_d.overlay_drag_shortcut = "CommandOrControl+Alt+KeyD";
  AppSettings keys_bad;
  keys_bad.overlay_drag_shortcut = "Ctrl+Nope";
  AppSettings hand_edited;
  hand_edited.overlay_drag_shortcut = "not a shortcut";
  AppSettings on_keys_bad = keys_bad;
  on_keys_bad.autostart_enabled = true;
  // The parser's own message, so the expected error repeats it without fixing its wording here.
  const std::string bad_parse = shell::parse_accelerator("Ctrl+Nope").error();

  // In "registration refused", the failure is injected for one register only: the log reads
  // unregister default, register KeyD (refused), register default again, and the old shortcut
  // stays registered; in the last case the enable call has already happened when the shortcut is
  // rejected, yet the file and manager stay as stored.
  const std::vector<Case> cases = {
      {"nothing changes", AppSettings{}, AppSettings{}, {}, {}, {}, AppSettings{}, "", {}, {}, {}, {DEFAULT_KEYS}},
      {"autostart turned on", AppSettings{}, on, {}, {}, {}, on, "", {}, {"enable"}, {}, {DEFAULT_KEYS}},
      {"autostart refused", AppSettings{}, on, "no autostart folder", {}, {}, AppSettings{}, "",
       {"Failed to enable autostart: no autostart folder"}, {"enable"}, {}, {DEFAULT_KEYS}},
      {"autostart turned off forces start-minimised off", on, off_minimised, {}, {}, {}, AppSettings{}, "", {},
       {"disable"}, {}, {DEFAULT_KEYS}},
      {"turning off refused keeps it on", on, off_minimised, {}, "read-only", {}, on, "",
       {"Failed to disable autostart: read-only"}, {"disable"}, {}, {DEFAULT_KEYS}},
      {"start-minimised without autostart", AppSettings{}, off_minimised, {}, {}, {}, AppSettings{}, "", {}, {}, {},
       {DEFAULT_KEYS}},
      {"autostart unchanged is not asked", on_minimised_false, on, {}, {}, {}, on, "", {}, {}, {}, {DEFAULT_KEYS}},
      {"new shortcut", AppSettings{}, keys_d, {}, {}, {}, keys_d, "", {}, {},
       {"unregister " + DEFAULT_KEYS, "register CommandOrControl+Alt+KeyD"}, {"CommandOrControl+Alt+KeyD"}},
      {"invalid shortcut", AppSettings{}, keys_bad, {}, {}, {}, std::nullopt, "Invalid shortcut 'Ctrl+Nope': " + bad_parse,
       {}, {}, {}, {DEFAULT_KEYS}},
      {"registration refused puts the old one back", AppSettings{}, keys_d, {}, {}, "grabbed by another client",
       std::nullopt, "Failed to register shortcut: grabbed by another client", {}, {},
       {"unregister " + DEFAULT_KEYS, "register CommandOrControl+Alt+KeyD", "register " + DEFAULT_KEYS},
       {DEFAULT_KEYS}},
      {"old text does not parse: nothing unregistered", hand_edited, keys_d, {}, {}, {}, keys_d, "", {}, {},
       {"register CommandOrControl+Alt+KeyD"}, {"CommandOrControl+Alt+KeyD"}},
      {"a change of case is a change", AppSettings{},
       [] {
         // Differs from DEFAULT_KEYS only in letter case; the update treats it as a change
         // (unregister, register), the answer keeps the lower-case text, and the twin lists the
         // accelerator as DEFAULT_KEYS.
         AppSettings s;
         s.overlay_drag_shortcut = "commandorcontrol+shift+space";
         return s;
       }(),
       {}, {}, {},
       [] {
         AppSettings s;
         s.overlay_drag_shortcut = "commandorcontrol+shift+space";
         return s;
       }(),
       "", {}, {}, {"unregister " + DEFAULT_KEYS, "register " + DEFAULT_KEYS}, {DEFAULT_KEYS}},
      {"autostart changed, shortcut invalid: the system keeps the change, the file does not", AppSettings{}, on_keys_bad,
       {}, {}, {}, std::nullopt, "Invalid shortcut 'Ctrl+Nope': " + bad_parse, {}, {"enable"}, {}, {DEFAULT_KEYS}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh data folder per case, so each case's file holds only its own stored settings.
    DataDirEnv env;
    // A manual runtime: block_on drives the update to its end on this thread.
    rt::Runtime runtime(rt::Runtime::manual());
    SettingsManager m;
    Twins t;
    start_with(runtime, m, t, c.stored);
    // Entries up to here come from start_with's registration; only later ones are compared with
    // shortcut_calls.
    const auto shortcut_log_before = t.shortcuts.log().size();
    t.autostart.enable_failure = c.enable_failure;
    t.autostart.disable_failure = c.disable_failure;
    // Only the next register call fails, so putting the old shortcut back afterwards succeeds.
    if (c.register_failure) t.shortcuts.fail_next_register(*c.register_failure);
    // The current value is marked seen, so has_changed reports only what the update publishes.
    auto rx = m.subscribe();
    (void)rx.borrow_and_mark();
    // Kept so a failed update can be shown to leave the file byte for byte as it was.
    const auto file_before = DataDirEnv::read(env.file("app_settings.json"));

    // Captures only what is logged from here on, that is during the update.
    rt::LogCapture logs;
    auto got = runtime.block_on(apply_settings_update(m, t.services(), c.next));

    if (c.answer) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), *c.answer);
      EXPECT_EQ(m.get(), *c.answer);
      EXPECT_EQ(load_app_settings(), *c.answer);
      EXPECT_TRUE(rx.has_changed());  // published, also when equal
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      // On failure the manager, the file and the watch all stay as they were, even when a service
      // was already called.
      EXPECT_EQ(m.get(), c.stored);
      EXPECT_EQ(DataDirEnv::read(env.file("app_settings.json")), file_before);
      EXPECT_FALSE(rx.has_changed());
    }
    EXPECT_EQ(logs.texts(SETTINGS_COMMANDS_LOG_TARGET), c.warnings);
    EXPECT_EQ(logs.count(rt::LogLevel::warn, SETTINGS_COMMANDS_LOG_TARGET), c.warnings.size());
    EXPECT_EQ(t.autostart.calls, c.autostart_calls);
    const auto log = t.shortcuts.log();
    // Drops the start-up entries counted before the update.
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(shortcut_log_before), log.end()),
              c.shortcut_calls);
    EXPECT_EQ(t.shortcuts.registered(), c.registered);
  }
}

// The command as the page calls it: argument errors from the dispatcher's convention, the
// answer as the record's JSON.
TEST(UpdateAppSettings, ThroughTheCommandTable) {
  DataDirEnv env;
  rt::Runtime runtime(rt::Runtime::manual());
  shell::testing::FakeApp app;
  auto manager = std::make_shared<SettingsManager>();
  Twins t;
  // Manager and services go into the app state, where the command looks them up when invoked.
  ASSERT_TRUE(app.state().manage(manager));
  manage_services(app.state(), t.services());
  register_commands(app.ipc().commands());
  const shell::Caller main{"main", "halvo://localhost/index.html"};

  auto call = [&](const char* payload) {
    return runtime.block_on(app.invoke(main, "update_app_settings", rt::json::parse_strict(payload)));
  };
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
    std::string text;
  };
  // The answer is always the full record built from `next` with defaults filled in, not a merge
  // with what is stored: after the first case set bleAutoConnect, the array form answers it false;
  // the array gives fields by position, here autostartEnabled then closeBehavior.
  const Case cases[] = {
      {"missing keys take the defaults", R"({"next": {"bleAutoConnect": true, "unknown": 1}})", true,
       R"({"autostartEnabled":false,"closeBehavior":"minimizeToTray","startMinimizedToTray":false,)"
       R"("autoUpdateEnabled":true,"autoUpdateMode":"notify","bleAutoConnect":true,)"
       R"("overlayDragShortcut":"CommandOrControl+Shift+Space","onboardingCompleted":false,"marketingEmailOptIn":false})"},
      {"no next", R"({})", false,
       "invalid args `next` for command `update_app_settings`: command update_app_settings missing required key next"},
      {"a bad field", R"({"next": {"closeBehavior": "Quit"}})", false,
       "invalid args `next` for command `update_app_settings`: unknown variant `Quit`, expected `quit` or "
       "`minimizeToTray` at key `closeBehavior`"},
      {"array form", R"({"next": [true, "quit"]})", true,
       R"({"autostartEnabled":true,"closeBehavior":"quit","startMinimizedToTray":false,)"
       R"("autoUpdateEnabled":true,"autoUpdateMode":"notify","bleAutoConnect":false,)"
       R"("overlayDragShortcut":"CommandOrControl+Shift+Space","onboardingCompleted":false,"marketingEmailOptIn":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppSettings before = manager->get();
    auto reply = call(c.payload);
    EXPECT_EQ(reply.ok(), c.ok);
    EXPECT_EQ(reply.text(), c.text);
    // A rejected call must not have changed the shared manager, since later cases run against it.
    if (!c.ok) {
      EXPECT_EQ(manager->get(), before);
    }
  }
}

// Many updates at once, from several threads: each compares against what the one before it
// stored, so exactly the stored shortcut is left registered.
TEST(UpdateAppSettings, ConcurrentUpdatesDoNotInterleave) {
  DataDirEnv env;
  Twins t;
  auto m = std::make_shared<SettingsManager>();
  {
    // The manual runtime serves only the start-up load and ends with this scope, before the
    // threaded one is made.
    rt::Runtime manual(rt::Runtime::manual());
    start_with(manual, *m, t, AppSettings{});
  }
  rt::Runtime runtime(rt::Runtime::Options{rt::Runtime::Mode::threaded, 4, 2});
  runtime.start();
  constexpr int UPDATES = 40;
  std::atomic<int> done{0}, failed{0};
  const char* keys = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < UPDATES; ++i) {
    AppSettings n;
    // Alternates Shift and Alt and cycles the letters, e.g. i = 1 and i = 27 both give
    // "CommandOrControl+Alt+KeyB", so some updates ask for a shortcut already stored.
    n.overlay_drag_shortcut = std::string("CommandOrControl+") + (i % 2 ? "Alt+Key" : "Shift+Key") + keys[i % 26];
    // The lambda captures nothing and takes everything as parameters: a coroutine keeps its
    // parameters in its frame, but the lambda object, a temporary, is gone after this statement.
    runtime.spawn([](std::shared_ptr<SettingsManager> m, Services s, AppSettings n, std::atomic<int>& done,
                     std::atomic<int>& failed) -> rt::Task<void> {
      auto r = co_await apply_settings_update(*m, s, std::move(n));
      if (!r) failed.fetch_add(1);
      done.fetch_add(1);
    }(m, t.services(), n, done, failed));
  }
  // Waits before stopping, and stops before asserting, so a timed-out wait still shuts the runtime
  // down before the test returns.
  const bool finished = wait_for_count(done, UPDATES);
  runtime.stop();
  ASSERT_TRUE(finished) << done.load() << " of " << UPDATES << " updates ended";
  EXPECT_EQ(failed.load(), 0);
  // Exactly one shortcut left registered, the one last stored, in the twin's text form.
  EXPECT_EQ(t.shortcuts.registered(), (std::vector<std::string>{accel(m->get().overlay_drag_shortcut).text()}));
  EXPECT_EQ(load_app_settings(), m->get());
}

}  // namespace
}  // namespace halvo::desktop::settings
