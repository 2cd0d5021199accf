/*
 * Builds the tray from one options record holding the rendered app icon, two menu items and
 * handlers that send menu choices and icon clicks to the show callback or to exit. A build failure
 * is logged and returns success with an empty pointer; a built tray sets TrayPresence when the
 * shared state holds one.
 */
#include "tray/tray.hpp"

#include "context/icon.hpp"
#include "halvo/rt/log.hpp"

namespace halvo::desktop::tray {

namespace shell = platform::shell;

namespace {

void on_menu_event(shell::AppHandle& app, const ShowMainWindow& show_main, const std::string& item_id) {
  if (item_id == "show") {
    show_main(app);
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void on_icon_event(shell::AppHandle& app, const ShowMainWindow& show_main, const shell::TrayIconEvent& e) {
  // Only a left-button release counts, so one click shows the window once.
  if (e.kind == shell::TrayIconEvent::Kind::click && e.button == shell::MouseButton::left &&
      e.state == shell::ButtonState::up)
    show_main(app);
}

}  // namespace

rt::Result<std::unique_ptr<shell::Tray>> setup_tray(shell::AppHandle& app, const shell::TrayBuilder& build,
                                                   ShowMainWindow show_main) {
  // The product mark, drawn by the same code as the window icon.
  const shell::Icon icon = render_app_icon(256);
  shell::TrayOptions o;
  o.id = "tray";
  o.title = app.context().identity.product_name;
  o.image = shell::TrayImage{icon.width, icon.height, icon.rgba};
  o.tooltip = "Halvo";
  o.menu = {shell::TrayMenuItem{"show", "Show Halvo", true}, shell::TrayMenuItem{"quit", "Quit", true}};
  o.menu_on_left_click = false;
  // The handlers keep a pointer to the app, so the app must outlive the tray.
  shell::AppHandle* handle = &app;
  o.on_menu = [handle, show_main](const std::string& id) { on_menu_event(*handle, show_main, id); };
  o.on_icon = [handle, show_main](const shell::TrayIconEvent& e) { on_icon_event(*handle, show_main, e); };
  auto tray = build(std::move(o));
  if (!tray) {
    rt::log_warn(TRAY_LOG_TARGET, "Failed to create tray icon: {}", tray.error());
    return std::unique_ptr<shell::Tray>();
  }
  if (app.state().has<TrayPresence>()) app.state().get<TrayPresence>().built->store(true);
  return std::move(tray).value();
}

}  // namespace halvo::desktop::tray
