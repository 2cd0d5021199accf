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
       {op::EVENT_LISTEN, op::EVENT_UNLISTEN, op::EVENT_EMIT, op::EVENT_EMIT_TO, op::APP_NAME, op::APP_VERSION,
        op::APP_IDENTIFIER, op::WINDOW_START_DRAGGING, op::WINDOW_MINIMIZE, op::WINDOW_MAXIMIZE,
        op::WINDOW_UNMAXIMIZE, op::WINDOW_TOGGLE_MAXIMIZE, op::WINDOW_DRAG_REGION_TOGGLE_MAXIMIZE,
        op::WINDOW_IS_MAXIMIZED, op::WINDOW_IS_MINIMIZED, op::WINDOW_IS_VISIBLE, op::WINDOW_IS_FOCUSED,
        op::WINDOW_SCALE_FACTOR, op::WINDOW_INNER_SIZE, op::WINDOW_OUTER_SIZE, op::WINDOW_INNER_POSITION,
        op::WINDOW_OUTER_POSITION, op::WINDOW_TITLE, op::WINDOW_CLOSE, op::WINDOW_SHOW, op::WINDOW_HIDE,
        op::WINDOW_SET_FOCUS,
        op::DIALOG_ASK, op::DIALOG_CONFIRM, op::DIALOG_MESSAGE, op::DIALOG_OPEN, op::SHELL_OPEN,
        op::OPENER_REVEAL_ITEM_IN_DIR, op::PROCESS_EXIT, op::PROCESS_RESTART, op::AUTOSTART_ENABLE,
        op::AUTOSTART_DISABLE, op::AUTOSTART_IS_ENABLED, op::UPDATER_CHECK, op::UPDATER_DOWNLOAD, op::UPDATER_INSTALL,
        op::UPDATER_DOWNLOAD_AND_INSTALL})
    grants.push_back(Grant{std::string(name), both, true, std::nullopt});
  grants.push_back(Grant{std::string(op::WINDOW_START_DRAGGING), {"overlay"}, false, UrlPattern(REMOTE_ORIGIN)});
  return GrantTable(std::move(grants));
}

inline AppContext application_like_context() {
  AppContext ctx;
  ctx.identity = Identity{"Halvo", "0.1.1", "com.halvolab"};
  ctx.grants = application_like_grants();
  return ctx;
}

}  // namespace halvo::platform::shell::test_fixture
