// The XEmbed half of the tray: a GtkStatusIcon for panels with a system tray but no
// StatusNotifier host.
#include "tray_parts.hpp"

#include <gdk/gdkx.h>

#undef Status  // Xlib's, from gdkx.h

namespace halvo::platform::shell::tray_parts {
namespace {

// GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3; the macro pair silences those warnings
// for this class only.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class XEmbedTray final : public Tray {
 public:
  // opts_ precedes popup_ in declaration, so the menu is built from the moved-in options. The
  // pixbuf reference from pixbuf_of is dropped once the icon has been made from it.
  explicit XEmbedTray(TrayOptions options) : opts_(std::move(options)), popup_(opts_.menu, &opts_.on_menu) {
    GdkPixbuf* pb = pixbuf_of(opts_.image);
    icon_ = gtk_status_icon_new_from_pixbuf(pb);
    g_object_unref(pb);
    gtk_status_icon_set_title(icon_, opts_.title.c_str());
    gtk_status_icon_set_tooltip_text(icon_, opts_.tooltip.c_str());
    // "activate" is the left click of an XEmbed icon.
    g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       auto* t = static_cast<XEmbedTray*>(self);
                       if (t->opts_.menu_on_left_click) t->popup_.popup();
                       t->click(MouseButton::left);
                     }),
                     this);
    // Here GTK supplies the button and time and places the menu beside the icon, so
    // PopupMenu::popup is bypassed.
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint32 time, gpointer self) {
                       auto* t = static_cast<XEmbedTray*>(self);
                       gtk_menu_popup(GTK_MENU(t->popup_.widget()), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                                      button, time);
                       t->click(MouseButton::right);
                     }),
                     this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }
  ~XEmbedTray() override {
    // Handlers are disconnected first, so a late signal cannot reach a tray being destroyed.
    // Hiding the icon takes it out of the tray before the last reference goes.
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }
  std::string backend() const override { return "XEmbed"; }
  void set_tooltip(const std::string& text) override {
    opts_.tooltip = text;
    gtk_status_icon_set_tooltip_text(icon_, text.c_str());
  }

 private:
  void click(MouseButton b) {
    if (!opts_.on_icon) return;
    TrayIconEvent e;
    // Only the button is set; the kind, state and position keep TrayIconEvent's defaults.
    e.button = b;
    opts_.on_icon(e);
  }
  TrayOptions opts_;
  PopupMenu popup_;
  GtkStatusIcon* icon_ = nullptr;
};
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

bool xembed_tray_present() {
  GdkDisplay* d = gdk_display_get_default();
  // Only X11 has the XEmbed selection, so on another backend, or with no display, the result is
  // false.
  if (!d || !GDK_IS_X11_DISPLAY(d)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(d);
  // There is one selection per X screen, e.g. _NET_SYSTEM_TRAY_S0 for screen 0.
  std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* xd = gdk_x11_display_get_xdisplay(d);
  return XGetSelectionOwner(xd, gdk_x11_get_xatom_by_name_for_display(d, sel.c_str())) != None;
}

std::unique_ptr<Tray> make_xembed_tray(TrayOptions options) { return std::make_unique<XEmbedTray>(std::move(options)); }

}  // namespace halvo::platform::shell::tray_parts
