// The tray under Xvfb on a private session bus, with a test StatusNotifierWatcher standing in
// for the panel. The test calls the item over its own D-Bus connection, as a panel would.
#include <gtest/gtest.h>

#include "halvo/platform/shell/services/tray.hpp"
#include "services_harness.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#undef Status

HALVO_SVC_KEEP_GTK_CACHES

namespace halvo::platform::shell {
namespace {

using svc_test::Child;
using svc_test::wait_for;

// Builds a 256 x 256 RGBA image in which every pixel is red 255, green 0, blue 0 and alpha 128.
// The IconPixmap checks depend on these values: the first pixel must come back as 128, 255, 0, and
// the largest size offered must be 256, the image's own size.
TrayImage test_image() {
  TrayImage img{256, 256, std::vector<std::uint8_t>(256 * 256 * 4, 0)};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = 255;      // red
    img.rgba[i + 3] = 128;  // half transparent
  }
  return img;
}

// All tests share one session, one GTK display and one panel connection, held in static members.
// gtest builds a new fixture for each test, so menu_clicks and icon_events start empty every time.
class Tray : public ::testing::Test {
 protected:
  // The session comes first, because the bus address and the display that GTK opens both come from
  // it. The panel connection is a second, separate connection. It authenticates and registers on
  // the bus, so its calls reach the item through the bus as they would from another process.
  static void SetUpTestSuite() {
    session_ = new svc_test::DesktopSession(/*with_display=*/true);
    svc_test::gtk_without_gl();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GError* err = nullptr;
    panel_ = g_dbus_connection_new_for_address_sync(
        session_->bus_address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    // err->message is evaluated only when the assertion fails. That happens only when panel_ is
    // null, and in that case err has been set.
    ASSERT_NE(panel_, nullptr) << err->message;
  }
  // Teardown runs in reverse order: it drops the panel connection, then closes GDK's display while
  // the session behind it still exists.
  static void TearDownTestSuite() {
    g_object_unref(panel_);
    gdk_display_close(gdk_display_get_default());
    delete session_;
  }

  // The test watcher waits for a host unless --no-host is passed. Waiting for its "ready" line
  // means build_tray finds the watcher already on the bus. EXPECT is used instead of ASSERT
  // because this function returns a value.
  std::unique_ptr<Child> start_watcher(bool host = true) {
    std::vector<std::string> args{"/usr/bin/python3", std::string(HALVO_SOURCE_DIR) + "/tools/testing/sni_watcher.py"};
    if (!host) args.push_back("--no-host");
    auto w = std::make_unique<Child>(args);
    EXPECT_TRUE(w->wait_output("ready")) << w->output();
    return w;
  }

  // The third entry is disabled and has an underscore in its label. Both callbacks capture this,
  // so the tray must not outlive the fixture.
  TrayOptions options() {
    TrayOptions o;
    o.id = "tray";
    o.title = "Halvo";
    o.image = test_image();
    o.tooltip = "Halvo";
    o.menu = {{"show", "Show Halvo", true}, {"quit", "Quit", true}, {"later", "Not_yet", false}};
    o.on_menu = [this](const std::string& id) { menu_clicks.push_back(id); };
    o.on_icon = [this](const TrayIconEvent& e) { icon_events.push_back(e); };
    return o;
  }

  // The item's bus name, from the watcher's "registered NAME SENDER" line.
  static std::string registered_name(Child& watcher, std::size_t nth = 1) {
    // Finds the nth "registered " in the output and skips its 11 characters. It then cuts at the
    // next space: from "registered NAME SENDER" it returns NAME. It returns "" when there are
    // fewer than nth such lines. If no space follows, find gives npos and substr keeps the rest of
    // the output.
    std::string out = watcher.output();
    std::size_t at = 0;
    for (std::size_t i = 0; i < nth; ++i) {
      at = out.find("registered ", at);
      if (at == std::string::npos) return "";
      at += 11;
    }
    return out.substr(at, out.find(' ', at) - at);
  }

  // A call from the panel's side, waited for while this thread's main loop runs the item.
  static GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* params,
                        std::string* error = nullptr) {
    // Out lives on this function's stack and the completion callback writes into it. For that
    // reason call waits until done is set before it returns.
    struct Out {
      bool done = false;
      GVariant* value = nullptr;
      std::string error;
    } out;
    // The params variant is passed straight into the call, and the reply waits at most 5000 ms. A
    // synchronous call would never be answered, because the item is served by this same thread's
    // main loop.
    g_dbus_connection_call(
        panel_, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* o = static_cast<Out*>(p);
          GError* err = nullptr;
          // value stays null when the call fails, and the error text is then kept in Out.
          o->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          if (err) {
            o->error = err->message;
            g_error_free(err);
          }
          o->done = true;
        },
        &out);
    EXPECT_TRUE(wait_for([&] { return out.done; }));
    // A caller that passes error expects the call may fail and gets the text back. Without error,
    // any failure fails the test.
    if (error) *error = out.error;
    else EXPECT_EQ(out.error, "");
    return out.value;
  }
  // Properties.Get answers with a (v) tuple. The inner value is unwrapped and returned as a
  // reference the caller must unref. The result is null when the call failed.
  static GVariant* property(const std::string& dest, const char* name) {
    GVariant* r = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  // A popped-up GTK menu sits in a toplevel window whose child is the GtkMenu. Only mapped windows
  // count, so a menu that was built but never shown is not reported.
  static bool any_menu_shown() {
    bool shown = false;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) shown = true;
    }
    g_list_free(tops);
    return shown;
  }

  static inline svc_test::DesktopSession* session_ = nullptr;
  static inline GDBusConnection* panel_ = nullptr;
  std::vector<std::string> menu_clicks;
  std::vector<TrayIconEvent> icon_events;
};

