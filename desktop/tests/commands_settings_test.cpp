// The settings read and the data reset against the real managers, in a temporary
// application-data folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "commands_fixture.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/telemetry/storage.hpp"

namespace halvo::desktop::testing {
namespace {

const char* DEFAULTS =
    R"({"autostartEnabled":false,"closeBehavior":"minimizeToTray","startMinimizedToTray":false,)"
    R"("autoUpdateEnabled":true,"autoUpdateMode":"notify","bleAutoConnect":false,)"
    R"("overlayDragShortcut":"CommandOrControl+Shift+Space","onboardingCompleted":false,"marketingEmailOptIn":false})";

// A folder whose entries cannot be removed while this lives: immutable where the process may
// set that (root), else without write permission.
class Undeletable {
 public:
  explicit Undeletable(fs::path dir) : dir_(std::move(dir)) {
    immutable_ = set_immutable(true);
    if (!immutable_) fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  ~Undeletable() {
    if (immutable_) set_immutable(false);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }
  // Whether removing an entry really fails here (root ignores permissions).
  bool holds() const {
    const fs::path probe = dir_ / "keep";
    std::error_code ec;
    return !fs::remove(probe, ec) && fs::exists(probe);
  }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  fs::path dir_;
  bool immutable_ = false;
};

class SettingsCommands : public CommandsFixture {
 protected:
  SettingsCommands() { init_telemetry(); }

  fs::path data(std::string_view name) const { return home.app_dir() / name; }
  fs::path telemetry_folder() const { return halvo::telemetry::telemetry_dir(home.app_dir()); }
  void put(const fs::path& p, std::string_view text = "x") {
    fs::create_directories(p.parent_path());
    ASSERT_FALSE(rt::write_file_atomic(p, text));
  }
  // Everything a used installation keeps in its folder.
  void fill() {
    for (const char* name : {"app_settings.json", "ble_prefs.json", "overlay_prefs.json", "overlay_state.json",
                             "export_format.txt"})
      put(data(name), "{}");
    put(data("overlays") / "neon" / "manifest.json");
    put(data("sessions") / "session_20240101_000000.csv");
    put(data("sessions") / "active_session.json");
    put(data("webview") / "storage" / "localstorage.sqlite3");
    ASSERT_EQ(call("telemetry_set_consent", R"({"optIn":false})"), Reply::null());
  }
  std::string anon_id() const { return rt::read_file(telemetry_folder() / "anon_id").value_or("<none>"); }
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void connect() {
    strap = sensor();
    ASSERT_TRUE(call("scan_devices").ok());
    ASSERT_EQ(call("connect_device", R"({"address":"0C:8C:DC:1A:2B:3C","name":"Polar H10"})"), Reply::null());
  }

