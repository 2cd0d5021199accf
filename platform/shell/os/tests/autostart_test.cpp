// The XDG autostart entry: what it says, and that the session's launcher really starts the
// program at awkward paths from it.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "halvo/platform/shell/os/autostart.hpp"
#include "os_harness.hpp"

namespace halvo::platform::shell {
namespace {

namespace fs = std::filesystem;

using svc_test::read_text;
using svc_test::TempDir;
using svc_test::write_text;

AutostartEntry entry_for(const fs::path& exe) { return AutostartEntry{"com.halvolab", "Halvo", exe, {}, "com.halvolab"}; }

TEST(Autostart, EntryHasTheKeysTheSessionReads) {
  auto text = autostart_entry_text(entry_for("/opt/halvo/halvo"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Halvo\nIcon=com.halvolab\n"
            "Exec=\"/opt/halvo/halvo\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST(Autostart, RefusesPathsAnExecLineCannotHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/hal\nvo/halvo", "The program's path cannot be written in an autostart entry: it holds a line break"},
      {"/opt/hal\rvo", "The program's path cannot be written in an autostart entry: it holds a line break"},
      {"/opt/hal\tvo", "The program's path cannot be written in an autostart entry: it holds a control character"},
      {"/opt/\xff\xfe/halvo", "The program's path cannot be written in an autostart entry: it is not valid UTF-8 text"},
      // GIO checks that the program exists before it expands "%%", so such a path never starts.
      {"/opt/100%/halvo", "The program's path cannot be written in an autostart entry: it holds a '%' sign, which "
                          "desktop launchers do not start reliably"},
      {"halvo", "The program's path is not absolute: halvo"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    TempDir home;
    XdgAutostart a(entry_for(path), home.path());
    Status st = a.enable();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), error);
    // Nothing was written.
    EXPECT_FALSE(fs::exists(home.path() / "autostart" / "com.halvolab.desktop"));
  }
}

// The session starts autostart entries through the desktop-entry launcher; GIO's is the one
// GNOME and most others use. Each path below is a folder and program name that a shell or an
// unquoted Exec line would split, expand or cut.
TEST(Autostart, TheLauncherStartsTheProgramAtAwkwardPaths) {
  const char* names[] = {
      "plain",           "with space",   "double\"quote", "single'quote", "back\\slash",
      "dollar$HOME",     "back`tick`",   "semi;colon&amp", "pipe|star*q?",
      "hash#paren(x)",   "less<more>",   "~tilde",        "accent é ♥",     "trailing\\",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TempDir home;
    fs::path dir = home.path() / name / "bin dir";
    fs::create_directories(dir);
    fs::path exe = dir / (std::string(name) + " app");
    fs::path marker = home.path() / "started";
    write_text(exe, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > \"$HALVO_TEST_MARKER\"\n");
    ::chmod(exe.c_str(), 0755);

    XdgAutostart a(entry_for(exe), home.path() / "config");
    ASSERT_TRUE(a.enable().ok());
    auto path = a.entry_path();
    ASSERT_TRUE(path.ok());

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.value().c_str());
    ASSERT_NE(info, nullptr) << read_text(path.value());
    GAppLaunchContext* ctx = g_app_launch_context_new();
    g_app_launch_context_setenv(ctx, "HALVO_TEST_MARKER", marker.c_str());
    GError* err = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, ctx, &err)) << (err ? err->message : "");
    g_object_unref(ctx);
    g_object_unref(info);
    ASSERT_TRUE(svc_test::wait_for([&] { return fs::exists(marker) && !read_text(marker).empty(); }));
    // The program ran from exactly that path, with no arguments.
    EXPECT_EQ(read_text(marker), exe.string() + "|0");
  }
}

TEST(Autostart, EnabledMeansTheEntryExistsAndIsNotHidden) {
  TempDir home;
  XdgAutostart a(entry_for("/opt/halvo/halvo"), home.path());
  fs::path file = home.path() / "autostart" / "com.halvolab.desktop";

  auto r = a.is_enabled();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());

  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(a.is_enabled().value());
  EXPECT_EQ(read_text(file), autostart_entry_text(entry_for("/opt/halvo/halvo")).value());

  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=false\n", true},
      {"[Desktop Entry]\nType=Application\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=maybe\n", true},
      {"[Other]\nExec=x\n", false},
      {"not a key file at all\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(file, c.text);
    auto e = a.is_enabled();
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e.value(), c.enabled);
  }

  // Enabling over a hidden entry of the user's makes it ours again.
  write_text(file, "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(a.is_enabled().value());

  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(a.is_enabled().value());
  // Disabling twice is no error.
  EXPECT_TRUE(a.disable().ok());
}

TEST(Autostart, FailuresCarryTheReason) {
  TempDir home;
  // The configuration folder is a file: nothing can be created under it.
  write_text(home.path() / "config", "x");
  XdgAutostart a(entry_for("/opt/halvo/halvo"), home.path() / "config");
  Status st = a.enable();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("Failed to create " + (home.path() / "config" / "autostart").string() + ": "), std::string::npos)
      << st.error();
  auto e = a.is_enabled();
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("Failed to read "), std::string::npos) << e.error();

  // Without any configuration folder every operation says so.
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  XdgAutostart nowhere(entry_for("/opt/halvo/halvo"));
  const std::string text = "cannot find the user's configuration folder (neither XDG_CONFIG_HOME nor HOME is set)";
  EXPECT_EQ(nowhere.is_enabled().error(), text);
  EXPECT_EQ(nowhere.enable().error(), text);
  EXPECT_EQ(nowhere.disable().error(), text);
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace halvo::platform::shell
