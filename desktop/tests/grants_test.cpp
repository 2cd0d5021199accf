#include <gtest/gtest.h>

#include <set>

#include "context/grants.hpp"
#include "halvo/platform/shell/operations.hpp"
#include "halvo/platform/shell/permissions.hpp"

using namespace halvo::platform::shell;
using halvo::desktop::application_grants;

namespace {

constexpr const char* APP = "halvo://localhost/index.html";
constexpr const char* SKIN = "http://127.0.0.1:9876/desktop";

struct GrantCase {
  const char* window;
  const char* url;
  std::string_view operation;
  bool allowed;
};

class Grants : public ::testing::TestWithParam<GrantCase> {};

TEST_P(Grants, AllowOrRefuseWithTheAclText) {
  const auto& c = GetParam();
  auto verdict = application_grants().check(c.operation, Caller{c.window, c.url});
  if (c.allowed) {
    EXPECT_TRUE(verdict.ok()) << verdict.error();
  } else {
    ASSERT_FALSE(verdict.ok());
    EXPECT_EQ(verdict.error(), "Command " + std::string(c.operation) + " not allowed by ACL");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Grants,
    ::testing::Values(
        // The front end in both windows.
        GrantCase{"main", APP, op::window_start_dragging, true},
        GrantCase{"main", APP, op::window_minimize, true},
        GrantCase{"main", APP, op::window_toggle_maximize, true},
        GrantCase{"main", APP, op::window_is_maximized, true},
        GrantCase{"main", APP, op::window_close, true},
        GrantCase{"main", APP, op::event_listen, true},
        GrantCase{"main", APP, op::dialog_open, true},
        GrantCase{"main", APP, op::dialog_ask, true},
        GrantCase{"main", APP, op::shell_open, true},
        GrantCase{"main", APP, op::process_restart, true},
        GrantCase{"main", APP, op::updater_download_and_install, true},
        GrantCase{"main", "halvo://localhost/", op::opener_reveal_item_in_dir, true},
        GrantCase{"overlay", APP, op::updater_check, true},
        GrantCase{"overlay", APP, op::window_start_dragging, true},
        // Never granted to anyone.
        GrantCase{"main", APP, op::dialog_save, false},
        GrantCase{"main", APP, op::global_shortcut_register, false},
        GrantCase{"main", APP, "plugin:window.set_size", false},
        GrantCase{"main", APP, "plugin:window.unminimize", false},
        GrantCase{"main", APP, "plugin:webview.create", false},
        GrantCase{"main", APP, "plugin:shell.execute", false},
        // Overlay server pages: the drag only, and only in the overlay window.
        GrantCase{"overlay", SKIN, op::window_start_dragging, true},
        GrantCase{"overlay", "http://127.0.0.1:9876/", op::window_start_dragging, true},
        GrantCase{"overlay", "http://127.0.0.1:9876/overlays/neon/overlay.html?x=1", op::window_start_dragging, true},
        GrantCase{"overlay", SKIN, op::window_hide, false},
        GrantCase{"overlay", SKIN, op::window_close, false},
        GrantCase{"overlay", SKIN, op::event_listen, false},
        GrantCase{"main", SKIN, op::window_start_dragging, false},
        // Other spellings of the overlay server's origin, and look-alikes.
        GrantCase{"overlay", "http://localhost:9876/desktop", op::window_start_dragging, false},
        GrantCase{"overlay", "http://127.0.0.1:9877/desktop", op::window_start_dragging, false},
        GrantCase{"overlay", "http://127.0.0.1:98760/desktop", op::window_start_dragging, false},
        GrantCase{"overlay", "https://127.0.0.1:9876/desktop", op::window_start_dragging, false},
        GrantCase{"overlay", "http://127.0.0.1:9876@evil.example/", op::window_start_dragging, false},
        GrantCase{"overlay", "http://user@127.0.0.1:9876/", op::window_start_dragging, false},
        GrantCase{"overlay", "http://127.0.0.1/desktop", op::window_start_dragging, false},
        // Not the app's origin.
        GrantCase{"main", "halvo://localhost.evil/index.html", op::window_minimize, false},
        GrantCase{"main", "halvo://localhost:81/index.html", op::window_minimize, false},
        GrantCase{"main", "http://localhost/index.html", op::window_minimize, false},
        GrantCase{"main", "about:blank", op::window_minimize, false},
        GrantCase{"main", "", op::window_minimize, false},
        // Other windows get nothing, even with the app's pages.
        GrantCase{"automation-1", APP, op::window_start_dragging, false},
        GrantCase{"mainx", APP, op::window_minimize, false}));

TEST(Grants, TableHoldsTheMainGrantAndThreeDragEntries) {
  const GrantTable table = application_grants();
  const auto& grants = table.grants();
  std::set<std::string> main_ops;
  int drag_entries = 0;
  for (const auto& g : grants) {
    if (g.operation == op::window_start_dragging) ++drag_entries;
    if (g.local && g.windows == std::vector<std::string>{"main", "overlay"}) main_ops.insert(g.operation);
  }
  EXPECT_EQ(main_ops.size(), 112u);
  EXPECT_EQ(drag_entries, 3);
  // Every operation the page interface offers by name is in the table.
  for (auto name : {op::event_unlisten, op::event_emit, op::event_emit_to, op::app_name, op::app_version,
                    op::app_identifier, op::window_show, op::window_set_focus, op::dialog_confirm, op::dialog_message,
                    op::process_exit, op::autostart_enable, op::autostart_disable, op::autostart_is_enabled,
                    op::updater_download, op::updater_install})
    EXPECT_TRUE(main_ops.count(std::string(name))) << name;
}

TEST(Grants, EveryServiceOperationIsForTheAppsOwnPagesOnly) {
  const GrantTable table = application_grants();
  for (std::string_view name : {op::dialog_ask, op::dialog_confirm, op::dialog_message, op::dialog_open, op::shell_open,
                                op::opener_reveal_item_in_dir, op::process_exit, op::process_restart, op::autostart_enable,
                                op::autostart_disable, op::autostart_is_enabled, op::updater_check, op::updater_download,
                                op::updater_install, op::updater_download_and_install}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(table.allows(name, Caller{"main", "halvo://localhost/index.html"}));
    EXPECT_FALSE(table.allows(name, Caller{"overlay", "http://127.0.0.1:9876/desktop"}));
  }
}

}  // namespace