  std::shared_ptr<platform::testing::MemorySensor> strap;
};

TEST_F(SettingsCommands, SettingsReadAnswersTheDefaultsUntilLoadedThenTheStoredValue) {
  EXPECT_EQ(call("get_app_settings"), ok_json(DEFAULTS));
  settings::AppSettings next;
  next.close_behavior = settings::CloseBehavior::quit;
  next.marketing_email_opt_in = true;
  rt.block_on(settings->update(next));
  const Value answer = Value::parse(call("get_app_settings").text());
  EXPECT_EQ(answer.at("closeBehavior"), "quit");
  EXPECT_EQ(answer.at("marketingEmailOptIn"), true);
}

TEST_F(SettingsCommands, ResetLeavesAFirstStart) {
  fill();
  autostart->enabled = true;
  const std::string old_id = anon_id();
  auto settings_rx = settings->subscribe();
  EXPECT_EQ(call("reset_app_data"), Reply::null());

  // The web views' storage stays: the theme survives a reset.
  EXPECT_EQ(names(home.app_dir()), (std::vector<std::string>{"app_settings.json", "telemetry", "webview"}));
  EXPECT_EQ(names(data("webview") / "storage"), std::vector<std::string>{"localstorage.sqlite3"});
  EXPECT_EQ(names(telemetry_folder()), std::vector<std::string>{"anon_id"});
  EXPECT_NE(anon_id(), old_id);
  EXPECT_EQ(call("telemetry_get_consent"), ok_json("true"));
  EXPECT_EQ(rt.block_on(telemetry->state()).first_launch, true);
  EXPECT_FALSE(autostart->enabled);
  EXPECT_TRUE(settings_rx.has_changed());
  EXPECT_EQ(call("get_app_settings"), ok_json(DEFAULTS));
  EXPECT_EQ(Value::parse(rt::read_file(data("app_settings.json")).value()), Value::parse(DEFAULTS));
  EXPECT_EQ(ble->state(), core::BleState::idle());
  EXPECT_TRUE(logs.contains(rt::LogLevel::info, "halvo_core::ble::manager", "BLE disconnected (user-initiated)"));
}

TEST_F(SettingsCommands, TwoResetsGiveTwoIdentifiersAndAResetWithNothingStoredSucceeds) {
  EXPECT_EQ(call("reset_app_data"), Reply::null());
  const std::string first = anon_id();
  EXPECT_EQ(call("reset_app_data"), Reply::null());
  EXPECT_NE(anon_id(), first);
  EXPECT_EQ(names(telemetry_folder()), std::vector<std::string>{"anon_id"});
}

TEST_F(SettingsCommands, ResetGoesOnWhenAutostartCannotBeTurnedOff) {
  autostart->enabled = true;
  autostart->disable_failure = "Permission denied";
  EXPECT_EQ(call("reset_app_data"), Reply::null());
  EXPECT_TRUE(logs.contains(rt::LogLevel::warn, "halvolab_lib::settings::commands",
                            "Failed to disable autostart during reset: Permission denied"));
  EXPECT_EQ(names(telemetry_folder()), std::vector<std::string>{"anon_id"}) << "the later steps ran";
  EXPECT_EQ(call("get_app_settings"), ok_json(DEFAULTS));
}

// A settings update that arrives while the reset waits (here for a running scan to give up
// the link) runs only after the whole reset, so launch at sign-in and the stored flag agree.
TEST_F(SettingsCommands, AnUpdateDuringTheResetWaitsForItsEnd) {
  sensor();
  auto scan = start("scan_devices");
  auto reset = start("reset_app_data");
  auto update = start("update_app_settings", R"({"next":{"autostartEnabled":true}})");
  EXPECT_FALSE(*reset);
  EXPECT_FALSE(*update) << "the update went ahead inside the reset";
  EXPECT_TRUE(autostart->calls.empty());

  rt.advance(7s);
  ASSERT_TRUE(*scan && *reset && *update);
  EXPECT_EQ(**reset, Reply::null());
  ASSERT_TRUE((*update)->ok()) << (*update)->text();
  EXPECT_EQ(autostart->calls, (std::vector<std::string>{"disable", "enable"}));
  EXPECT_TRUE(autostart->enabled);
  EXPECT_EQ(Value::parse(call("get_app_settings").text()).at("autostartEnabled"), true);
  EXPECT_EQ(Value::parse(rt::read_file(data("app_settings.json")).value()).at("autostartEnabled"), true);
}

TEST_F(SettingsCommands, WhatCannotBeRemovedIsReportedAfterEveryStepRan) {
  fill();
  connect();
  put(data("sessions") / "locked" / "keep");
  Undeletable lock(data("sessions") / "locked");
  if (!lock.holds()) GTEST_SKIP() << "this process can remove entries of any folder";
  const std::string old_id = anon_id();
  logs.clear();

  EXPECT_EQ(call("reset_app_data"), error("Reset incomplete: could not remove " + data("sessions").string()));
  // The link went first, before anything was deleted.
  const auto records = logs.records();
  const auto at = [&](std::string_view text_start) {
    return std::find_if(records.begin(), records.end(),
                        [&](const rt::LogRecord& r) { return r.text.rfind(text_start, 0) == 0; }) -
           records.begin();
  };
  EXPECT_LT(at("BLE disconnected (user-initiated)"), at("Failed to remove " + data("sessions").string()));
  EXPECT_EQ(ble->state(), core::BleState::idle());
  // The steps after the failed one all ran.
  EXPECT_FALSE(fs::exists(data("overlays")));
  EXPECT_FALSE(fs::exists(data("sessions") / "session_20240101_000000.csv"));
  EXPECT_NE(anon_id(), old_id);
  EXPECT_EQ(names(telemetry_folder()), std::vector<std::string>{"anon_id"});
  EXPECT_EQ(call("get_app_settings"), ok_json(DEFAULTS));
  EXPECT_TRUE(fs::exists(data("sessions") / "locked" / "keep"));
}

TEST_F(SettingsCommands, ARecordingIsDroppedSoItCannotBringTheSessionsBack) {
  connect();
  ASSERT_TRUE(call("start_session").ok());
  strap->notify_bpm(70);
  rt.run_until_idle();
  EXPECT_EQ(call("reset_app_data"), Reply::null());
  EXPECT_EQ(sessions->state(), (core::SessionState{false, std::nullopt, 0, core::ExportFormat::csv}));
  EXPECT_FALSE(timer->state().running);
  // The link is down after the reset; a new one records nothing without a new start.
  ASSERT_EQ(call("connect_device", R"({"address":"0C:8C:DC:1A:2B:3C","name":"Polar H10"})"), Reply::null());
  strap->notify_bpm(71);
  rt.run_until_idle();
  rt.advance(61s);
  strap->notify_bpm(72);
  rt.run_until_idle();
  EXPECT_FALSE(fs::exists(data("sessions")));
  EXPECT_EQ(call("stop_session"), error("No active session"));
}

}  // namespace
}  // namespace halvo::desktop::testing
