/*
 * Wires the vitals, monitor, session, overlay, telemetry and settings managers into the fake app's
 * shared state, registers the command table on it and starts the vitals, monitor and session loops
 * before a test body runs. Tests reach the commands through call, which drives one invocation to
 * its reply, or start, which runs it only until the manual runtime goes idle. A recording
 * transport keeps the telemetry batches, which tracked reads back after forcing a flush, and
 * DataHome redirects XDG_DATA_HOME for the fixture's lifetime.
 */
#pragma once
// The commands as the front end reaches them: through the shell's in-memory twin, with the
// real managers over the in-memory Bluetooth central, in virtual time, and an application-data
// folder of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/table.hpp"
#include "halvo/core/ble/manager.hpp"
#include "halvo/core/monitor/monitor.hpp"
#include "halvo/core/session/manager.hpp"
#include "halvo/core/timer/timer.hpp"
#include "halvo/core/vitals/processor.hpp"
#include "halvo/overlay/manager.hpp"
#include "halvo/platform/shell/services/twins.hpp"
#include "halvo/platform/shell/testing/fake_app.hpp"
#include "halvo/platform/testing/central.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"
#include "halvo/telemetry/manager.hpp"
#include "overlay/window.hpp"
#include "settings/manager.hpp"

namespace halvo::platform::shell {
// Found by argument-dependent lookup in Reply's own namespace, so googletest prints a mismatched
// reply as ok or error followed by its text.
inline void PrintTo(const Reply& r, std::ostream* os) { *os << (r.ok() ? "ok " : "error ") << r.text(); }
}  // namespace halvo::platform::shell

namespace halvo::desktop::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::shell::Reply;
using rt::json::Value;

inline const std::string STRAP = "0C:8C:DC:1A:2B:3C";
inline constexpr const char* ENDPOINT = "https://api.test/v1/track";

// Keeps every batch the telemetry manager sends.
class RecordingTransport final : public halvo::telemetry::Transport {
 public:
  // Stores the body and answers a 200 response with no network; the URL is ignored, so tests see
  // only bodies.
  rt::Task<halvo::telemetry::PostResult> post_json(std::string url, std::string body) override {
    std::lock_guard l(m_);
    bodies_.push_back(std::move(body));
    (void)url;
    co_return halvo::telemetry::PostResult::response(200);
  }
  std::vector<std::string> bodies() const {
    std::lock_guard l(m_);
    return bodies_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> bodies_;
};

// Points the application-data folder at a temporary one while alive.
class DataHome {
 public:
  // Remembers any earlier XDG_DATA_HOME so the destructor can restore it, then overwrites it with
  // the temporary folder's share subfolder.
  DataHome() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", (dir_.path() / "share").c_str(), 1);
  }
  // Restores the earlier value, or unsets the variable if there was none, so later tests in the
  // process see the environment as before.
  ~DataHome() {
    if (old_) ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  fs::path app_dir() const { return dir_.path() / "share" / "halvo"; }
  const fs::path& root() const { return dir_.path(); }

 private:
  rt::TempDir dir_;
  std::optional<std::string> old_;
};

struct Tracked {
  std::string event;
  Value properties;
  bool operator==(const Tracked&) const = default;
};
inline void PrintTo(const Tracked& t, std::ostream* os) { *os << t.event << " " << t.properties.dump(); }

class CommandsFixture : public ::testing::Test {
 protected:
  // Passing false adds no adapter to the central and leaves adapter empty. The vitals processor,
  // monitor and session manager take their channels from ble, and each of those subscriptions is
  // made here, before the loops start.
  explicit CommandsFixture(bool with_adapter = true) {
    if (with_adapter) adapter = central->add_adapter();
    core::SessionConfig config;
    config.sessions_dir = home.app_dir() / "sessions";
    config.export_format_file = home.app_dir() / "export_format.txt";
    vitals = std::make_shared<core::VitalsProcessor>(ble->subscribe_hr());
    monitor = std::make_shared<core::Monitor>(ble->state_receiver(), *vitals, *timer);
    sessions = std::make_shared<core::SessionManager>(ble->subscribe_hr(), vitals->subscribe(), ble->state_receiver(),
                                                      vitals, timer, config);
    overlays = std::make_shared<halvo::overlay::OverlayManager>(monitor->subscribe());
    telemetry = halvo::telemetry::Telemetry::create(
        halvo::telemetry::TelemetryConfig{ENDPOINT, home.app_dir(), "0.1.1"}, transport);

    // The shared state the start-up registers, one std::shared_ptr per type.
    auto& state = app.state();
    state.manage(*ble);
    state.manage(timer);
    state.manage(monitor);
    state.manage(vitals);
    state.manage(sessions);
    state.manage(overlays);
    state.manage(telemetry);
    state.manage(settings);
    // Registered under the platform interface types, so commands that look up an Opener or
    // Autostart get the in-memory ones that tests inspect and configure.
    state.manage(std::shared_ptr<platform::shell::Opener>(opener));
    state.manage(std::shared_ptr<platform::shell::Autostart>(autostart));
    overlay::manage_overlay_window_state(state);
    register_commands(app.ipc().commands());

    // The loops are spawned on the manual runtime and run until idle, so they are waiting on their
    // channels before the first command is called.
    rt.spawn(core::vitals_task(vitals));
    rt.spawn(core::monitor_task(monitor));
    rt.spawn(core::session_task(sessions));
    rt.run_until_idle();
  }
  ~CommandsFixture() override {
    // Connection tasks must not outlive this runtime.
    rt.block_on(ble->disconnect());
    // Advancing 30 seconds of virtual time lets any timed step left by the disconnect finish while
    // the runtime still exists.
    rt.advance(30s);
  }