TEST_F(Tray, RegistersWithTheWatcherAndShowsItsIconAndTooltip) {
  auto watcher = start_watcher();
  auto tray = build_tray(options());
  ASSERT_TRUE(tray.ok()) << tray.error();
  EXPECT_EQ(tray.value()->backend(), "StatusNotifierItem");
  ASSERT_TRUE(watcher->wait_output("registered "));
  std::string name = registered_name(*watcher);
  // rfind(prefix, 0) == 0 is a starts-with test on the bus name.
  EXPECT_EQ(name.rfind("org.kde.StatusNotifierItem-", 0), 0u) << name;

  struct Expect {
    const char* property;
    const char* text;
  };
  // Printing with type annotations quotes strings, marks the object path, and types the empty icon
  // array as @a(iiay).
  for (const Expect& e : {Expect{"Id", "'tray'"}, Expect{"Title", "'Halvo'"}, Expect{"Status", "'Active'"},
                          Expect{"Category", "'ApplicationStatus'"}, Expect{"ItemIsMenu", "false"},
                          Expect{"Menu", "objectpath '/MenuBar'"}, Expect{"ToolTip", "('', @a(iiay) [], 'Halvo', '')"}}) {
    SCOPED_TRACE(e.property);
    GVariant* v = property(name, e.property);
    ASSERT_NE(v, nullptr);
    gchar* text = g_variant_print(v, TRUE);
    EXPECT_STREQ(text, e.text);
    g_free(text);
    g_variant_unref(v);
  }

  // The icon in every size up to the image's own, as ARGB in network byte order.
  GVariant* pixmaps = property(name, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  std::vector<int> sizes;
  // Each child is (width, height, bytes). The sizes run through the standard icon sizes and stop
  // at 256, the image's own size. Pixels are ARGB, so test_image's (255, 0, 0, 128) arrives as
  // 128, 255, 0, 0.
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 w, h;
    GVariant* data = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &data);
    sizes.push_back(w);
    EXPECT_EQ(w, h);
    gsize n = 0;
    auto* px = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
    // Four bytes per pixel: at 16 x 16 that is 1024 bytes.
    ASSERT_EQ(n, static_cast<gsize>(w * h * 4));
    EXPECT_EQ(px[0], 128);  // alpha first
    EXPECT_EQ(px[1], 255);  // then red
    EXPECT_EQ(px[2], 0);
    g_variant_unref(data);
  }
  g_variant_unref(pixmaps);
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64, 128, 256}));

  tray.value()->set_tooltip("Halvo — 72 bpm");
  GVariant* tip = property(name, "ToolTip");
  // Printed without type annotations this time, so the empty pixmap array shows as [].
  gchar* text = g_variant_print(tip, FALSE);
  EXPECT_STREQ(text, "('', [], 'Halvo — 72 bpm', '')");
  g_free(text);
  g_variant_unref(tip);
}

