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
  static const std::vector<std::string_view> ops = {
      // app
      op::app_name, op::app_version, op::app_identifier, op::app_framework_version, op::app_bundle_type,
      op::app_register_listener, op::app_remove_listener,
      // autostart
      op::autostart_enable, op::autostart_disable, op::autostart_is_enabled,
      // dialog
      op::dialog_ask, op::dialog_confirm, op::dialog_message, op::dialog_open,
      // event
      op::event_emit, op::event_emit_to, op::event_listen, op::event_unlisten,
      // image
      op::image_new, op::image_from_bytes, op::image_from_path, op::image_rgba, op::image_size,
      // menu
      op::menu_new, op::menu_default, op::menu_append, op::menu_prepend, op::menu_insert, op::menu_remove,
      op::menu_remove_at, op::menu_items, op::menu_get, op::menu_popup, op::menu_text, op::menu_set_text,
      op::menu_is_enabled, op::menu_set_enabled, op::menu_is_checked, op::menu_set_checked,
      op::menu_set_accelerator, op::menu_set_icon, op::menu_set_as_app_menu, op::menu_set_as_window_menu,
      op::menu_set_as_help_menu, op::menu_set_as_windows_menu,
      // opener
      op::opener_reveal_item_in_dir,
      // path
      op::path_resolve_directory, op::path_resolve, op::path_normalize, op::path_join, op::path_dirname,
      op::path_extname, op::path_basename, op::path_is_absolute,
      // process
      op::process_exit, op::process_restart,
      // resources
      op::resources_close,
      // shell
      op::shell_open,
      // tray
      op::tray_new, op::tray_get_by_id, op::tray_remove_by_id, op::tray_set_icon,
      op::tray_set_icon_as_template, op::tray_set_menu, op::tray_set_show_menu_on_left_click,
      op::tray_set_temp_dir_path, op::tray_set_title, op::tray_set_tooltip, op::tray_set_visible,
      // updater
      op::updater_check, op::updater_download, op::updater_install, op::updater_download_and_install,
      // webview
      op::webview_get_all_webviews, op::webview_webview_position, op::webview_webview_size,
      op::webview_toggle_devtools,
      // window
      op::window_get_all_windows, op::window_available_monitors, op::window_current_monitor,
      op::window_primary_monitor, op::window_monitor_from_point, op::window_cursor_position,
      op::window_scale_factor, op::window_inner_position, op::window_outer_position, op::window_inner_size,
      op::window_outer_size, op::window_title, op::window_theme, op::window_is_fullscreen,
      op::window_is_minimized, op::window_is_maximized, op::window_is_focused, op::window_is_decorated,
      op::window_is_resizable, op::window_is_maximizable, op::window_is_minimizable, op::window_is_closable,
      op::window_is_visible, op::window_is_enabled, op::window_is_always_on_top, op::window_show,
      op::window_hide, op::window_close, op::window_minimize, op::window_maximize, op::window_unmaximize,
      op::window_toggle_maximize, op::window_drag_region_toggle_maximize, op::window_set_focus,
      op::window_start_dragging,
  };
  return ops;
}

std::string overlay_server_pattern(std::string_view host) {
  return fmt::format("http://{}:{}/*", host, halvo::overlay::OVERLAY_SERVER_PORT);
}

}  // namespace

GrantTable application_grants() {
  const std::vector<std::string> both{std::string(MAIN_WINDOW), std::string(OVERLAY_WINDOW)};
  const std::vector<std::string> overlay_only{std::string(OVERLAY_WINDOW)};
  std::vector<Grant> grants;
  for (std::string_view name : main_grant_operations()) grants.push_back(Grant{std::string(name), both, true, std::nullopt});
  // The overlay drag grant: local pages and the overlay server's pages, window "overlay" only.
  grants.push_back(Grant{std::string(op::window_start_dragging), overlay_only, true, std::nullopt});
  grants.push_back(Grant{std::string(op::window_start_dragging), overlay_only, false, UrlPattern(overlay_server_pattern("127.0.0.1"))});
  return GrantTable(std::move(grants));
}

std::vector<UrlPattern> overlay_frame_origins() {
  return {UrlPattern(overlay_server_pattern("127.0.0.1")), UrlPattern(overlay_server_pattern("localhost"))};
}

}  // namespace halvo::desktop
