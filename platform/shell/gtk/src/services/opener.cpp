/*
 * Opens web addresses and reveals files through GIO. open_url checks the address with
 * refusal_of_url and then hands it to the default handler. reveal asks a file manager over the
 * session bus to show the item through the FileManager1 ShowItems call. If that fails, it logs why
 * and opens the containing folder instead.
 */
#include "halvo/platform/shell/services/opener.hpp"

#include <gio/gio.h>

#include "halvo/rt/log.hpp"

namespace halvo::platform::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view OPENER_LOG_TARGET = "halvo_shell::opener";

// Turns a GError into text and frees it; a null error gives "unknown error".
std::string take_error(GError* err) {
  std::string m = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

Status launch_default(const std::string& uri) {
  GError* err = nullptr;
  // Launches the default application for the address, with no launch context.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return Error{take_error(err)};
  return {};
}

class SystemOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override {
    // A non-empty string is the reason for refusal, and the address is not launched.
    if (std::string why = refusal_of_url(url); !why.empty()) return Error{why};
    if (Status st = launch_default(url); !st) return Error{"Failed to open " + url + ": " + st.error()};
    return {};
  }

  Status reveal(const fs::path& path) override {
    std::error_code ec;
    // Relative paths are refused because a file URI needs an absolute path.
    if (!path.is_absolute()) return Error{"the path is not absolute"};
    if (!fs::exists(path, ec)) return Error{"No such file or folder"};
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return Error{"the path cannot be written as an address"};
    std::string item = uri;
    g_free(uri);
    std::string why = show_items(item);
    if (why.empty()) return {};
    rt::log_debug(OPENER_LOG_TARGET, "no file manager showed {}: {}", item, why);
    // Fallback: opens the parent folder itself.
    gchar* folder_uri = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
    // If the parent cannot be converted, the empty string goes to launch_default, and its error is
    // reported.
    std::string folder = folder_uri ? folder_uri : "";
    g_free(folder_uri);
    if (Status st = launch_default(folder); !st)
      return Error{"no file manager answered (" + why + ") and the folder cannot be opened: " + st.error()};
    return {};
  }

 private:
  // "" when a file manager took the item, else why not.
  static std::string show_items(const std::string& item) {
    GError* err = nullptr;
    // Gets a reference to the session bus connection, which is released right after the call.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return take_error(err);
    const gchar* items[] = {item.c_str(), nullptr};
    // Blocks for up to 5000 ms. The second argument of ShowItems is the startup id, left empty
    // here.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (!r) return take_error(err);
    g_variant_unref(r);
    return "";
  }
};

}  // namespace

std::unique_ptr<Opener> make_system_opener() { return std::make_unique<SystemOpener>(); }

}  // namespace halvo::platform::shell
