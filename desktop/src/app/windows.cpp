#include "app/windows.hpp"

#include <memory>

#include "settings/manager.hpp"
#include "tray/tray.hpp"

namespace halvo::desktop {

namespace shell = platform::shell;

void show_main_window(shell::AppHandle& app) {
  auto main = app.window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

void on_window_event(shell::AppHandle& app, const shell::WindowPtr& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::close_requested) return;
  if (event.label == "main") {
    const auto settings = app.state().get<std::shared_ptr<settings::SettingsManager>>()->get();
    if (settings.close_behavior == settings::CloseBehavior::quit) {
      // The hidden overlay window must not keep a process alive that holds the sensor link
      // and the overlay port.
      app.exit(0);
      return;
    }
    event.prevent_close();
    if (!window) return;
    const bool tray = app.state().has<tray::TrayPresence>() && app.state().get<tray::TrayPresence>().built->load();
    // Without a tray a hidden window could not be brought back: keep it in the task bar.
    (void)(tray ? window->hide() : window->minimize());
  } else if (event.label == "overlay") {
    event.prevent_close();
    if (window) (void)window->hide();
  }
}

void on_second_instance(shell::AppHandle& app) { show_main_window(app); }

}  // namespace halvo::desktop
