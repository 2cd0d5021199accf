/*
 * Owns the system-bus connection, opened on demand and reopened after it closes, and the
 * asynchronous method calls made through it. open resolves the bus address, connects, subscribes
 * to BlueZ's ObjectManager and PropertiesChanged signals, watches the org.bluez name and hooks the
 * connection's closed signal; forget_connection undoes those steps. call counts each call in
 * flight, and shut_down cancels them all through one shared GCancellable and runs its callback
 * when the count reaches zero. Free helpers turn GErrors and property dictionaries into statuses,
 * strings and bools.
 */
#include "bus.hpp"

#include <cstring>
#include <memory>

namespace halvo::platform::bluez::detail {

std::string error_text(GError* e) {
  // The remote error name is read before stripping, because stripping rewrites e->message in place
  // to drop GDBus's prefix.
  if (g_dbus_error_is_remote_error(e)) {
    glib::Str name(g_dbus_error_get_remote_error(e));
    g_dbus_error_strip_remote_error(e);
    return std::string(name ? name.get() : "") + ": " + e->message;
  }
  return e->message;
}

bool error_is(GError* e, const char* name) {
  // A null or local error, such as a timeout or a cancellation, never matches.
  if (!e || !g_dbus_error_is_remote_error(e)) return false;
  glib::Str n(g_dbus_error_get_remote_error(e));
  return n && std::strcmp(n.get(), name) == 0;
}

rt::Status status_of(GError* e) { return e ? rt::Status(rt::fail(error_text(e))) : rt::Status(); }

std::optional<std::string> string_prop(GVariant* props, const char* key, const GVariantType* type) {
  // The lookup yields null both for a missing key and for a value of another type, so either gives
  // nullopt.
  auto v = glib::take(g_variant_lookup_value(props, key, type));
  if (!v) return std::nullopt;
  return std::string(g_variant_get_string(v.get(), nullptr));
}

std::optional<bool> bool_prop(GVariant* props, const char* key) {
  auto v = glib::take(g_variant_lookup_value(props, key, G_VARIANT_TYPE_BOOLEAN));
  if (!v) return std::nullopt;
  return g_variant_get_boolean(v.get()) != FALSE;
}

// Example: parent_with("/x/y/z", "/z") finds the marker at index 4 and returns "/x/y". A missing
// marker, or one at the very start, gives an empty string.
std::string parent_with(const std::string& path, const char* marker) {
  const auto at = path.find(marker);
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

Bus::Bus(Signal on_signal, std::function<void()> on_bluez_gone)
    : on_signal_(std::move(on_signal)),
      on_bluez_gone_(std::move(on_bluez_gone)),
      cancel_(glib::adopt(g_cancellable_new())) {}

Bus::~Bus() { forget_connection(); }

// Without a connection this does nothing; otherwise the subscriptions, name watch and closed
// handler are removed before the connection itself is released.
void Bus::forget_connection() {
  if (!conn_) return;
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(conn_.get(), id);
  subscriptions_.clear();
  if (name_watch_) g_bus_unwatch_name(std::exchange(name_watch_, 0));
  if (closed_handler_) g_signal_handler_disconnect(conn_.get(), std::exchange(closed_handler_, 0));
  conn_.reset();
}

rt::Status Bus::open() {
  // A connection object that reports closed is dropped and replaced, and the new one is subscribed
  // afresh.
  if (conn_ && !g_dbus_connection_is_closed(conn_.get())) return {};
  forget_connection();
  glib::Error e;
  // Address lookup and connecting are synchronous, so the loop thread blocks while they run.
  glib::Str address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, e.out()));
  if (!address) return rt::fail(error_text(e.get()));
  auto conn = glib::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, e.out()));
  if (!conn) return rt::fail(error_text(e.get()));
  // The process keeps running when the connection closes; the closed handler reports BlueZ as gone
  // instead.
  g_dbus_connection_set_exit_on_close(conn.get(), FALSE);
  conn_ = std::move(conn);
  subscribe();
  return {};
}

void Bus::subscribe() {
  auto on_signal = [](GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* member,
                      GVariant* params, gpointer self) {
    auto* bus = static_cast<Bus*>(self);
    // Signals arriving after shut_down has begun are dropped.
    if (!bus->closing_) bus->on_signal_(path, iface, member, params);
  };
  // The first subscription takes every ObjectManager signal from org.bluez, whatever the member;
  // the second only PropertiesChanged.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(conn_.get(), BLUEZ, OBJECT_MANAGER, nullptr, nullptr,
                                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
                                                              nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(conn_.get(), BLUEZ, PROPERTIES, "PropertiesChanged",
                                                              nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
                                                              this, nullptr));
  name_watch_ = g_bus_watch_name_on_connection(
      conn_.get(), BLUEZ, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Bus*>(self)->on_bluez_gone_(); }, this,
      nullptr);
  // The bus daemon went away: BlueZ with it, for us. The next call opens a new connection.
  using Closed = void (*)(GDBusConnection*, gboolean, GError*, gpointer);
  // A captureless lambda converts to a plain function pointer, which G_CALLBACK needs.
  Closed closed = [](GDBusConnection*, gboolean, GError*, gpointer self) { static_cast<Bus*>(self)->on_bluez_gone_(); };
  closed_handler_ = g_signal_connect(conn_.get(), "closed", G_CALLBACK(closed), this);
}

void Bus::call(const std::string& path, const char* iface, const char* method, glib::Variant params,
               const char* reply_type, int timeout_ms, Reply reply) {
  // After shut_down every call fails at once with a closed error, without touching the bus.
  if (closing_) {
    glib::Error e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The BlueZ backend is closed"));
    return reply(nullptr, e.get());
  }
  if (auto opened = open(); !opened) {
    glib::Error e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, opened.error().c_str()));
    return reply(nullptr, e.get());
  }
  struct Ctx {
    Bus* self;
    Reply reply;
  };
  // The count rises before the call starts and falls in its completion only after `reply` has run,
  // so a waiting shutdown finishes once every reply has returned. Cancelled calls still complete,
  // with an error, and still lower it.
  ++pending_;
  g_dbus_connection_call(
      conn_.get(), BLUEZ, path.c_str(), iface, method, params.get(),
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancel_.get(),
      [](GObject* src, GAsyncResult* res, gpointer p) {
        // The Ctx allocated below is owned from here on and freed when the completion returns.
        std::unique_ptr<Ctx> c(static_cast<Ctx*>(p));
        glib::Error e;
        auto r = glib::take(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, e.out()));
        c->reply(r.get(), e.get());
        Bus* self = c->self;
        // finished_ is exchanged out before the call, so it runs at most once.
        if (--self->pending_ == 0 && self->closing_ && self->finished_) std::exchange(self->finished_, nullptr)();
      },
      new Ctx{this, std::move(reply)});
}

void Bus::shut_down(std::function<void()> finished) {
  closing_ = true;
  g_cancellable_cancel(cancel_.get());
  // With nothing in flight `finished` runs right away, inside this call.
  if (pending_ == 0) return finished();
  finished_ = std::move(finished);
}

}  // namespace halvo::platform::bluez::detail
