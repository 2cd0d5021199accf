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
        GrantCase{"main", APP, op::WINDOW_START_DRAGGING, true},
        GrantCase{"main", APP, op::WINDOW_MINIMIZE, true},
        GrantCase{"main", APP, op::WINDOW_TOGGLE_MAXIMIZE, true},
        GrantCase{"main", APP, op::WINDOW_IS_MAXIMIZED, true},
        GrantCase{"main", APP, op::WINDOW_CLOSE, true},
        GrantCase{"main", APP, op::EVENT_LISTEN, true},
        GrantCase{"main", APP, op::DIALOG_OPEN, true},
        GrantCase{"main", APP, op::DIALOG_ASK, true},
        GrantCase{"main", APP, op::SHELL_OPEN, true},
        GrantCase{"main", APP, op::PROCESS_RESTART, true},
        GrantCase{"main", APP, op::UPDATER_DOWNLOAD_AND_INSTALL, true},
        GrantCase{"main", "halvo://localhost/", op::OPENER_REVEAL_ITEM_IN_DIR, true},
        GrantCase{"overlay", APP, op::UPDATER_CHECK, true},
        GrantCase{"overlay", APP, op::WINDOW_START_DRAGGING, true},
        // Never granted to anyone.
        GrantCase{"main", APP, op::DIALOG_SAVE, false},
        GrantCase{"main", APP, op::GLOBAL_SHORTCUT_REGISTER, false},
        GrantCase{"main", APP, "plugin:window.set_size", false},
        GrantCase{"main", APP, "plugin:window.unminimize", false},
        GrantCase{"main", APP, "plugin:webview.create", false},
        GrantCase{"main", APP, "plugin:shell.execute", false},
        // Overlay server pages: the drag only, and only in the overlay window.
        GrantCase{"overlay", SKIN, op::WINDOW_START_DRAGGING, true},
        GrantCase{"overlay", "http://127.0.0.1:9876/", op::WINDOW_START_DRAGGING, true},
        GrantCase{"overlay", "http://127.0.0.1:9876/overlays/neon/overlay.html?x=1", op::WINDOW_START_DRAGGING, true},
        GrantCase{"overlay", SKIN, op::WINDOW_HIDE, false},
        GrantCase{"overlay", SKIN, op::WINDOW_CLOSE, false},
        GrantCase{"overlay", SKIN, op::EVENT_LISTEN, false},
        GrantCase{"main", SKIN, op::WINDOW_START_DRAGGING, false},
        // Other spellings of the overlay server's origin, and look-alikes.
        GrantCase{"overlay", "http://localhost:9876/desktop", op::WINDOW_START_DRAGGING, false},
        GrantCase{"overlay", "http://127.0.0.1:9877/desktop", op::WINDOW_START_DRAGGING, false},
        GrantCase{"overlay", "http://127.0.0.1:98760/desktop", op::WINDOW_START_DRAGGING, false},
        GrantCase{"overlay", "https://127.0.0.1:9876/desktop", op::WINDOW_START_DRAGGING, false},
        GrantCase{"overlay", "http://127.0.0.1:9876@evil.example/", op::WINDOW_START_DRAGGING, false},
        GrantCase{"overlay", "http://user@127.0.0.1:9876/", op::WINDOW_START_DRAGGING, false},
        GrantCase{"overlay", "http://127.0.0.1/desktop", op::WINDOW_START_DRAGGING, false},
        // Not the app's origin.
        GrantCase{"main", "halvo://localhost.evil/index.html", op::WINDOW_MINIMIZE, false},
        GrantCase{"main", "halvo://localhost:81/index.html", op::WINDOW_MINIMIZE, false},
        GrantCase{"main", "http://localhost/index.html", op::WINDOW_MINIMIZE, false},
        GrantCase{"main", "about:blank", op::WINDOW_MINIMIZE, false},
        GrantCase{"main", "", op::WINDOW_MINIMIZE, false},
        // Other windows get nothing, even with the app's pages.
        GrantCase{"automation-1", APP, op::WINDOW_START_DRAGGING, false},
        GrantCase{"mainx", APP, op::WINDOW_MINIMIZE, false}));

TEST(Grants, TableHoldsTheMainGrantAndThreeDragEntries) {
  const GrantTable table = application_grants();
  const auto& grants = table.grants();
  std::set<std::string> main_ops;
  int drag_entries = 0;
  for (const auto& g : grants) {
    if (g.operation == op::WINDOW_START_DRAGGING) ++drag_entries;
    if (g.local && g.windows == std::vector<std::string>{"main", "overlay"}) main_ops.insert(g.operation);
  }
  EXPECT_EQ(main_ops.size(), 112u);
  EXPECT_EQ(drag_entries, 3);
  // Every operation the page interface offers by name is in the table.
  for (auto name : {op::EVENT_UNLISTEN, op::EVENT_EMIT, op::EVENT_EMIT_TO, op::APP_NAME, op::APP_VERSION,
                    op::APP_IDENTIFIER, op::WINDOW_SHOW, op::WINDOW_SET_FOCUS, op::DIALOG_CONFIRM, op::DIALOG_MESSAGE,
                    op::PROCESS_EXIT, op::AUTOSTART_ENABLE, op::AUTOSTART_DISABLE, op::AUTOSTART_IS_ENABLED,
                    op::UPDATER_DOWNLOAD, op::UPDATER_INSTALL})
    EXPECT_TRUE(main_ops.count(std::string(name))) << name;
}

TEST(Grants, EveryServiceOperationIsForTheAppsOwnPagesOnly) {
  const GrantTable table = application_grants();
  for (std::string_view name : {op::DIALOG_ASK, op::DIALOG_CONFIRM, op::DIALOG_MESSAGE, op::DIALOG_OPEN, op::SHELL_OPEN,
                                op::OPENER_REVEAL_ITEM_IN_DIR, op::PROCESS_EXIT, op::PROCESS_RESTART, op::AUTOSTART_ENABLE,
                                op::AUTOSTART_DISABLE, op::AUTOSTART_IS_ENABLED, op::UPDATER_CHECK, op::UPDATER_DOWNLOAD,
                                op::UPDATER_INSTALL, op::UPDATER_DOWNLOAD_AND_INSTALL}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(table.allows(name, Caller{"main", "halvo://localhost/index.html"}));
    EXPECT_FALSE(table.allows(name, Caller{"overlay", "http://127.0.0.1:9876/desktop"}));
  }
}

}  // namespace

