#pragma once
// A grant table shaped like an application's, for the headless tests: the windows "main" and
// "overlay" whose own pages may call what the shell and its services serve, and a remote origin
// whose pages may only drag the "overlay" window. dialog.save and global_shortcut.register are
// granted to nobody.
#include <string>
#include <vector>

#include "halvo/platform/shell/context.hpp"
#include "halvo/platform/shell/operations.hpp"

namespace halvo::platform::shell::test_fixture {

inline constexpr const char* REMOTE_ORIGIN = "http://127.0.0.1:9876/*";

inline GrantTable application_like_grants() {
  const std::vector<std::string> both{"main", "overlay"};
  std::vector<Grant> grants;
  for (std::string_view name :
       {op::event_listen, op::event_unlisten, op::event_emit, op::event_emit_to, op::app_name, op::app_version,
        op::app_identifier, op::window_start_dragging, op::window_minimize, op::window_maximize,
        op::window_unmaximize, op::window_toggle_maximize, op::window_drag_region_toggle_maximize,
        op::window_is_maximized, op::window_is_minimized, op::window_is_visible, op::window_is_focused,
        op::window_scale_factor, op::window_inner_size, op::window_outer_size, op::window_inner_position,
        op::window_outer_position, op::window_title, op::window_close, op::window_show, op::window_hide,
        op::window_set_focus,
        op::dialog_ask, op::dialog_confirm, op::dialog_message, op::dialog_open, op::shell_open,
        op::opener_reveal_item_in_dir, op::process_exit, op::process_restart, op::autostart_enable,
        op::autostart_disable, op::autostart_is_enabled, op::updater_check, op::updater_download, op::updater_install,
        op::updater_download_and_install})
    grants.push_back(Grant{std::string(name), both, true, std::nullopt});
  grants.push_back(Grant{std::string(op::window_start_dragging), {"overlay"}, false, UrlPattern(REMOTE_ORIGIN)});
  return GrantTable(std::move(grants));
}

inline AppContext application_like_context() {
  AppContext ctx;
  ctx.identity = Identity{"Halvo", "0.1.1", "com.halvolab"};
  ctx.grants = application_like_grants();
  return ctx;
}

}  // namespace halvo::platform::shell::test_fixture
