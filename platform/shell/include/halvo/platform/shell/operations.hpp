#pragma once
// Every framework operation a page can name through the bridge, in one place (the program's
// own commands have plain names; operations begin with "plugin:"). The shell serves some of
// them itself (builtin_operations.hpp), the services register theirs with
// IpcHost::operations(), and the application's grant table decides which window and origin
// may call each. A name that is granted but served by nobody answers "not found".
#include <string_view>

namespace halvo::platform::shell::op {

inline constexpr std::string_view prefix = "plugin:";

// Page-side events (the shell serves these itself).
inline constexpr std::string_view event_emit = "plugin:event.emit";
inline constexpr std::string_view event_emit_to = "plugin:event.emit_to";
inline constexpr std::string_view event_listen = "plugin:event.listen";
inline constexpr std::string_view event_unlisten = "plugin:event.unlisten";

// Application identity and listeners (the shell serves name, version and identifier).
inline constexpr std::string_view app_name = "plugin:app.name";
inline constexpr std::string_view app_version = "plugin:app.version";
inline constexpr std::string_view app_identifier = "plugin:app.identifier";
inline constexpr std::string_view app_framework_version = "plugin:app.framework_version";
inline constexpr std::string_view app_bundle_type = "plugin:app.bundle_type";
inline constexpr std::string_view app_register_listener = "plugin:app.register_listener";
inline constexpr std::string_view app_remove_listener = "plugin:app.remove_listener";

// The calling window (the shell serves the ones its window interface offers).
inline constexpr std::string_view window_get_all_windows = "plugin:window.get_all_windows";
inline constexpr std::string_view window_available_monitors = "plugin:window.available_monitors";
inline constexpr std::string_view window_current_monitor = "plugin:window.current_monitor";
inline constexpr std::string_view window_primary_monitor = "plugin:window.primary_monitor";
inline constexpr std::string_view window_monitor_from_point = "plugin:window.monitor_from_point";
inline constexpr std::string_view window_cursor_position = "plugin:window.cursor_position";
inline constexpr std::string_view window_scale_factor = "plugin:window.scale_factor";
inline constexpr std::string_view window_inner_position = "plugin:window.inner_position";
inline constexpr std::string_view window_outer_position = "plugin:window.outer_position";
inline constexpr std::string_view window_inner_size = "plugin:window.inner_size";
inline constexpr std::string_view window_outer_size = "plugin:window.outer_size";
inline constexpr std::string_view window_title = "plugin:window.title";
inline constexpr std::string_view window_theme = "plugin:window.theme";
inline constexpr std::string_view window_is_fullscreen = "plugin:window.is_fullscreen";
inline constexpr std::string_view window_is_minimized = "plugin:window.is_minimized";
inline constexpr std::string_view window_is_maximized = "plugin:window.is_maximized";
inline constexpr std::string_view window_is_focused = "plugin:window.is_focused";
inline constexpr std::string_view window_is_decorated = "plugin:window.is_decorated";
inline constexpr std::string_view window_is_resizable = "plugin:window.is_resizable";
inline constexpr std::string_view window_is_maximizable = "plugin:window.is_maximizable";
inline constexpr std::string_view window_is_minimizable = "plugin:window.is_minimizable";
inline constexpr std::string_view window_is_closable = "plugin:window.is_closable";
inline constexpr std::string_view window_is_visible = "plugin:window.is_visible";
inline constexpr std::string_view window_is_enabled = "plugin:window.is_enabled";
inline constexpr std::string_view window_is_always_on_top = "plugin:window.is_always_on_top";
inline constexpr std::string_view window_show = "plugin:window.show";
inline constexpr std::string_view window_hide = "plugin:window.hide";
inline constexpr std::string_view window_close = "plugin:window.close";
inline constexpr std::string_view window_minimize = "plugin:window.minimize";
inline constexpr std::string_view window_maximize = "plugin:window.maximize";
inline constexpr std::string_view window_unmaximize = "plugin:window.unmaximize";
inline constexpr std::string_view window_toggle_maximize = "plugin:window.toggle_maximize";
inline constexpr std::string_view window_drag_region_toggle_maximize = "plugin:window.drag_region_toggle_maximize";
inline constexpr std::string_view window_set_focus = "plugin:window.set_focus";
inline constexpr std::string_view window_start_dragging = "plugin:window.start_dragging";

// Native dialogs (services). `save` is named but granted to no page.
inline constexpr std::string_view dialog_ask = "plugin:dialog.ask";
inline constexpr std::string_view dialog_confirm = "plugin:dialog.confirm";
inline constexpr std::string_view dialog_message = "plugin:dialog.message";
inline constexpr std::string_view dialog_open = "plugin:dialog.open";
inline constexpr std::string_view dialog_save = "plugin:dialog.save";

// Open an address with the system handler (services).
inline constexpr std::string_view shell_open = "plugin:shell.open";

// Reveal a file in the file manager (services).
inline constexpr std::string_view opener_reveal_item_in_dir = "plugin:opener.reveal_item_in_dir";

// Exit and restart (services).
inline constexpr std::string_view process_exit = "plugin:process.exit";
inline constexpr std::string_view process_restart = "plugin:process.restart";

// Launch at sign-in (services).
inline constexpr std::string_view autostart_enable = "plugin:autostart.enable";
inline constexpr std::string_view autostart_disable = "plugin:autostart.disable";
inline constexpr std::string_view autostart_is_enabled = "plugin:autostart.is_enabled";

// Updates (services).
inline constexpr std::string_view updater_check = "plugin:updater.check";
inline constexpr std::string_view updater_download = "plugin:updater.download";
inline constexpr std::string_view updater_install = "plugin:updater.install";
inline constexpr std::string_view updater_download_and_install = "plugin:updater.download_and_install";

// Named but granted to no page: the program registers its shortcut itself.
inline constexpr std::string_view global_shortcut_register = "plugin:global_shortcut.register";

// Images.
inline constexpr std::string_view image_new = "plugin:image.new";
inline constexpr std::string_view image_from_bytes = "plugin:image.from_bytes";
inline constexpr std::string_view image_from_path = "plugin:image.from_path";
inline constexpr std::string_view image_rgba = "plugin:image.rgba";
inline constexpr std::string_view image_size = "plugin:image.size";

// Menus.
inline constexpr std::string_view menu_new = "plugin:menu.new";
inline constexpr std::string_view menu_default = "plugin:menu.default";
inline constexpr std::string_view menu_append = "plugin:menu.append";
inline constexpr std::string_view menu_prepend = "plugin:menu.prepend";
inline constexpr std::string_view menu_insert = "plugin:menu.insert";
inline constexpr std::string_view menu_remove = "plugin:menu.remove";
inline constexpr std::string_view menu_remove_at = "plugin:menu.remove_at";
inline constexpr std::string_view menu_items = "plugin:menu.items";
inline constexpr std::string_view menu_get = "plugin:menu.get";
inline constexpr std::string_view menu_popup = "plugin:menu.popup";
inline constexpr std::string_view menu_text = "plugin:menu.text";
inline constexpr std::string_view menu_set_text = "plugin:menu.set_text";
inline constexpr std::string_view menu_is_enabled = "plugin:menu.is_enabled";
inline constexpr std::string_view menu_set_enabled = "plugin:menu.set_enabled";
inline constexpr std::string_view menu_is_checked = "plugin:menu.is_checked";
inline constexpr std::string_view menu_set_checked = "plugin:menu.set_checked";
inline constexpr std::string_view menu_set_accelerator = "plugin:menu.set_accelerator";
inline constexpr std::string_view menu_set_icon = "plugin:menu.set_icon";
inline constexpr std::string_view menu_set_as_app_menu = "plugin:menu.set_as_app_menu";
inline constexpr std::string_view menu_set_as_window_menu = "plugin:menu.set_as_window_menu";
inline constexpr std::string_view menu_set_as_help_menu = "plugin:menu.set_as_help_menu";
inline constexpr std::string_view menu_set_as_windows_menu = "plugin:menu.set_as_windows_menu";

// Paths.
inline constexpr std::string_view path_resolve_directory = "plugin:path.resolve_directory";
inline constexpr std::string_view path_resolve = "plugin:path.resolve";
inline constexpr std::string_view path_normalize = "plugin:path.normalize";
inline constexpr std::string_view path_join = "plugin:path.join";
inline constexpr std::string_view path_dirname = "plugin:path.dirname";
inline constexpr std::string_view path_extname = "plugin:path.extname";
inline constexpr std::string_view path_basename = "plugin:path.basename";
inline constexpr std::string_view path_is_absolute = "plugin:path.is_absolute";

// Resources.
inline constexpr std::string_view resources_close = "plugin:resources.close";

// Tray.
inline constexpr std::string_view tray_new = "plugin:tray.new";
inline constexpr std::string_view tray_get_by_id = "plugin:tray.get_by_id";
inline constexpr std::string_view tray_remove_by_id = "plugin:tray.remove_by_id";
inline constexpr std::string_view tray_set_icon = "plugin:tray.set_icon";
inline constexpr std::string_view tray_set_icon_as_template = "plugin:tray.set_icon_as_template";
inline constexpr std::string_view tray_set_menu = "plugin:tray.set_menu";
inline constexpr std::string_view tray_set_show_menu_on_left_click = "plugin:tray.set_show_menu_on_left_click";
inline constexpr std::string_view tray_set_temp_dir_path = "plugin:tray.set_temp_dir_path";
inline constexpr std::string_view tray_set_title = "plugin:tray.set_title";
inline constexpr std::string_view tray_set_tooltip = "plugin:tray.set_tooltip";
inline constexpr std::string_view tray_set_visible = "plugin:tray.set_visible";

// Web views.
inline constexpr std::string_view webview_get_all_webviews = "plugin:webview.get_all_webviews";
inline constexpr std::string_view webview_webview_position = "plugin:webview.webview_position";
inline constexpr std::string_view webview_webview_size = "plugin:webview.webview_size";
inline constexpr std::string_view webview_toggle_devtools = "plugin:webview.toggle_devtools";

}  // namespace halvo::platform::shell::op
