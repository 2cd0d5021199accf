// The StatusNotifierItem half of the tray: our own org.kde.StatusNotifierItem and
// com.canonical.dbusmenu objects over GDBus, registered with the watcher again whenever a new
// watcher appears.
#include "tray_parts.hpp"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "halvo/rt/log.hpp"

#undef Status  // Xlib's, from gdkx.h

namespace halvo::platform::shell::tray_parts {
namespace {

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";

// Introspection for both exported objects. start() registers interfaces[0] at ITEM_PATH and
// interfaces[1] at MENU_PATH, so the order of the two interface elements matters.
constexpr const char* INTROSPECTION = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/><arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)XML";

// IconPixmap: ARGB32 in network byte order, one entry per size so hosts need not scale.
GVariant* icon_pixmaps(const TrayImage& img) {
  GVariantBuilder b;
  // An empty image yields an empty array, which is still a valid a(iiay) value.
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (img.width == 0 || img.height == 0) return g_variant_builder_end(&b);
  GdkPixbuf* full = pixbuf_of(img);
  // Sizes stop at the image width, so no entry is ever upscaled. A 40-pixel-wide image gives 16,
  // 22, 24 and 32, each scaled down, and no 40 entry.
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    if (static_cast<std::uint32_t>(size) > img.width) break;
    // Height keeps the aspect ratio with integer division, so a 64×32 image at size 16 gives 16×8.
    // An exact width match reuses full with a new reference, so both branches are released the
    // same way.
    GdkPixbuf* pb = static_cast<std::uint32_t>(size) == img.width
                        ? GDK_PIXBUF(g_object_ref(full))
                        : gdk_pixbuf_scale_simple(full, size, size * static_cast<int>(img.height) / static_cast<int>(img.width),
                                                  GDK_INTERP_HYPER);
    int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb), stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    std::vector<guchar> argb;
    argb.reserve(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // pixbuf_of builds pixbufs with alpha, so each pixel is 4 bytes. Rows are found through
        // the stride because scaled pixbufs may pad them.
        const guchar* p = px + y * stride + x * 4;
        // The RGBA bytes are reordered to A, R, G, B, which is ARGB32 read as a big-endian word.
        argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
      }
    // The fixed array copies argb, so the vector may go at the end of the iteration. @ay takes the
    // new floating value into the tuple.
    g_variant_builder_add(&b, "(ii@ay)", w, h,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    g_object_unref(pb);
  }
  g_object_unref(full);
  // The result is floating; the constructor sinks it.
  return g_variant_builder_end(&b);
}

