// The shell with the application's context, the embedded front end and a few commands that
// only the end-to-end tests use: it lets WebKitWebDriver drive a real window under Xvfb.
#include <mutex>
#include <vector>

#include "context/app_context.hpp"
#include "context/ui_assets.hpp"
#include "halvo/platform/shell/app.hpp"
#include "halvo/rt/rt.hpp"

using namespace halvo::platform::shell;
using halvo::rt::Task;
using Json = halvo::rt::json::Value;

namespace {

// Shared by the "record" and "call_log" commands; the mutex covers both the append and the copy
// that call_log takes, and tags keep the order in which the calls arrived.
struct CallLog {
  std::mutex m;
  std::vector<std::string> tags;
};

// Each key is set only when its query succeeds, so a failed query drops that key instead of
// failing the reply; if every query fails the result is an empty object.
Json geometry(Window& w) {
  Json out = Json::object();
  // The comma operator lets one successful query set both coordinates under a single if.
  if (auto p = w.outer_position(); p.ok()) out["x"] = p.value().x, out["y"] = p.value().y;
  if (auto s = w.inner_size(); s.ok()) out["width"] = s.value().width, out["height"] = s.value().height;
  if (auto v = w.is_visible(); v.ok()) out["visible"] = v.value();
  return out;
}

void add_test_commands(App& app, CallLog& log) {
  Router& c = app.ipc().commands();
  // Returns the "value" argument unchanged, so a test can round-trip any JSON through the bridge.
  c.add("echo", [](Call call) -> Task<Reply> { co_return Reply::json(call.arg<Json>("value")); });
  c.add("record", [&log](Call call) -> Task<Reply> {
    std::lock_guard l(log.m);
    log.tags.push_back(call.arg<std::string>("tag"));
    co_return Reply::null();
  });
  c.add("call_log", [&log](Call) -> Task<Reply> {
    std::lock_guard l(log.m);
    // The tags are copied into the reply while the lock is held, so a concurrent "record" cannot
    // change the list during the copy.
    co_return Reply::json(Json(log.tags));
  });
  c.add("emit", [&app](Call call) -> Task<Reply> {
    // The payload argument is serialised back to JSON text because emit takes text, not a tree.
    app.emit(call.arg<std::string>("event"), halvo::rt::json::dump(call.arg<Json>("payload")));
    co_return Reply::null();
  });
  // Many events at once: a page that is slower than the emitter sees the newest one last.
  c.add("burst", [&app](Call call) -> Task<Reply> {
    auto event = call.arg<std::string>("event");
    auto count = call.arg<std::uint32_t>("count");
    // Each payload is the decimal index as text: a count of 3 emits "0", "1" and "2" in order, and
    // a count of 0 emits nothing.
    for (std::uint32_t i = 0; i < count; ++i) app.emit(event, std::to_string(i));
    co_return Reply::null();
  });
  c.add("open_window", [&app](Call call) -> Task<Reply> {
    WindowOptions o;
    o.label = call.arg<std::string>("label");
    o.url = call.arg<std::string>("url");
    o.title = "Halvo Overlay";
    o.position = LogicalPosition{call.arg<double>("x"), call.arg<double>("y")};
    o.inner_size = LogicalSize{call.arg<double>("width"), call.arg<double>("height")};
    o.skip_taskbar = true;
    o.transparent = true;
    o.decorated = false;
    o.always_on_top = true;
    // A missing "popup" argument gives a normal window.
    o.kind = call.optional_arg<bool>("popup").value_or(false) ? WindowKind::popup : WindowKind::normal;
    auto w = app.create_window(o);
    // On success the reply is null, not a description of the window; the test finds the new window
    // by the label it chose.
    if (!w.ok()) co_return Reply::error(w.error());
    co_return Reply::null();
  });
  c.add("navigate", [&app](Call call) -> Task<Reply> {
    auto w = app.window(call.arg<std::string>("label"));
    // An unknown label is answered with an error reply rather than a failed call.
    if (!w) co_return Reply::error("no such window");
    auto s = w->navigate(call.arg<std::string>("url"));
    co_return s.ok() ? Reply::null() : Reply::error(s.error());
  });
  c.add("window_geometry", [&app](Call call) -> Task<Reply> {
    auto w = app.window(call.arg<std::string>("label"));
    if (!w) co_return Reply::error("no such window");
    co_return Reply::json(geometry(*w));
  });
  c.add("set_ignore_cursor_events", [&app](Call call) -> Task<Reply> {
    auto w = app.window(call.arg<std::string>("label"));
    if (!w) co_return Reply::error("no such window");
    auto s = w->set_ignore_cursor_events(call.arg<bool>("ignore"));
    co_return s.ok() ? Reply::null() : Reply::error(s.error());
  });
}

}  // namespace

// The log is declared outside the block and the app inside it, so the app and its command bodies,
// which hold the log by reference, are destroyed before the log and before the runtime stops.
int main(int argc, char** argv) {
  halvo::rt::Runtime runtime;
  runtime.start();
  CallLog log;
  int status = 0;
  {
    App app(halvo::desktop::build_app_context(halvo::desktop::embedded_ui_assets()), runtime, parse_app_args(argc, argv));
    add_test_commands(app, log);
    // A missing main window is returned as a setup error instead of silently running without one.
    app.on_setup([](App& a) -> Status {
      auto main = a.window("main");
      if (!main) return Error{"no main window"};
      return main->show();
    });
    status = app.run();
  }
  runtime.stop();
  return status;
}