TEST_F(Tray, TheMenuIsServedOverDbusmenuAndItsClicksReachTheProgram) {
  auto watcher = start_watcher();
  auto tray = build_tray(options());
  ASSERT_TRUE(tray.ok()) << tray.error();
  ASSERT_TRUE(watcher->wait_output("registered "));
  std::string name = registered_name(*watcher);

  // Parent 0 with depth -1 and no property names asks for the whole tree with every property. The
  // items get ids 1 to 3 in menu order. "Not_yet" comes back as "Not__yet": the underscore is
  // doubled so that it is shown as an underscore and not read as a mnemonic marker.
  GVariant* layout = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  gchar* text = g_variant_print(layout, FALSE);
  EXPECT_STREQ(text,
               "(1, (0, {'children-display': <'submenu'>}, "
               "[<(1, {'type': <'standard'>, 'label': <'Show Halvo'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
               "<(2, {'type': <'standard'>, 'label': <'Quit'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
               "<(3, {'type': <'standard'>, 'label': <'Not__yet'>, 'enabled': <false>, 'visible': <true>}, @av [])>]))");
  g_free(text);
  g_variant_unref(layout);

  struct Click {
    gint32 id;
    const char* event;
  };
  // Id 2 clicked gives "quit". The hover on 1 is ignored, and the click on 3 is ignored because 3
  // is disabled. Id 1 clicked gives "show".
  for (Click c : {Click{2, "clicked"}, Click{1, "hovered"}, Click{3, "clicked"}, Click{1, "clicked"}}) {
    GVariant* r = call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", c.id, c.event, g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }
  // Only clicks on enabled items count, in order.
  EXPECT_EQ(menu_clicks, (std::vector<std::string>{"quit", "show"}));

  // EventGroup sends id 9, which does not exist, and id 2. The reply lists only 9 as an error, and
  // the click on 2 is still delivered, so the last click is "quit" again.
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", 9, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 2, "clicked", g_variant_new_int32(0), 0u);
  GVariant* errors = call(name, "/MenuBar", "com.canonical.dbusmenu", "EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_NE(errors, nullptr);
  text = g_variant_print(errors, FALSE);
  EXPECT_STREQ(text, "([9],)");
  g_free(text);
  g_variant_unref(errors);
  EXPECT_EQ(menu_clicks.back(), "quit");

  std::string error;
  // Parent 7 is not in the menu, so GetLayout fails and the error names that id.
  GVariant* bad = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 7, -1, g_variant_new_strv(nullptr, 0)), &error);
  EXPECT_EQ(bad, nullptr);
  EXPECT_NE(error.find("unknown menu item 7"), std::string::npos) << error;
}

TEST_F(Tray, ALeftClickShowsTheMainWindowAndDoesNotOpenTheMenu) {
  auto watcher = start_watcher();
  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  TrayOptions o = options();
  // This handler replaces the recording one from options(), so it records the event itself before
  // it shows the window.
  o.on_icon = [&](const TrayIconEvent& e) {
    icon_events.push_back(e);
    if (e.kind == TrayIconEvent::Kind::click && e.button == MouseButton::left && e.state == ButtonState::up)
      gtk_widget_show(main_window);
  };
  auto tray = build_tray(std::move(o));
  ASSERT_TRUE(tray.ok()) << tray.error();
  ASSERT_TRUE(watcher->wait_output("registered "));
  std::string name = registered_name(*watcher);
  EXPECT_FALSE(gtk_widget_get_visible(main_window));

  // Activate at (40, 2) must come back as exactly one left-button up event with x = 40.
  GVariant* r = call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 40, 2));
  if (r) g_variant_unref(r);
  // Mapping can happen after the call has returned, so the test polls for it.
  ASSERT_TRUE(wait_for([&] { return gtk_widget_get_mapped(main_window); }));
  ASSERT_EQ(icon_events.size(), 1u);
  EXPECT_EQ(icon_events[0].button, MouseButton::left);
  EXPECT_EQ(icon_events[0].state, ButtonState::up);
  EXPECT_EQ(icon_events[0].x, 40);
  EXPECT_FALSE(any_menu_shown());

  // The middle button is reported as such; the host's "show your menu" request opens it.
  r = call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 1, 1));
  if (r) g_variant_unref(r);
  r = call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 1, 1));
  if (r) g_variant_unref(r);
  // The count is checked as soon as the calls return. SecondaryActivate must give a middle-button
  // event and ContextMenu a right-button event, and only ContextMenu opens the menu.
  ASSERT_EQ(icon_events.size(), 3u);
  EXPECT_EQ(icon_events[1].button, MouseButton::middle);
  EXPECT_EQ(icon_events[2].button, MouseButton::right);
  EXPECT_TRUE(wait_for([&] { return any_menu_shown(); }));
  // The tray goes first because its handler refers to main_window, which is destroyed next.
  tray.value().reset();
  gtk_widget_destroy(main_window);
}

