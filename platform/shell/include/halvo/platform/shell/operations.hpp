#pragma once
// Names of the framework operations that pages call through the bridge (the program's own
// commands have plain names; operations begin with "plugin:"). The grant table decides which
// window and origin may call each; services register their handlers under these names with
// IpcHost::operations().
#include <string_view>

namespace halvo::platform::shell::op {

inline constexpr std::string_view prefix = "plugin:";

// Page-side events.
inline constexpr std::string_view event_listen = "plugin:event.listen";
inline constexpr std::string_view event_unlisten = "plugin:event.unlisten";
inline constexpr std::string_view event_emit = "plugin:event.emit";
inline constexpr std::string_view event_emit_to = "plugin:event.emit_to";

// Application identity.
inline constexpr std::string_view app_name = "plugin:app.name";
inline constexpr std::string_view app_version = "plugin:app.version";
inline constexpr std::string_view app_identifier = "plugin:app.identifier";

// The calling window (the shell implements these itself).
inline constexpr std::string_view window_start_dragging = "plugin:window.start_dragging";
inline constexpr std::string_view window_minimize = "plugin:window.minimize";
inline constexpr std::string_view window_toggle_maximize = "plugin:window.toggle_maximize";
inline constexpr std::string_view window_is_maximized = "plugin:window.is_maximized";
inline constexpr std::string_view window_close = "plugin:window.close";
inline constexpr std::string_view window_show = "plugin:window.show";
inline constexpr std::string_view window_hide = "plugin:window.hide";
inline constexpr std::string_view window_set_focus = "plugin:window.set_focus";

// Services (handlers registered by the services of platform/shell/src/services).
inline constexpr std::string_view dialog_ask = "plugin:dialog.ask";
inline constexpr std::string_view dialog_confirm = "plugin:dialog.confirm";
inline constexpr std::string_view dialog_message = "plugin:dialog.message";
inline constexpr std::string_view dialog_open = "plugin:dialog.open";
inline constexpr std::string_view shell_open = "plugin:shell.open";
inline constexpr std::string_view opener_reveal_item_in_dir = "plugin:opener.reveal_item_in_dir";
inline constexpr std::string_view process_exit = "plugin:process.exit";
inline constexpr std::string_view process_restart = "plugin:process.restart";
inline constexpr std::string_view autostart_enable = "plugin:autostart.enable";
inline constexpr std::string_view autostart_disable = "plugin:autostart.disable";
inline constexpr std::string_view autostart_is_enabled = "plugin:autostart.is_enabled";
inline constexpr std::string_view updater_check = "plugin:updater.check";
inline constexpr std::string_view updater_download = "plugin:updater.download";
inline constexpr std::string_view updater_install = "plugin:updater.install";
inline constexpr std::string_view updater_download_and_install = "plugin:updater.download_and_install";

// Named, never granted to any page (refused with the ACL text).
inline constexpr std::string_view dialog_save = "plugin:dialog.save";
inline constexpr std::string_view global_shortcut_register = "plugin:global_shortcut.register";

}  // namespace halvo::platform::shell::op
