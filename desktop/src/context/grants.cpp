/*
 * Builds the grant table that decides which framework operations each window's pages may call, and
 * the list of frame origins. Every operation in the main list is granted to both windows for local
 * pages. Window dragging is also granted to the overlay window alone, once for local pages and
 * once for pages that match the overlay server's URL pattern. The drag grant and the frame origins
 * both form their patterns with overlay_server_pattern, so both follow the overlay server's port
 * constant.
 */
#include "context/grants.hpp"

#include <string>

#include <fmt/format.h>

#include "halvo/overlay/server.hpp"
#include "halvo/platform/shell/operations.hpp"

namespace halvo::desktop {

namespace op = platform::shell::op;
using platform::shell::Grant;
using platform::shell::GrantTable;
using platform::shell::UrlPattern;

namespace {

// What the front end may call from the application's own pages in both windows.
const std::vector<std::string_view>& main_grant_operations() {
  // Built once, on the first call; the views refer to the operation-name constants, which are
  // copied into std::string when the grants are made.
  static const std::vector<std::string_view> ops = {
      // app
      op::APP_NAME, op::APP_VERSION, op::APP_IDENTIFIER, op::APP_FRAMEWORK_VERSION, op::APP_BUNDLE_TYPE,
      op::APP_REGISTER_LISTENER, op::APP_REMOVE_LISTENER,
      // autostart
      op::AUTOSTART_ENABLE, op::AUTOSTART_DISABLE, op::AUTOSTART_IS_ENABLED,
      // dialog
      op::DIALOG_ASK, op::DIALOG_CONFIRM, op::DIALOG_MESSAGE, op::DIALOG_OPEN,
      // event
      op::EVENT_EMIT, op::EVENT_EMIT_TO, op::EVENT_LISTEN, op::EVENT_UNLISTEN,
      // image
      op::IMAGE_NEW, op::IMAGE_FROM_BYTES, op::IMAGE_FROM_PATH, op::IMAGE_RGBA, op::IMAGE_SIZE,
      // menu
      op::MENU_NEW, op::MENU_DEFAULT, op::MENU_APPEND, op::MENU_PREPEND, op::MENU_INSERT, op::MENU_REMOVE,
      op::MENU_REMOVE_AT, op::MENU_ITEMS, op::MENU_GET, op::MENU_POPUP, op::MENU_TEXT, op::MENU_SET_TEXT,
      op::MENU_IS_ENABLED, op::MENU_SET_ENABLED, op::MENU_IS_CHECKED, op::MENU_SET_CHECKED,
      op::MENU_SET_ACCELERATOR, op::MENU_SET_ICON, op::MENU_SET_AS_APP_MENU, op::MENU_SET_AS_WINDOW_MENU,
      op::MENU_SET_AS_HELP_MENU, op::MENU_SET_AS_WINDOWS_MENU,
      // opener
      op::OPENER_REVEAL_ITEM_IN_DIR,
      // path
      op::PATH_RESOLVE_DIRECTORY, op::PATH_RESOLVE, op::PATH_NORMALIZE, op::PATH_JOIN, op::PATH_DIRNAME,
      op::PATH_EXTNAME, op::PATH_BASENAME, op::PATH_IS_ABSOLUTE,
      // process
      op::PROCESS_EXIT, op::PROCESS_RESTART,
      // resources
      op::RESOURCES_CLOSE,
      // shell
      op::SHELL_OPEN,
      // tray
      op::TRAY_NEW, op::TRAY_GET_BY_ID, op::TRAY_REMOVE_BY_ID, op::TRAY_SET_ICON,
      op::TRAY_SET_ICON_AS_TEMPLATE, op::TRAY_SET_MENU, op::TRAY_SET_SHOW_MENU_ON_LEFT_CLICK,
      op::TRAY_SET_TEMP_DIR_PATH, op::TRAY_SET_TITLE, op::TRAY_SET_TOOLTIP, op::TRAY_SET_VISIBLE,
      // updater
      op::UPDATER_CHECK, op::UPDATER_DOWNLOAD, op::UPDATER_INSTALL, op::UPDATER_DOWNLOAD_AND_INSTALL,
      // webview
      op::WEBVIEW_GET_ALL_WEBVIEWS, op::WEBVIEW_WEBVIEW_POSITION, op::WEBVIEW_WEBVIEW_SIZE,
      op::WEBVIEW_TOGGLE_DEVTOOLS,
      // window
      op::WINDOW_GET_ALL_WINDOWS, op::WINDOW_AVAILABLE_MONITORS, op::WINDOW_CURRENT_MONITOR,
      op::WINDOW_PRIMARY_MONITOR, op::WINDOW_MONITOR_FROM_POINT, op::WINDOW_CURSOR_POSITION,
      op::WINDOW_SCALE_FACTOR, op::WINDOW_INNER_POSITION, op::WINDOW_OUTER_POSITION, op::WINDOW_INNER_SIZE,
      op::WINDOW_OUTER_SIZE, op::WINDOW_TITLE, op::WINDOW_THEME, op::WINDOW_IS_FULLSCREEN,
      op::WINDOW_IS_MINIMIZED, op::WINDOW_IS_MAXIMIZED, op::WINDOW_IS_FOCUSED, op::WINDOW_IS_DECORATED,
      op::WINDOW_IS_RESIZABLE, op::WINDOW_IS_MAXIMIZABLE, op::WINDOW_IS_MINIMIZABLE, op::WINDOW_IS_CLOSABLE,
      op::WINDOW_IS_VISIBLE, op::WINDOW_IS_ENABLED, op::WINDOW_IS_ALWAYS_ON_TOP, op::WINDOW_SHOW,
      op::WINDOW_HIDE, op::WINDOW_CLOSE, op::WINDOW_MINIMIZE, op::WINDOW_MAXIMIZE, op::WINDOW_UNMAXIMIZE,
      op::WINDOW_TOGGLE_MAXIMIZE, op::WINDOW_DRAG_REGION_TOGGLE_MAXIMIZE, op::WINDOW_SET_FOCUS,
      op::WINDOW_START_DRAGGING,
  };
  return ops;
}

std::string overlay_server_pattern(std::string_view host) {
  return fmt::format("http://{}:{}/*", host, halvo::overlay::OVERLAY_SERVER_PORT);
}

}  // namespace

GrantTable application_grants() {
  // The window labels come from the same constants that app_context.cpp uses to name the main
  // window, so a renamed window keeps its grants.
  const std::vector<std::string> both{std::string(MAIN_WINDOW), std::string(OVERLAY_WINDOW)};
  const std::vector<std::string> overlay_only{std::string(OVERLAY_WINDOW)};
  std::vector<Grant> grants;
  // Each main operation gets one grant for both windows, with the third field set and no URL
  // pattern, the same form as the overlay drag grant's local-page entry below.
  for (std::string_view name : main_grant_operations()) grants.push_back(Grant{std::string(name), both, true, std::nullopt});
  // The overlay drag grant: local pages and the overlay server's pages, window "overlay" only.
  grants.push_back(Grant{std::string(op::WINDOW_START_DRAGGING), overlay_only, true, std::nullopt});
  grants.push_back(Grant{std::string(op::WINDOW_START_DRAGGING), overlay_only, false, UrlPattern(overlay_server_pattern("127.0.0.1"))});
  return GrantTable(std::move(grants));
}

std::vector<UrlPattern> overlay_frame_origins() {
  // Both loopback names are listed, so a skin preview loaded from either host may be embedded.
  return {UrlPattern(overlay_server_pattern("127.0.0.1")), UrlPattern(overlay_server_pattern("localhost"))};
}

}  // namespace halvo::desktop