  // A call from the main window's own page, answered.
  Reply call(const std::string& name, Value payload = Value::object()) {
    return rt.block_on(app.invoke({"main", "halvo://localhost/"}, name, std::move(payload)));
  }
  Reply call(const std::string& name, const char* payload_json) { return call(name, Value::parse(payload_json)); }

  // A call started and run as far as it gets without time passing; the answer lands in the
  // returned slot.
  std::shared_ptr<std::optional<Reply>> start(const std::string& name, const char* payload_json = "{}") {
    // Shared with the coroutine so it outlives this call; it stays empty while the command waits
    // on time that has not been advanced.
    auto out = std::make_shared<std::optional<Reply>>();
    // The lambda captures nothing and takes everything as parameters, which a coroutine copies
    // into its frame; captures would live in the lambda object, destroyed at the end of this full
    // expression while the task may still be suspended.
    rt.spawn([](platform::shell::testing::FakeApp& a, std::string n, Value p,
                std::shared_ptr<std::optional<Reply>> o) -> rt::Task<void> {
      // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
      platform::shell::Caller caller{"main", "halvo://localhost/"};
      rt::Task<Reply> answer = a.invoke(std::move(caller), std::move(n), std::move(p));
      o->emplace(co_await std::move(answer));
    }(app, name, Value::parse(payload_json), out));
    rt.run_until_idle();
    return out;
  }

  void init_telemetry() { rt.block_on(telemetry->init()); }
  // What was queued since the last look, in order ("version" left out of the properties).
  std::vector<Tracked> tracked() {
    // Counts the bodies before the flush; if the flush posts nothing the result is empty,
    // otherwise only the last body is read, e.g. one body before and two after means bodies[1]
    // holds this batch.
    const auto before = transport->bodies().size();
    rt.block_on(telemetry->flush());
    const auto bodies = transport->bodies();
    std::vector<Tracked> out;
    if (bodies.size() == before) return out;
    for (const auto& e : Value::parse(bodies.back())) {
      Value props = e.at("properties");
      if (props.is_object()) props.erase("version");
      out.push_back({e.at("event").get<std::string>(), props});
    }
    return out;
  }
  // A sensor that advertises (and a scan to find it).
  std::shared_ptr<platform::testing::MemorySensor> sensor(const std::string& address = STRAP,
                                                          const std::string& name = "Polar H10 8A2B") {
    // Needs the fixture built with an adapter. Advertising only makes the sensor discoverable; the
    // test still has to run a scan.
    auto s = adapter->add_sensor(address, name);
    s->advertise(true);
    return s;
  }
  std::shared_ptr<platform::shell::testing::FakeWindow> overlay_window() {
    platform::shell::WindowOptions o;
    o.label = "overlay";
    o.visible = false;
    (void)app.create_window(o);
    return app.fake_window("overlay");
  }

  // Declared first, so virtual time is in place before the runtime and managers are built and is
  // torn down after them.
  rt::VirtualTime vt;
  DataHome home;
  rt::Runtime rt{rt::Runtime::manual()};
  rt::LogCapture logs;
  std::shared_ptr<platform::testing::MemoryCentral> central = std::make_shared<platform::testing::MemoryCentral>();
  std::shared_ptr<platform::testing::MemoryAdapter> adapter;
  std::shared_ptr<core::BleManager> ble = std::make_shared<core::BleManager>(central);
  std::shared_ptr<core::Timer> timer = std::make_shared<core::Timer>();
  std::shared_ptr<core::VitalsProcessor> vitals;
  std::shared_ptr<core::Monitor> monitor;
  std::shared_ptr<core::SessionManager> sessions;
  std::shared_ptr<halvo::overlay::OverlayManager> overlays;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<halvo::telemetry::Telemetry> telemetry;
  std::shared_ptr<platform::shell::testing::MemoryOpener> opener =
      std::make_shared<platform::shell::testing::MemoryOpener>();
  std::shared_ptr<platform::shell::testing::MemoryAutostart> autostart =
      std::make_shared<platform::shell::testing::MemoryAutostart>();
  // Built after home in declaration order, so XDG_DATA_HOME already points at the temporary folder
  // when the settings manager is created.
  std::shared_ptr<settings::SettingsManager> settings = std::make_shared<settings::SettingsManager>();
  platform::shell::testing::FakeApp app;
};

inline Reply ok_json(const std::string& json) { return Reply::raw_json(json); }
inline Reply error(const std::string& text) { return Reply::error(text); }

}  // namespace halvo::desktop::testing
