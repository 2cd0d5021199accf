// The overlay window in the real shell, the way the application sets it up: created hidden at
// setup, the real overlay server on 127.0.0.1:9876 (its page loaded once the port is bound),
// the real drag shortcut, and the window commands. Lets the end-to-end test drive it under
// Xvfb with WebKitWebDriver, xdotool and the X tools.
#include <cstdio>
#include <memory>

#include "halvo/core/monitor/monitor.hpp"
#include "halvo/overlay/manager.hpp"
#include "halvo/overlay/server.hpp"
#include "halvo/platform/shell/app.hpp"
#include "halvo/platform/shell/services/desktop_services.hpp"
#include "halvo/rt/rt.hpp"
#include "overlay/window.hpp"
#include "overlay/window_commands.hpp"

namespace shell = halvo::platform::shell;
namespace overlay = halvo::desktop::overlay;

int main(int argc, char** argv) {
  halvo::rt::Runtime runtime;
  runtime.start();
  int status = 0;
  {
    auto [monitor_tx, monitor_rx] = halvo::rt::Watch<halvo::core::MonitorSnapshot>::channel(halvo::core::MonitorSnapshot{});
    auto manager = std::make_shared<halvo::overlay::OverlayManager>(monitor_rx);
    shell::App app(halvo::desktop::build_app_context(halvo::desktop::embedded_ui_assets()), runtime,
                   shell::parse_app_args(argc, argv));
    overlay::add_window_commands(app.ipc().commands());
    auto services = shell::make_desktop_services(
        app, [&app](const shell::ShortcutEvent& e) { overlay::on_drag_shortcut(app, e.state == shell::ShortcutState::pressed); });
    if (!services.ok()) {
      std::fprintf(stderr, "services: %s\n", services.error().c_str());
      return 1;
    }
    auto& shortcuts = *services.value()->shortcuts;
    app.on_setup([&](shell::App& a) -> shell::Status {
      if (auto st = overlay::create_overlay_window(a); !st) return shell::Error{st.error()};
      auto accel = shell::parse_accelerator("CommandOrControl+Shift+Space");
      if (!accel.ok()) return shell::Error{accel.error()};
      if (auto st = shortcuts.register_shortcut(accel.value()); !st) return st;
      halvo::overlay::OverlayServerOptions options;
      options.on_listening = [&a](std::uint16_t port) { overlay::on_overlay_server_listening(a, port); };
      runtime.spawn(halvo::overlay::overlay_server_task(manager, std::move(options)));
      if (auto main = a.window("main")) return main->show();
      return shell::Error{"no main window"};
    });
    status = app.run();
  }
  runtime.stop();
  return status;
}
