/*
 * Gives each framework operation its wire name as a compile-time string_view, so the code that
 * registers handlers through IpcHost::operations(), the Grant::operation entries of the grant
 * table and any code comparing names all share one spelling. Every constant below is a literal
 * beginning with PREFIX, which is what sends a page call to the grant table and the operations
 * router instead of the command router. The names are the exact texts a page puts in the message's
 * "cmd" field, and routing matches them exactly and case-sensitively, so changing one here changes
 * what pages must send. Being inline constexpr, each name is one object across all translation
 * units, and its literal lives for the whole program, so the views never dangle.
 */
#pragma once
// Every framework operation a page can name through the bridge, in one place (the program's
// own commands have plain names; operations begin with "plugin:"). The shell serves some of
// them itself (builtin_operations.hpp), the services register theirs with
// IpcHost::operations(), and the application's grant table decides which window and origin
// may call each. A name that is granted but served by nobody answers "not found".
#include <string_view>

namespace halvo::platform::shell::op {

// Seven characters; a call named "plugin:window.show" starts with them and is judged by the grant
// table, while the same text without them, "window.show", is taken as a program command and, even
// from a local page, is answered "Command window.show not found" unless the program registered
// that command.
inline constexpr std::string_view PREFIX = "plugin:";

// Page-side events (the shell serves these itself).
inline constexpr std::string_view EVENT_EMIT = "plugin:event.emit";
// Emit and emit_to are separate names, and a Grant names one full operation, so a page allowed to
// emit is not thereby allowed to emit to a chosen target.
inline constexpr std::string_view EVENT_EMIT_TO = "plugin:event.emit_to";
inline constexpr std::string_view EVENT_LISTEN = "plugin:event.listen";
inline constexpr std::string_view EVENT_UNLISTEN = "plugin:event.unlisten";

// Application identity and listeners (the shell serves name, version and identifier).
inline constexpr std::string_view APP_NAME = "plugin:app.name";
// Router::add throws std::logic_error when a name is already taken, so each name has one handler
// per router: if a service registers a name the shell serves, such as APP_VERSION, whichever of
// the two registers second throws rather than shadowing the other.
inline constexpr std::string_view APP_VERSION = "plugin:app.version";
inline constexpr std::string_view APP_IDENTIFIER = "plugin:app.identifier";
inline constexpr std::string_view APP_FRAMEWORK_VERSION = "plugin:app.framework_version";
inline constexpr std::string_view APP_BUNDLE_TYPE = "plugin:app.bundle_type";
inline constexpr std::string_view APP_REGISTER_LISTENER = "plugin:app.register_listener";
inline constexpr std::string_view APP_REMOVE_LISTENER = "plugin:app.remove_listener";

// The calling window (the shell serves the ones its window interface offers).
inline constexpr std::string_view WINDOW_GET_ALL_WINDOWS = "plugin:window.get_all_windows";
// Call::window() gives the calling window and is null once that window is gone, so a handler of
// this group must answer that case itself; the window acted on is the caller's, found by its
// label, not named in the payload.
inline constexpr std::string_view WINDOW_AVAILABLE_MONITORS = "plugin:window.available_monitors";
inline constexpr std::string_view WINDOW_CURRENT_MONITOR = "plugin:window.current_monitor";
inline constexpr std::string_view WINDOW_PRIMARY_MONITOR = "plugin:window.primary_monitor";
inline constexpr std::string_view WINDOW_MONITOR_FROM_POINT = "plugin:window.monitor_from_point";
inline constexpr std::string_view WINDOW_CURSOR_POSITION = "plugin:window.cursor_position";
inline constexpr std::string_view WINDOW_SCALE_FACTOR = "plugin:window.scale_factor";
inline constexpr std::string_view WINDOW_INNER_POSITION = "plugin:window.inner_position";
inline constexpr std::string_view WINDOW_OUTER_POSITION = "plugin:window.outer_position";
inline constexpr std::string_view WINDOW_INNER_SIZE = "plugin:window.inner_size";
inline constexpr std::string_view WINDOW_OUTER_SIZE = "plugin:window.outer_size";
inline constexpr std::string_view WINDOW_TITLE = "plugin:window.title";
inline constexpr std::string_view WINDOW_THEME = "plugin:window.theme";
inline constexpr std::string_view WINDOW_IS_FULLSCREEN = "plugin:window.is_fullscreen";
inline constexpr std::string_view WINDOW_IS_MINIMIZED = "plugin:window.is_minimized";
inline constexpr std::string_view WINDOW_IS_MAXIMIZED = "plugin:window.is_maximized";
inline constexpr std::string_view WINDOW_IS_FOCUSED = "plugin:window.is_focused";
inline constexpr std::string_view WINDOW_IS_DECORATED = "plugin:window.is_decorated";
inline constexpr std::string_view WINDOW_IS_RESIZABLE = "plugin:window.is_resizable";
inline constexpr std::string_view WINDOW_IS_MAXIMIZABLE = "plugin:window.is_maximizable";
inline constexpr std::string_view WINDOW_IS_MINIMIZABLE = "plugin:window.is_minimizable";
inline constexpr std::string_view WINDOW_IS_CLOSABLE = "plugin:window.is_closable";
inline constexpr std::string_view WINDOW_IS_VISIBLE = "plugin:window.is_visible";
inline constexpr std::string_view WINDOW_IS_ENABLED = "plugin:window.is_enabled";
inline constexpr std::string_view WINDOW_IS_ALWAYS_ON_TOP = "plugin:window.is_always_on_top";
// From here on the names change the window instead of reading it; since grants go by full name, a
// page can be allowed the is_* queries above without being allowed show, hide or close.
inline constexpr std::string_view WINDOW_SHOW = "plugin:window.show";
inline constexpr std::string_view WINDOW_HIDE = "plugin:window.hide";
inline constexpr std::string_view WINDOW_CLOSE = "plugin:window.close";
inline constexpr std::string_view WINDOW_MINIMIZE = "plugin:window.minimize";
inline constexpr std::string_view WINDOW_MAXIMIZE = "plugin:window.maximize";
inline constexpr std::string_view WINDOW_UNMAXIMIZE = "plugin:window.unmaximize";
inline constexpr std::string_view WINDOW_TOGGLE_MAXIMIZE = "plugin:window.toggle_maximize";
// A name apart from WINDOW_TOGGLE_MAXIMIZE, so a grant can allow the drag-region gesture to a page
// without allowing the plain toggle.
inline constexpr std::string_view WINDOW_DRAG_REGION_TOGGLE_MAXIMIZE = "plugin:window.drag_region_toggle_maximize";
inline constexpr std::string_view WINDOW_SET_FOCUS = "plugin:window.set_focus";
inline constexpr std::string_view WINDOW_START_DRAGGING = "plugin:window.start_dragging";

// Native dialogs (services). `save` is named but granted to no page.
inline constexpr std::string_view DIALOG_ASK = "plugin:dialog.ask";
inline constexpr std::string_view DIALOG_CONFIRM = "plugin:dialog.confirm";
inline constexpr std::string_view DIALOG_MESSAGE = "plugin:dialog.message";
inline constexpr std::string_view DIALOG_OPEN = "plugin:dialog.open";
// Kept defined so its text is fixed for handlers and the grant table alike; as no grant names it,
// every call is refused with "Command plugin:dialog.save not allowed by ACL" before any handler
// runs.
inline constexpr std::string_view DIALOG_SAVE = "plugin:dialog.save";

// Open an address with the system handler (services).
inline constexpr std::string_view SHELL_OPEN = "plugin:shell.open";

// Reveal a file in the file manager (services).
inline constexpr std::string_view OPENER_REVEAL_ITEM_IN_DIR = "plugin:opener.reveal_item_in_dir";

// Exit and restart (services).
inline constexpr std::string_view PROCESS_EXIT = "plugin:process.exit";
// Exit and restart are two grants: a page given PROCESS_EXIT cannot restart the program through
// it.
inline constexpr std::string_view PROCESS_RESTART = "plugin:process.restart";

// Launch at sign-in (services).
inline constexpr std::string_view AUTOSTART_ENABLE = "plugin:autostart.enable";
// Enable, disable and the query are judged one by one, so a page can read the autostart state
// without being able to change it.
inline constexpr std::string_view AUTOSTART_DISABLE = "plugin:autostart.disable";
inline constexpr std::string_view AUTOSTART_IS_ENABLED = "plugin:autostart.is_enabled";

// Updates (services).
inline constexpr std::string_view UPDATER_CHECK = "plugin:updater.check";
inline constexpr std::string_view UPDATER_DOWNLOAD = "plugin:updater.download";
inline constexpr std::string_view UPDATER_INSTALL = "plugin:updater.install";
// Its own exact name, not the two calls before it run in turn; a grant for download and for
// install does not cover it.
inline constexpr std::string_view UPDATER_DOWNLOAD_AND_INSTALL = "plugin:updater.download_and_install";

// Named but granted to no page: the program registers its shortcut itself.
inline constexpr std::string_view GLOBAL_SHORTCUT_REGISTER = "plugin:global_shortcut.register";

// Images.
inline constexpr std::string_view IMAGE_NEW = "plugin:image.new";
// Image calls may arrive with a bytes payload instead of JSON; Call::arg throws InvalidArgs for a
// bytes payload, so a handler of these names has to read Call::payload() itself when bytes are
// expected.
inline constexpr std::string_view IMAGE_FROM_BYTES = "plugin:image.from_bytes";
inline constexpr std::string_view IMAGE_FROM_PATH = "plugin:image.from_path";
inline constexpr std::string_view IMAGE_RGBA = "plugin:image.rgba";
inline constexpr std::string_view IMAGE_SIZE = "plugin:image.size";

// Menus.
inline constexpr std::string_view MENU_NEW = "plugin:menu.new";
// Router::add takes a std::string, so registering one of these needs
// std::string(op::MENU_DEFAULT); Router::contains takes the view as it is, since the handler map
// compares with std::less<>.
inline constexpr std::string_view MENU_DEFAULT = "plugin:menu.default";
inline constexpr std::string_view MENU_APPEND = "plugin:menu.append";
inline constexpr std::string_view MENU_PREPEND = "plugin:menu.prepend";
inline constexpr std::string_view MENU_INSERT = "plugin:menu.insert";
inline constexpr std::string_view MENU_REMOVE = "plugin:menu.remove";
inline constexpr std::string_view MENU_REMOVE_AT = "plugin:menu.remove_at";
inline constexpr std::string_view MENU_ITEMS = "plugin:menu.items";
inline constexpr std::string_view MENU_GET = "plugin:menu.get";
inline constexpr std::string_view MENU_POPUP = "plugin:menu.popup";
inline constexpr std::string_view MENU_TEXT = "plugin:menu.text";
inline constexpr std::string_view MENU_SET_TEXT = "plugin:menu.set_text";
inline constexpr std::string_view MENU_IS_ENABLED = "plugin:menu.is_enabled";
inline constexpr std::string_view MENU_SET_ENABLED = "plugin:menu.set_enabled";
inline constexpr std::string_view MENU_IS_CHECKED = "plugin:menu.is_checked";
inline constexpr std::string_view MENU_SET_CHECKED = "plugin:menu.set_checked";
inline constexpr std::string_view MENU_SET_ACCELERATOR = "plugin:menu.set_accelerator";
inline constexpr std::string_view MENU_SET_ICON = "plugin:menu.set_icon";
inline constexpr std::string_view MENU_SET_AS_APP_MENU = "plugin:menu.set_as_app_menu";
inline constexpr std::string_view MENU_SET_AS_WINDOW_MENU = "plugin:menu.set_as_window_menu";
inline constexpr std::string_view MENU_SET_AS_HELP_MENU = "plugin:menu.set_as_help_menu";
inline constexpr std::string_view MENU_SET_AS_WINDOWS_MENU = "plugin:menu.set_as_windows_menu";

// Paths.
inline constexpr std::string_view PATH_RESOLVE_DIRECTORY = "plugin:path.resolve_directory";
// Matching is exact, never by prefix: a call named "plugin:path.resolve" reaches only this name's
// handler, never the one of PATH_RESOLVE_DIRECTORY, although one text begins the other.
inline constexpr std::string_view PATH_RESOLVE = "plugin:path.resolve";
inline constexpr std::string_view PATH_NORMALIZE = "plugin:path.normalize";
inline constexpr std::string_view PATH_JOIN = "plugin:path.join";
inline constexpr std::string_view PATH_DIRNAME = "plugin:path.dirname";
inline constexpr std::string_view PATH_EXTNAME = "plugin:path.extname";
inline constexpr std::string_view PATH_BASENAME = "plugin:path.basename";
inline constexpr std::string_view PATH_IS_ABSOLUTE = "plugin:path.is_absolute";

// Resources.
inline constexpr std::string_view RESOURCES_CLOSE = "plugin:resources.close";

// Tray.
inline constexpr std::string_view TRAY_NEW = "plugin:tray.new";
// Tray names share the "plugin:tray." stem only by spelling; nothing here groups them, so each new
// tray operation needs its own grant entry and its own registration.
inline constexpr std::string_view TRAY_GET_BY_ID = "plugin:tray.get_by_id";
inline constexpr std::string_view TRAY_REMOVE_BY_ID = "plugin:tray.remove_by_id";
inline constexpr std::string_view TRAY_SET_ICON = "plugin:tray.set_icon";
inline constexpr std::string_view TRAY_SET_ICON_AS_TEMPLATE = "plugin:tray.set_icon_as_template";
inline constexpr std::string_view TRAY_SET_MENU = "plugin:tray.set_menu";
inline constexpr std::string_view TRAY_SET_SHOW_MENU_ON_LEFT_CLICK = "plugin:tray.set_show_menu_on_left_click";
inline constexpr std::string_view TRAY_SET_TEMP_DIR_PATH = "plugin:tray.set_temp_dir_path";
inline constexpr std::string_view TRAY_SET_TITLE = "plugin:tray.set_title";
inline constexpr std::string_view TRAY_SET_TOOLTIP = "plugin:tray.set_tooltip";
inline constexpr std::string_view TRAY_SET_VISIBLE = "plugin:tray.set_visible";

// Web views.
inline constexpr std::string_view WEBVIEW_GET_ALL_WEBVIEWS = "plugin:webview.get_all_webviews";
// The group appears twice in the wire text, "plugin:webview.webview_position", and pages must send
// it exactly so.
inline constexpr std::string_view WEBVIEW_WEBVIEW_POSITION = "plugin:webview.webview_position";
inline constexpr std::string_view WEBVIEW_WEBVIEW_SIZE = "plugin:webview.webview_size";
inline constexpr std::string_view WEBVIEW_TOGGLE_DEVTOOLS = "plugin:webview.toggle_devtools";

}  // namespace halvo::platform::shell::op