TEST_F(Tray, RegistersAgainWhenThePanelRestarts) {
  auto watcher = start_watcher();
  auto tray = build_tray(options());
  ASSERT_TRUE(tray.ok()) << tray.error();
  // The panel restarts before the item's main loop has run even once.
  for (int i = 0; i < 36000 && watcher->output().find("registered ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string name = registered_name(*watcher);
  ASSERT_FALSE(name.empty());
  watcher.reset();
  // A new watcher must see the same item register again under the same bus name.
  auto again = start_watcher();
  ASSERT_TRUE(again->wait_output("registered "));
  EXPECT_EQ(registered_name(*again), name);
}

TEST_F(Tray, FallsBackToTheSystemTrayAndFailsWithoutEither) {
  // No watcher, no system tray.
  auto none = build_tray(options());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "neither a StatusNotifier host nor a system tray is running");

  // A system tray: someone owns the screen's tray selection.
  GdkDisplay* gd = gdk_display_get_default();
  Display* xd = gdk_x11_display_get_xdisplay(gd);
  Window owner = XCreateSimpleWindow(xd, DefaultRootWindow(xd), 0, 0, 1, 1, 0, 0, 0);
  // Owning _NET_SYSTEM_TRAY_S0 through GDK's own X connection makes a system tray appear present.
  // XSync makes the ownership visible before build_tray looks.
  XSetSelectionOwner(xd, gdk_x11_get_xatom_by_name_for_display(gd, "_NET_SYSTEM_TRAY_S0"), owner, CurrentTime);
  XSync(xd, False);
  {
    auto xembed = build_tray(options());
    ASSERT_TRUE(xembed.ok()) << xembed.error();
    EXPECT_EQ(xembed.value()->backend(), "XEmbed");
  }
  // A watcher whose panel has not registered a host yet loses to the system tray...
  {
    auto watcher = start_watcher(/*host=*/false);
    auto xembed = build_tray(options());
    ASSERT_TRUE(xembed.ok()) << xembed.error();
    EXPECT_EQ(xembed.value()->backend(), "XEmbed");
  }
  // Destroying the owner window releases the selection, so only the host-less watcher is left.
  XDestroyWindow(xd, owner);
  XSync(xd, False);
  // ...but is used when nothing else is there.
  auto watcher = start_watcher(/*host=*/false);
  auto sni = build_tray(options());
  ASSERT_TRUE(sni.ok()) << sni.error();
  EXPECT_EQ(sni.value()->backend(), "StatusNotifierItem");
  EXPECT_TRUE(watcher->wait_output("registered "));

  // A broken image is refused before anything is shown.
  TrayOptions bad = options();
  // Ten bytes cannot describe 256 x 256 pixels, which needs 262144 bytes, so build_tray refuses
  // the image.
  bad.image.rgba.resize(10);
  EXPECT_EQ(build_tray(std::move(bad)).error(), "the tray image is empty or its size does not match its pixels");
}

// The smallest XEmbed system tray: it owns the tray selection, takes the icon that asks to
// dock into a 24 x 24 window at (10, 10) of the screen and tells it that it is embedded.
class TestSystemTray {
 public:
  // The tray opens its own X connection, so it acts as a separate client from GDK. It owns the
  // selection with manager_ and announces itself with a MANAGER message on the root window. That
  // message carries the time, the selection atom and the manager window.
  TestSystemTray() {
    dpy_ = XOpenDisplay(nullptr);
    Window root = DefaultRootWindow(dpy_);
    manager_ = XCreateSimpleWindow(dpy_, root, 0, 0, 1, 1, 0, 0, 0);
    Atom sel = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(dpy_, sel, manager_, CurrentTime);
    XClientMessageEvent m{};
    m.type = ClientMessage;
    m.window = root;
    m.message_type = XInternAtom(dpy_, "MANAGER", False);
    m.format = 32;
    m.data.l[0] = CurrentTime;
    m.data.l[1] = static_cast<long>(sel);
    m.data.l[2] = static_cast<long>(manager_);
    XSendEvent(dpy_, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&m));
    XSync(dpy_, False);
  }
  ~TestSystemTray() { XCloseDisplay(dpy_); }

  // Handles what arrived; true once an icon is docked.
  bool pump() {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False) &&
          ev.xclient.data.l[1] == 0)
        dock(static_cast<Window>(ev.xclient.data.l[2]));
    }
    return docked_;
  }

 private:
  void dock(Window icon) {
    // The 24 x 24 box at (10, 10) puts the icon's centre at (22, 22), the point that the click
    // test targets.
    Window box = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 24, 24, 0, 0, 0);
    XMapWindow(dpy_, box);
    XReparentWindow(dpy_, icon, box, 0, 0);
    XResizeWindow(dpy_, icon, 24, 24);
    XMapWindow(dpy_, icon);
    XClientMessageEvent m{};
    m.type = ClientMessage;
    m.window = icon;
    m.message_type = XInternAtom(dpy_, "_XEMBED", False);
    m.format = 32;
    m.data.l[0] = CurrentTime;
    m.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
    // data.l[3] tells the icon which window embeds it.
    m.data.l[3] = static_cast<long>(box);
    XSendEvent(dpy_, icon, False, NoEventMask, reinterpret_cast<XEvent*>(&m));
    XSync(dpy_, False);
    docked_ = true;
  }
  Display* dpy_;
  Window manager_;
  bool docked_ = false;
};

