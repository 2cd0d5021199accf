/*
 * Registers the built-in page operations on the app's IPC router: window control and window
 * queries, the app's identity strings, and listening for, emitting and targeting events. Window
 * operations go through on_window, which resolves the calling window from the Call and answers
 * with an error when it is gone. The reply helpers then turn a Status or Result into a null, JSON
 * or error Reply. Listen and unlisten hop to the main thread to change a per-page listener count,
 * while emit and emit_to hand a serialized payload to the AppHandle.
 */
#include "halvo/platform/shell/builtin_operations.hpp"

#include "halvo/platform/shell/operations.hpp"

namespace halvo::platform::shell {
namespace {

// Wraps a synchronous window action into a coroutine Handler, with fn copied into the handler. If
// the call has no live window, the reply is an error and fn never runs.
template <class F>
Handler on_window(F fn) {
  return [fn](Call call) -> Task<Reply> {
    WindowPtr w = call.window();
    if (!w) co_return Reply::error("the window is closed");
    co_return fn(*w);
  };
}

// A successful Status becomes a JSON null reply; a failed one carries its error text.
Reply status_reply(const Status& s) { return s.ok() ? Reply::null() : Reply::error(s.error()); }

// Works for any T that rt::json::Value can be built from; here that is bool, double and string.
template <class T>
Reply value_reply(const Result<T>& r) {
  return r.ok() ? Reply::json(rt::json::Value(r.value())) : Reply::error(r.error());
}

// A size becomes an object with width and height in physical pixels, e.g.
// {"width":1600,"height":1200}; a failed Result becomes an error reply.
Reply size_reply(const Result<PhysicalSize>& r) {
  if (!r.ok()) return Reply::error(r.error());
  rt::json::Ordered o;
  o["width"] = r.value().width;
  o["height"] = r.value().height;
  return Reply::json(o);
}

// A position becomes an object with x and y in physical pixels; a failed Result becomes an error
// reply.
Reply position_reply(const Result<PhysicalPosition>& r) {
  if (!r.ok()) return Reply::error(r.error());
  rt::json::Ordered o;
  o["x"] = r.value().x;
  o["y"] = r.value().y;
  return Reply::json(o);
}

// Copies the name into an owned string, because the router keeps it as the key for the handler.
void add(Router& ops, std::string_view name, Handler h) { ops.add(std::string(name), std::move(h)); }

}  // namespace

void add_builtin_operations(AppHandle& app) {
  Router& ops = app.ipc().operations();
  // Every handler below captures this raw pointer, so the app must outlive the router's handlers.
  AppHandle* owner = &app;

  add(ops, op::WINDOW_START_DRAGGING, on_window([](Window& w) { return status_reply(w.start_dragging()); }));
  add(ops, op::WINDOW_MINIMIZE, on_window([](Window& w) { return status_reply(w.minimize()); }));
  add(ops, op::WINDOW_MAXIMIZE, on_window([](Window& w) { return status_reply(w.maximize()); }));
  add(ops, op::WINDOW_UNMAXIMIZE, on_window([](Window& w) { return status_reply(w.unmaximize()); }));
  add(ops, op::WINDOW_TOGGLE_MAXIMIZE, on_window([](Window& w) { return status_reply(w.toggle_maximize()); }));
  // The drag-region variant does the same as the plain toggle: both call toggle_maximize.
  add(ops, op::WINDOW_DRAG_REGION_TOGGLE_MAXIMIZE, on_window([](Window& w) { return status_reply(w.toggle_maximize()); }));
  add(ops, op::WINDOW_CLOSE, on_window([](Window& w) { return status_reply(w.close()); }));
  add(ops, op::WINDOW_SHOW, on_window([](Window& w) { return status_reply(w.show()); }));
  add(ops, op::WINDOW_HIDE, on_window([](Window& w) { return status_reply(w.hide()); }));
  add(ops, op::WINDOW_SET_FOCUS, on_window([](Window& w) { return status_reply(w.set_focus()); }));
  add(ops, op::WINDOW_IS_MAXIMIZED, on_window([](Window& w) { return value_reply(w.is_maximized()); }));
  add(ops, op::WINDOW_IS_MINIMIZED, on_window([](Window& w) { return value_reply(w.is_minimized()); }));
  add(ops, op::WINDOW_IS_VISIBLE, on_window([](Window& w) { return value_reply(w.is_visible()); }));
  add(ops, op::WINDOW_IS_FOCUSED, on_window([](Window& w) { return value_reply(w.is_focused()); }));
  add(ops, op::WINDOW_SCALE_FACTOR, on_window([](Window& w) { return value_reply(w.scale_factor()); }));
  add(ops, op::WINDOW_INNER_SIZE, on_window([](Window& w) { return size_reply(w.inner_size()); }));
  add(ops, op::WINDOW_OUTER_SIZE, on_window([](Window& w) { return size_reply(w.outer_size()); }));
  add(ops, op::WINDOW_INNER_POSITION, on_window([](Window& w) { return position_reply(w.inner_position()); }));
  add(ops, op::WINDOW_OUTER_POSITION, on_window([](Window& w) { return position_reply(w.outer_position()); }));
  add(ops, op::WINDOW_TITLE, on_window([](Window& w) { return value_reply(w.title()); }));

  // Builds a handler from a pointer to a member of Identity. Each call reads the current value
  // from owner->context(), so &Identity::version answers with the version string as JSON.
  auto identity = [owner](std::string Identity::*field) -> Handler {
    return [owner, field](Call) -> Task<Reply> { co_return Reply::json(rt::json::Value(owner->context().identity.*field)); };
  };
  add(ops, op::APP_NAME, identity(&Identity::product_name));
  add(ops, op::APP_VERSION, identity(&Identity::version));
  add(ops, op::APP_IDENTIFIER, identity(&Identity::identifier));

  // Listening is bookkeeping of the calling page; only pages that listen get an event.
  auto listen = [owner](int delta) -> Handler {
    // delta is +1 for listen and -1 for unlisten. The count is keyed by the caller's window label
    // and the event name, and it changes on the main thread. The null reply is sent only after
    // that update has run.
    return [owner, delta](Call call) -> Task<Reply> {
      auto event = call.arg<std::string>("event");
      auto label = call.caller().window;
      auto update = [owner, label, event, delta] { owner->count_listener(label, event, delta); };
      co_await run_on_main(*owner, std::move(update));
      co_return Reply::null();
    };
  };
  add(ops, op::EVENT_LISTEN, listen(+1));
  add(ops, op::EVENT_UNLISTEN, listen(-1));
  add(ops, op::EVENT_EMIT, [owner](Call call) -> Task<Reply> {
    auto event = call.arg<std::string>("event");
    // A missing payload becomes a default rt::json::Value, which is dumped to text like any other
    // payload.
    auto payload = call.optional_arg<rt::json::Value>("payload").value_or(rt::json::Value());
    owner->emit(event, rt::json::dump(payload));
    co_return Reply::null();
  });
  // Like emit, but the target argument names one window label instead of all windows.
  add(ops, op::EVENT_EMIT_TO, [owner](Call call) -> Task<Reply> {
    auto target = call.arg<std::string>("target");
    auto event = call.arg<std::string>("event");
    auto payload = call.optional_arg<rt::json::Value>("payload").value_or(rt::json::Value());
    owner->emit_to(target, event, rt::json::dump(payload));
    co_return Reply::null();
  });
}

}  // namespace halvo::platform::shell
