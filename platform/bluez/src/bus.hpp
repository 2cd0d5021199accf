#pragma once
// The system bus connection to BlueZ: opening it, method calls, BlueZ's signals and the watch
// on its name. Loop thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "halvo/platform/glib/holders.hpp"
#include "halvo/rt/result.hpp"

namespace halvo::platform::bluez::detail {

inline constexpr const char* BLUEZ = "org.bluez";
inline constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
inline constexpr const char* ADAPTER = "org.bluez.Adapter1";
inline constexpr const char* DEVICE = "org.bluez.Device1";
inline constexpr const char* SERVICE = "org.bluez.GattService1";
inline constexpr const char* CHARACTERISTIC = "org.bluez.GattCharacteristic1";

// "org.bluez.Error.Failed: Operation failed": the D-Bus error name and its message, without
// GDBus's own "GDBus.Error:" wrapping.
std::string error_text(GError* e);
bool error_is(GError* e, const char* name);
rt::Status status_of(GError* e);

std::optional<std::string> string_prop(GVariant* props, const char* key, const GVariantType* type);
std::optional<bool> bool_prop(GVariant* props, const char* key);
// The object path of the adapter or device that `path` lies under.
std::string parent_with(const std::string& path, const char* marker);

class Bus {
 public:
  // A signal of org.bluez: the object path, its interface and member, and the parameters.
  using Signal = std::function<void(const gchar* path, const gchar* iface, const gchar* member, GVariant* params)>;
  // The reply (null on error) and the error (null on success); both only for the call.
  using Reply = std::function<void(GVariant* reply, GError* error)>;

  Bus(Signal on_signal, std::function<void()> on_bluez_gone);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Opens the connection unless it is open. A connection that closed (the bus daemon stopped
  // or restarted) is forgotten and a new one opened, with the signals subscribed afresh.
  rt::Status open();
  // Opens the connection first when it is not open; if that fails, `reply` gets its error.
  void call(const std::string& path, const char* iface, const char* method, glib::Variant params,
            const char* reply_type, int timeout_ms, Reply reply);
  // Cancels the calls in flight and refuses new ones; `finished` runs once none is in flight.
  void shut_down(std::function<void()> finished);

 private:
  void subscribe();
  void forget_connection();

  Signal on_signal_;
  std::function<void()> on_bluez_gone_;
  glib::Object<GDBusConnection> conn_;
  glib::Object<GCancellable> cancel_;
  std::vector<guint> subscriptions_;
  guint name_watch_ = 0;
  gulong closed_handler_ = 0;
  int pending_ = 0;
  bool closing_ = false;
  std::function<void()> finished_;
};

}  // namespace halvo::platform::bluez::detail