TEST_F(Tray, InASystemTrayALeftClickOnTheIconIsReported) {
  TestSystemTray system_tray;
  auto tray = build_tray(options());
  ASSERT_TRUE(tray.ok()) << tray.error();
  ASSERT_EQ(tray.value()->backend(), "XEmbed");
  // pump is polled while the main loop runs, so the tray's dock request can be sent and then
  // received here.
  ASSERT_TRUE(wait_for([&] { return system_tray.pump(); }));
  // Let the icon settle in its place, then click it as a user would.
  wait_for([] { return false; }, std::chrono::milliseconds(300));
  // Moves the pointer to (22, 22), the centre of the docked icon, and presses button 1 there.
  Child click({"xdotool", "mousemove", "22", "22", "click", "1"});
  ASSERT_EQ(click.wait_exit(), 0);
  ASSERT_TRUE(wait_for([&] { return !icon_events.empty(); }));
  EXPECT_EQ(icon_events[0].button, MouseButton::left);
  EXPECT_EQ(icon_events[0].state, ButtonState::up);
  EXPECT_FALSE(any_menu_shown());
}

TEST_F(Tray, DecodesPngImages) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  // gdk_pixbuf_fill takes RGBA, so each pixel is 0x11, 0x22, 0x33, 0x44. Three by two pixels at
  // four bytes each gives 24 bytes.
  gdk_pixbuf_fill(pb, 0x11223344);
  gchar* buf = nullptr;
  gsize len = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr));
  g_object_unref(pb);
  auto img = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(buf), len));
  g_free(buf);
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img.value().width, 3u);
  EXPECT_EQ(img.value().height, 2u);
  ASSERT_EQ(img.value().rgba.size(), 24u);
  EXPECT_EQ(img.value().rgba[0], 0x11);
  EXPECT_EQ(img.value().rgba[3], 0x44);

  // Four bytes without a PNG signature must fail, with an error text that starts with the fixed
  // prefix.
  const std::uint8_t junk[] = {1, 2, 3, 4};
  auto bad = decode_png(junk);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("the image is not a readable PNG file: ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace halvo::platform::shell
