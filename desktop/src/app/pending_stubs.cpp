// Stand-ins for the command table and the desktop overlay window until they land: no window,
// no drag mode, and only the commands this branch owns.
#include "app/pending.hpp"
#include "settings/update_command.hpp"

namespace halvo::desktop {
void register_commands(platform::shell::Router& router) { settings::add_update_command(router); }
}  // namespace halvo::desktop

namespace halvo::desktop::overlay {
rt::Status create_overlay_window(platform::shell::AppHandle&) { return {}; }
void on_drag_shortcut(platform::shell::AppHandle&, bool) {}
}  // namespace halvo::desktop::overlay
