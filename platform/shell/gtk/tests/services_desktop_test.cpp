// The services as the application gets them: every page operation is there, and each service
// is built from the application context. (That the application grants them: desktop's tests.)
#include <gtest/gtest.h>

#include "halvo/platform/shell/app.hpp"
#include "halvo/platform/shell/operations.hpp"
#include "halvo/platform/shell/services/desktop_services.hpp"
#include "services_harness.hpp"

HALVO_SVC_KEEP_GTK_CACHES

namespace halvo::platform::shell {
namespace {

namespace fs = std::filesystem;

TEST(DesktopServices, AreBuiltFromTheContextWithTheirPageOperations) {
  svc_test::DesktopSession session(/*with_display=*/true);
  svc_test::TempDir config;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  rt::Runtime rt(rt::Runtime::manual());
  AppContext ctx;
  ctx.identity = {"Halvo", "0.1.1", "com.halvolab.ServicesTest"};
  App app(ctx, rt);

  auto s = make_desktop_services(app, [](const ShortcutEvent&) {});
  ASSERT_TRUE(s.ok()) << s.error();
  DesktopServices& d = *s.value();

  for (std::string_view name : {op::DIALOG_ASK, op::DIALOG_CONFIRM, op::DIALOG_MESSAGE, op::DIALOG_OPEN, op::SHELL_OPEN,
                                op::OPENER_REVEAL_ITEM_IN_DIR, op::PROCESS_EXIT, op::PROCESS_RESTART, op::AUTOSTART_ENABLE,
                                op::AUTOSTART_DISABLE, op::AUTOSTART_IS_ENABLED, op::UPDATER_CHECK, op::UPDATER_DOWNLOAD,
                                op::UPDATER_INSTALL, op::UPDATER_DOWNLOAD_AND_INSTALL}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(app.ipc().operations().contains(name));
  }
  EXPECT_FALSE(app.ipc().operations().contains(op::GLOBAL_SHORTCUT_REGISTER));

  // Launch at sign-in starts this very program, without arguments.
  ASSERT_TRUE(d.autostart->enable().ok());
  std::string entry = svc_test::read_text(config.path() / "autostart" / "com.halvolab.ServicesTest.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + fs::read_symlink("/proc/self/exe").string() + "\"\n"), std::string::npos) << entry;
  EXPECT_EQ(d.relaunch.executable(), fs::read_symlink("/proc/self/exe"));

  // The context of this test names no update endpoint.
  EXPECT_EQ(d.updater->check().error(), "Updates are not configured in this build");

  // The shortcut service reached the X server.
  auto acc = parse_accelerator("CommandOrControl+Shift+F9").value();
  EXPECT_TRUE(d.shortcuts->register_shortcut(acc).ok());
  EXPECT_TRUE(d.shortcuts->is_registered(acc));
  s.value().reset();
}

}  // namespace
}  // namespace halvo::platform::shell
