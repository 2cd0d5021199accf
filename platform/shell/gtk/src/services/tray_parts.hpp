#pragma once
// The two halves of the tray share this: the StatusNotifierItem over D-Bus (tray_sni.cpp), the
// XEmbed status icon (tray_xembed.cpp), and the GTK menu both can pop up (tray.cpp picks one).
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvo/platform/shell/services/tray.hpp"

namespace halvo::platform::shell::tray_parts {

inline constexpr std::string_view SHELL_TRAY_LOG_TARGET = "halvo_shell::tray";

// A new pixbuf of the image (straight RGBA).
GdkPixbuf* pixbuf_of(const TrayImage& img);

// The GTK menu: for the XEmbed icon and for hosts that ask the item to show its own menu.
class PopupMenu {
 public:
  PopupMenu(const std::vector<TrayMenuItem>& items, std::function<void(const std::string&)>* on_menu) : on_menu_(on_menu) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const TrayMenuItem& it : items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(it.text.c_str());
      gtk_widget_set_sensitive(mi, it.enabled);
      g_object_set_data_full(G_OBJECT(mi), "halvo-id", g_strdup(it.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         auto* p = static_cast<PopupMenu*>(self);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "halvo-id"));
                         if (*p->on_menu_ && id) (*p->on_menu_)(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
    }
    gtk_widget_show_all(menu_);
  }
  ~PopupMenu() {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  // At a screen position the host gave, else at the pointer. There is no GDK event to anchor
  // the menu to (the click happened in another program), hence the older call.
  void popup(int x = 0, int y = 0) {
    at_ = {x, y};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, (x || y) ? &PopupMenu::place : nullptr, this, 0,
                   gtk_get_current_event_time());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  GtkWidget* widget() const { return menu_; }

 private:
  static void place(GtkMenu*, gint* x, gint* y, gboolean* push_in, gpointer self) {
    auto* p = static_cast<PopupMenu*>(self);
    *x = p->at_.first;
    *y = p->at_.second;
    *push_in = TRUE;
  }
  GtkWidget* menu_ = nullptr;
  std::function<void(const std::string&)>* on_menu_;
  std::pair<int, int> at_{0, 0};
};

// StatusNotifierItem (tray_sni.cpp) ------------------------------------------------------

// Whether a StatusNotifier watcher runs, and whether a host (a panel that shows items) is
// registered with it.
struct WatcherState {
  bool watcher = false;
  bool host = false;
};
WatcherState watcher_state(GDBusConnection* conn);

// Registers the item and its menu on `conn` (taken over) and with the watcher.
Result<std::unique_ptr<Tray>> start_sni_tray(TrayOptions options, GDBusConnection* conn);

// XEmbed (tray_xembed.cpp) -----------------------------------------------------------------

// An XEmbed system tray runs when someone owns the screen's _NET_SYSTEM_TRAY_S<n> selection.
bool xembed_tray_present();
std::unique_ptr<Tray> make_xembed_tray(TrayOptions options);

}  // namespace halvo::platform::shell::tray_parts
