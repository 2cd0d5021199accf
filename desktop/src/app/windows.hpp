#pragma once
// What closing a window does, and bringing the main window back (tray, second launch).
#include "halvo/platform/shell/app_handle.hpp"

namespace halvo::desktop {

// Shows, unminimises and focuses "main"; each error dropped; nothing when it is gone.
void show_main_window(platform::shell::AppHandle& app);

// Close requests: "main" by the settings' close behaviour ("minimizeToTray" hides it, or
// minimises it when there is no tray to bring it back from; "quit" lets it close and ends the
// application with status 0); "overlay" is only hidden. Main thread.
void on_window_event(platform::shell::AppHandle& app, const platform::shell::WindowPtr& window,
                     platform::shell::WindowEvent& event);

// A later launch of the program: the first one's main window comes forward.
void on_second_instance(platform::shell::AppHandle& app);

}  // namespace halvo::desktop
