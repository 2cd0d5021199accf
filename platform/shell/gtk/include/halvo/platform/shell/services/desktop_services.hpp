#pragma once
// The OS services of the desktop shell, built for one application the way the program uses
// them, with their page operations registered. Single instance is not among them: it decides
// before anything else whether this process runs at all (single_instance.hpp).
#include <memory>

#include "halvo/platform/shell/result.hpp"
#include "halvo/platform/shell/services/autostart.hpp"
#include "halvo/platform/shell/services/dialogs.hpp"
#include "halvo/platform/shell/services/global_shortcut.hpp"
#include "halvo/platform/shell/services/opener.hpp"
#include "halvo/platform/shell/services/process.hpp"
#include "halvo/platform/shell/services/tray.hpp"
#include "halvo/platform/shell/services/updater.hpp"

namespace halvo::platform::shell {

class App;

struct DesktopServices {
  explicit DesktopServices(Relaunch r) : relaunch(std::move(r)) {}
  Relaunch relaunch;  // restart: after App::run returns, `if (relaunch.requested()) relaunch.exec_now();`
  std::unique_ptr<GlobalShortcuts> shortcuts;
  std::unique_ptr<Autostart> autostart;  // the entry starts relaunch.executable(), no arguments
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Dialogs> dialogs;      // modal to the context's main window
  std::unique_ptr<ProcessControl> process;
  std::unique_ptr<Updater> updater;      // endpoint, key and version of the application context
  TrayBuilder build_tray = build_tray_fn();

 private:
  static TrayBuilder build_tray_fn() { return [](TrayOptions o) { return shell::build_tray(std::move(o)); }; }
};

// Main thread, before App::run. `on_shortcut` gets every press (main thread) and release (the
// shortcut service's thread) of the registered shortcuts.
Result<std::unique_ptr<DesktopServices>> make_desktop_services(App& app, ShortcutHandler on_shortcut);

}  // namespace halvo::platform::shell