// dbusmenu labels use '_' for mnemonics; a plain underscore is written twice.
std::string menu_label(const std::string& text) {
  // Each underscore is doubled, so "Save_as" becomes "Save__as" and no character is taken as a
  // mnemonic.
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Exports the item and its menu on conn_ and answers both interfaces from one vtable, branching on
// the interface name. Menu ids are 0 for the root and i + 1 for opts_.menu[i]. Nothing is exported
// by construction alone; start() must succeed before a host can see the item.
class SniTray final : public Tray {
 public:
  // opts_ is declared before popup_, so it is already filled when popup_ is built from it. popup_
  // keeps a pointer to opts_.on_menu, so the handler is read at click time.
  SniTray(TrayOptions options, GDBusConnection* conn) : opts_(std::move(options)), conn_(conn), popup_(opts_.menu, &opts_.on_menu) {
    static std::atomic<int> counter{0};
    // Each tray gets a distinct bus name within the process, e.g. the second tray of pid 1234 is
    // org.kde.StatusNotifierItem-1234-2. The counter is atomic, so concurrent constructions never
    // share a number.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    // Sinking the floating builder result keeps one reference for the tray's life; on_get hands
    // out further references to it.
    pixmaps_ = g_variant_ref_sink(icon_pixmaps(opts_.image));
  }

  ~SniTray() override {
    // The name watch is removed first so that on_watcher_appeared cannot run against a tray being
    // destroyed.
    if (watch_) g_bus_unwatch_name(watch_);
    if (item_reg_) g_dbus_connection_unregister_object(conn_, item_reg_);
    if (menu_reg_) g_dbus_connection_unregister_object(conn_, menu_reg_);
    // Letting go of the name tells the watcher that the item is gone.
    g_dbus_connection_call(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_variant_unref(pixmaps_);
    // conn_ was taken over at construction, so this reference is dropped only after every call
    // above has used it.
    g_object_unref(conn_);
  }

  Status start() {
    GError* err = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, &err);
    if (!node) {
      std::string m = err->message;
      g_error_free(err);
      return Error{"the tray's D-Bus description is invalid: " + m};
    }
    // Static because GDBus keeps using this pointer for as long as the objects are registered.
    // Both objects share it, and there is no set-property handler because every property is
    // read-only.
    static const GDBusInterfaceVTable vtable = {&SniTray::on_call, &SniTray::on_get, nullptr, {}};
    item_reg_ = g_dbus_connection_register_object(conn_, ITEM_PATH, node->interfaces[0], &vtable, this, nullptr, &err);
    // The menu is registered only if the item succeeded, so err holds the first failure. A
    // registration that did succeed stays in place until the destructor removes it.
    if (item_reg_) menu_reg_ = g_dbus_connection_register_object(conn_, MENU_PATH, node->interfaces[1], &vtable, this, nullptr, &err);
    g_dbus_node_info_unref(node);
    if (!item_reg_ || !menu_reg_) {
      std::string m = err->message;
      g_error_free(err);
      return Error{"the tray's D-Bus objects cannot be exported: " + m};
    }
    // The name is taken synchronously so that the watcher can be told at once.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    // Flag 4 asks the bus not to queue the request; a failed call ends start() with an Error.
    if (!r) {
      std::string m = err->message;
      g_error_free(err);
      return Error{"the tray's D-Bus name cannot be taken: " + m};
    }
    g_variant_unref(r);
    // A failed registration is only logged and start() still succeeds; the watch set up next
    // registers the item once a watcher appears.
    register_with_watcher_sync();
    // Register again whenever a (new) watcher appears: panels restart.
    watch_ = g_bus_watch_name_on_connection(conn_, WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE, &SniTray::on_watcher_appeared,
                                            nullptr, this, nullptr);
    return {};
  }

  std::string backend() const override { return "StatusNotifierItem"; }

  void set_tooltip(const std::string& text) override {
    opts_.tooltip = text;
    // NewToolTip carries no data, so the host rereads the ToolTip property, which on_get builds
    // from opts_.tooltip. For that reason the field is set before the signal.
    g_dbus_connection_emit_signal(conn_, nullptr, ITEM_PATH, "org.kde.StatusNotifierItem", "NewToolTip", nullptr, nullptr);
  }

 private:
  // Registers with the watcher running now and remembers which one that is (its unique name),
  // so that only a watcher started later is told again.
  bool register_with_watcher_sync() {
    GError* err = nullptr;
    // The watcher's unique name is read before registering, so that a later appearance of the same
    // owner can be told apart from a restarted watcher.
    GVariant* owner = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetNameOwner", g_variant_new("(s)", WATCHER), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    if (!owner) {
      rt::log_debug(SHELL_TRAY_LOG_TARGET, "no StatusNotifier watcher yet: {}", err->message);
      g_error_free(err);
      return false;
    }
    const gchar* unique = nullptr;
    g_variant_get(owner, "(&s)", &unique);
    std::string watcher = unique;
    g_variant_unref(owner);
    // NO_AUTO_START keeps this call from launching a watcher, and the three-second timeout bounds
    // how long start() blocks.
    GVariant* r = g_dbus_connection_call_sync(conn_, WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisterStatusNotifierItem",
                                              g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              3000, nullptr, &err);
    if (!r) {
      rt::log_debug(SHELL_TRAY_LOG_TARGET, "the StatusNotifier watcher did not take the item yet: {}", err->message);
      g_error_free(err);
      return false;
    }
    g_variant_unref(r);
    // Stored only after the watcher accepted the item. A failure leaves watcher_owner_ as it was,
    // so the next appearance registers again.
    watcher_owner_ = watcher;
    return true;
  }

  static void on_watcher_appeared(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    // The watch also reports the current owner right after it is set up. When start() registered
    // with that owner, its unique name already matches and no second registration is sent.
    if (t->watcher_owner_ == owner) return;  // the one that took the item at start
    t->watcher_owner_ = owner;
    // Sent without waiting for a reply. watcher_owner_ is updated beforehand, so the next attempt
    // happens only when a different owner appears.
    g_dbus_connection_call(conn, WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", t->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr,
                           nullptr, nullptr);
    rt::log_info(SHELL_TRAY_LOG_TARGET, "registered the tray item with a new StatusNotifier watcher");
  }

  // Host calls carry no button state, so every report is a completed click with the button up, at
  // the position the host gave.
  void icon_event(MouseButton b, int x, int y) {
    if (!opts_.on_icon) return;
    TrayIconEvent e;
    e.kind = TrayIconEvent::Kind::click;
    e.button = b;
    e.state = ButtonState::up;
    e.x = x;
    e.y = y;
    opts_.on_icon(e);
  }

  // Id 0 is the root, whose only property says its children form a submenu. Other ids index
  // opts_.menu at id - 1 and must already have passed known_id. Returns a floating a{sv}.
  GVariant* item_properties(int id) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      const TrayMenuItem& it = opts_.menu[static_cast<std::size_t>(id - 1)];
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("standard"));
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu_label(it.text).c_str()));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(it.enabled));
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  // Valid ids run from 0 for the root up to the item count; with three items they are 0 through 3.
  bool known_id(int id) const { return id >= 0 && id <= static_cast<int>(opts_.menu.size()); }

  // Only the root has children. A depth of -1 means all levels, 0 means the node alone, and each
  // level down subtracts one. With two items, layout(0, -1) is (0, root props, [<(1, …, [])>, <(2,
  // …, [])>]), and layout(0, 0) has no children.
  GVariant* layout(int id, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0)
      for (int i = 1; i <= static_cast<int>(opts_.menu.size()); ++i)
        g_variant_builder_add(&children, "v", layout(i, depth < 0 ? -1 : depth - 1));
    // @a{sv} takes the floating properties and av consumes the builder, so the returned tuple is
    // floating.
    return g_variant_new("(i@a{sv}av)", id, item_properties(id), &children);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    std::string m = method;
    // Every item method, Scroll and ProvideXdgActivationToken included, is answered with an empty
    // reply before any handler runs, so the host is not kept waiting while the menu pops up.
    // Scroll and the token are otherwise ignored.
    if (std::string_view(iface) == "org.kde.StatusNotifierItem") {
      gint32 x = 0, y = 0;
      // Only these three methods carry (ii); Scroll's arguments are (is) and are never read.
      if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") g_variant_get(params, "(ii)", &x, &y);
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (m == "Activate") {
        // With menu_on_left_click set, a left click also opens the menu, and the click is reported
        // after that.
        if (t->opts_.menu_on_left_click) t->popup_.popup(x, y);
        t->icon_event(MouseButton::left, x, y);
      } else if (m == "SecondaryActivate") {
        t->icon_event(MouseButton::middle, x, y);
      } else if (m == "ContextMenu") {
        // A right click always shows the GTK menu at the given position. When the host sends (0,
        // 0), the menu opens at the pointer instead.
        t->popup_.popup(x, y);
        t->icon_event(MouseButton::right, x, y);
      }
      return;
    }
    // com.canonical.dbusmenu
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      // The requested property names are skipped; every node always carries all of its properties.
      g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
      if (!t->known_id(parent)) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown menu item %d", parent);
        return;
      }
      // revision_ stays at 1 because nothing here changes opts_.menu after construction.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", t->revision_, t->layout(parent, depth)));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      // Property names are ignored here as well.
      g_variant_get(params, "(ai@as)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id;
      bool any = false;
      while (g_variant_iter_next(ids, "i", &id)) {
        any = true;
        // Unknown ids are skipped without an error.
        if (t->known_id(id)) g_variant_builder_add(&b, "(i@a{sv})", id, t->item_properties(id));
      }
      g_variant_iter_free(ids);
      // An empty id list returns every node; with two items that is ids 0, 1 and 2.
      if (!any)
        for (int i = 0; i <= static_cast<int>(t->opts_.menu.size()); ++i) g_variant_builder_add(&b, "(i@a{sv})", i, t->item_properties(i));
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
      gint32 id;
      const gchar* name;
      g_variant_get(params, "(i&s)", &id, &name);
      // lookup_value returns an owned reference, or null when item_properties has no such key, as
      // with "type" on the root, which only has children-display.
      GVariant* value = t->known_id(id) ? g_variant_lookup_value(t->item_properties(id), name, nullptr) : nullptr;
      if (!value) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s on item %d", name, id);
        return;
      }
      // (v) takes its own reference to value, so ours is dropped afterwards.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id;
      const gchar* event;
      // The data and timestamp are skipped; only the id and the event name matter.
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      std::string ev = event;
      // The reply goes out before menu_event runs, since the handler may destroy the tray along
      // with this object.
      g_dbus_method_invocation_return_value(inv, nullptr);
      t->menu_event(id, ev);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<std::pair<int, std::string>> todo;
      gint32 id;
      const gchar* event;
      GVariant* data;
      guint32 ts;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &ts)) {
        if (t->known_id(id)) todo.emplace_back(id, event);
        else g_variant_builder_add(&errors, "i", id);
        g_variant_unref(data);
      }
      g_variant_iter_free(events);
      // The reply lists only ids outside 0..n. The remaining events are applied after replying, in
      // the order they were sent.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
      for (auto& [i, e] : todo) t->menu_event(i, e);
    } else if (m == "AboutToShow") {
      // The menu never changes, so no update is ever needed before it is shown.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      // updatesNeeded and idErrors are both empty for the same reason.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                               g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    }
  }

  void menu_event(int id, const std::string& event) {
    // Only a "clicked" event on an item from 1 to n acts. Other events, such as "hovered" or
    // "opened", and events on the root are ignored.
    if (event != "clicked" || id < 1 || id > static_cast<int>(opts_.menu.size())) return;
    const TrayMenuItem& it = opts_.menu[static_cast<std::size_t>(id - 1)];
    // A disabled item does nothing, even if the host sends a click for it.
    if (!it.enabled || !opts_.on_menu) return;
    std::string item_id = it.id;  // the handler may destroy the tray
    opts_.on_menu(item_id);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop, GError** error,
                          gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    std::string p = prop;
    // Status exists in both interfaces, so the interface is checked first: the menu's Status is
    // "normal" while the item's is "Active".
    if (std::string_view(iface) == "com.canonical.dbusmenu") {
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    } else {
      if (p == "Category") return g_variant_new_string("ApplicationStatus");
      if (p == "Id") return g_variant_new_string(t->opts_.id.c_str());
      if (p == "Title") return g_variant_new_string(t->opts_.title.c_str());
      if (p == "Status") return g_variant_new_string("Active");
      if (p == "WindowId") return g_variant_new_int32(0);
      // No icon names are given, so hosts have to use IconPixmap.
      if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName" || p == "IconThemePath")
        return g_variant_new_string("");
      // pixmaps_ is built once in the constructor. GDBus takes the returned reference, so an extra
      // one is added on each read.
      if (p == "IconPixmap") return g_variant_ref(t->pixmaps_);
      if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
      // The fields are icon name, icon pixmaps, title and description; only the title is filled,
      // with opts_.tooltip.
      if (p == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), t->opts_.tooltip.c_str(), "");
      // Tells the host that a left click opens the menu, which matches how Activate behaves when
      // menu_on_left_click is set.
      if (p == "ItemIsMenu") return g_variant_new_boolean(t->opts_.menu_on_left_click);
      if (p == "Menu") return g_variant_new_object_path(MENU_PATH);
    }
    // Reached for any property not listed above, in either interface.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
    return nullptr;
  }

  TrayOptions opts_;
  GDBusConnection* conn_;
  PopupMenu popup_;
  std::string name_;
  GVariant* pixmaps_ = nullptr;
  // Zero means not registered; the destructor undoes only the non-zero ones.
  guint item_reg_ = 0, menu_reg_ = 0, watch_ = 0;
  guint32 revision_ = 1;
  // The unique bus name of the watcher that last took the item; it stays empty until one does.
  std::string watcher_owner_;
};

}  // namespace

WatcherState watcher_state(GDBusConnection* conn) {
  WatcherState s;
  GError* err = nullptr;
  // Reads the watcher's IsStatusNotifierHostRegistered property with NO_AUTO_START, so probing
  // never starts a watcher, and waits at most two seconds.
  GVariant* r = g_dbus_connection_call_sync(conn, WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", WATCHER, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
  if (!r) {
    // A watcher that does not know the property still counts as a watcher.
    s.watcher = !g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
                !g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    g_error_free(err);
    return s;
  }
  s.watcher = true;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // A value that is not a boolean counts as no host.
  s.host = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  g_variant_unref(v);
  g_variant_unref(r);
  return s;
}

Result<std::unique_ptr<Tray>> start_sni_tray(TrayOptions options, GDBusConnection* conn) {
  // conn passes into the tray at once. If start fails, the tray is destroyed here and its
  // destructor removes any exported object and drops conn, so the caller never unrefs it.
  auto tray = std::make_unique<SniTray>(std::move(options), conn);
  if (Status st = tray->start(); !st) return Error{st.error()};
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace halvo::platform::shell::tray_parts
