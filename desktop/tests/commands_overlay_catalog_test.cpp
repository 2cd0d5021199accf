// The overlay catalogue commands against the real overlay manager, with the desktop overlay
// window on the shell's twin.
#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "halvo/overlay/server.hpp"
#include "halvo/rt/files.hpp"

namespace halvo::desktop::testing {
namespace {

// The log entry expected when the desktop overlay window is pointed back at its page, which is how
// a desktop reload shows up in these tests.
const std::string DESKTOP_PAGE = "navigate(http://127.0.0.1:9876/desktop)";

class CatalogCommands : public CommandsFixture {
 protected:
  // window is initialised before catalog and packages, in declaration order. Announcing the server
  // port can leave a navigation in the window's log, so the log is cleared, and the catalog is
  // marked seen so published() reports only what a test itself does.
  CatalogCommands() : window(overlay_window()) {
    overlay::on_overlay_server_listening(app, halvo::overlay::OVERLAY_SERVER_PORT);
    window->clear_log();
    catalog.borrow_and_mark();
  }

  fs::path overlays_dir() const { return home.app_dir() / "overlays"; }
  fs::path prefs_file() const { return home.app_dir() / "overlay_prefs.json"; }
  // A skin package as a folder.
  fs::path package(const std::string& name) {
    const fs::path dir = home.root() / ("pkg-" + std::to_string(++packages));
    fs::create_directories(dir);
    const Value manifest = {{"name", name}, {"author", "A"}, {"version", "2.0"}, {"description", "d"}};
    EXPECT_FALSE(rt::write_file_atomic(dir / "manifest.json", manifest.dump()));
    EXPECT_FALSE(rt::write_file_atomic(dir / "overlay.html", "<html></html>"));
    return dir;
  }
  // ASSERT_TRUE inside a void helper returns only from the helper, so a failed import lets the
  // calling test run on and fail at a later check.
  void install(const std::string& name) { ASSERT_TRUE(call("import_overlay", Value{{"path", package(name).string()}}).ok()); }
  void choose(const std::string& desktop, const std::string& obs) {
    ASSERT_EQ(call("set_active_overlay_desktop", Value{{"name", desktop}}), Reply::null());
    ASSERT_EQ(call("set_active_overlay_obs", Value{{"name", obs}}), Reply::null());
  }
  // Reads the OBS reload counter without marking it; it is zero in a fresh fixture and rises by
  // one per OBS reload, so tests compare differences.
  std::uint64_t reloads() const { return overlays->subscribe_reload().borrow(); }
  // Reads and clears the change flag, so each call answers whether anything was published since
  // the previous call or the constructor.
  bool published() {
    const bool changed = catalog.has_changed();
    catalog.borrow_and_mark();
    return changed;
  }
  std::string prefs_text() const { return rt::read_file(prefs_file()).value_or("<none>"); }

  std::shared_ptr<platform::shell::testing::FakeWindow> window;
  halvo::overlay::OverlayManager::CatalogReceiver catalog = overlays->subscribe_catalog();
  int packages = 0;
};

TEST_F(CatalogCommands, StateBeforeTheFirstPublicationAndChoicesOfAnyName) {
  EXPECT_EQ(call("get_overlay_state"),
            ok_json(R"({"prefs":{"activeDesktop":"default","activeObs":"default"},"installed":[]})"));
  // Names are not checked against the installed skins: an uninstalled name is accepted, saved and
  // published.
  EXPECT_EQ(call("set_active_overlay_desktop", R"({"name":"not installed"})"), Reply::null());
  EXPECT_TRUE(published());
  EXPECT_EQ(prefs_text(), R"({"desktop":"not installed","obs":"default"})");
  EXPECT_EQ(call("set_active_overlay_desktop", R"({"name":"not installed"})"), Reply::null());
  EXPECT_TRUE(published()) << "the same choice is saved and published again";
  EXPECT_EQ(call("set_active_overlay_obs", R"({"name":""})"), Reply::null());
  // Once published, the installed list holds the bundled default skin, and the empty obs choice is
  // kept as given.
  EXPECT_EQ(call("get_overlay_state"),
            ok_json(R"({"prefs":{"activeDesktop":"not installed","activeObs":""},"installed":[)"
                    R"({"name":"default","author":"Halvo","version":"1.0","description":"Clean, minimal, dark"}]})"));
  EXPECT_TRUE(window->log().empty()) << "a choice reloads nothing by itself";
  EXPECT_EQ(reloads(), 0u);
}

TEST_F(CatalogCommands, DeleteNames) {
  install("neon");
  fs::create_directories(overlays_dir());
  ASSERT_FALSE(rt::write_file_atomic(overlays_dir() / "plain", "a file"));
  choose("neon", "neon");
  const std::string prefs_before = prefs_text();
  struct Case {
    std::string name;
    std::string error;  // empty: deleted
  };
  // Only the exact name default is protected; other spellings, empty, dot and path-like names find
  // no installed skin, and a plain file in the overlays folder counts as installed.
  const std::vector<Case> cases = {
      {"default", "Cannot delete the bundled default overlay"},
      {"Default", "Overlay 'Default' not found"},
      {"", "Overlay '' not found"},
      {".", "Overlay '.' not found"},
      {"..", "Overlay '..' not found"},
      {"a/b", "Overlay 'a/b' not found"},
      {"a\\b", "Overlay 'a\\b' not found"},
      {"../overlays", "Overlay '../overlays' not found"},
      {"never installed", "Overlay 'never installed' not found"},
      {"plain", ""},  // a file under the name counts as installed
  };
  // Marked and cleared after the setup's own publications and navigations, so each case is judged
  // on its delete alone.
  catalog.borrow_and_mark();
  window->clear_log();
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    EXPECT_EQ(call("delete_overlay", Value{{"name", c.name}}), c.error.empty() ? Reply::null() : error(c.error));
    EXPECT_EQ(published(), c.error.empty());
    EXPECT_EQ(prefs_text(), prefs_before) << "a choice only changes when its skin goes";
    EXPECT_TRUE(window->log().empty());
    EXPECT_EQ(reloads(), 0u);
  }
  EXPECT_FALSE(fs::exists(overlays_dir() / "plain"));
  EXPECT_TRUE(fs::exists(overlays_dir() / "neon"));
  EXPECT_TRUE(fs::exists(home.app_dir())) << "nothing outside the overlays folder went";
}

// The skins chosen for the two overlays, and which of them must reload.
struct ChoiceCase {
  const char* desktop;
  const char* obs;
  // Whether the desktop window must log one navigation to its page, and whether the OBS reload
  // counter must rise by one.
  bool desktop_reload;
  bool obs_reload;
};

TEST_F(CatalogCommands, DeletingTheChosenSkinFallsBackAndReloadsWhereItWasShown) {
  const std::vector<ChoiceCase> cases = {
      {"neon", "neon", true, true},
      {"neon", "other", true, false},
      {"other", "neon", false, true},
      {"other", "other", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.desktop) + "/" + c.obs);
    // Installed again on every row because the previous row deleted it; choose then sets both
    // overlays before the delete.
    install("neon");
    choose(c.desktop, c.obs);
    window->clear_log();
    const auto reloads_before = reloads();
    catalog.borrow_and_mark();
    EXPECT_EQ(call("delete_overlay", R"({"name":"neon"})"), Reply::null());
    EXPECT_TRUE(published());
    const auto prefs = overlays->snapshot().prefs;
    EXPECT_EQ(prefs.active_desktop, c.desktop_reload ? "default" : c.desktop);
    EXPECT_EQ(prefs.active_obs, c.obs_reload ? "default" : c.obs);
    // The prefs file stores the choices under desktop and obs, not under the activeDesktop and
    // activeObs keys of get_overlay_state.
    EXPECT_EQ(prefs_text(), Value({{"desktop", prefs.active_desktop}, {"obs", prefs.active_obs}}).dump());
    EXPECT_EQ(window->log(), c.desktop_reload ? std::vector<std::string>{DESKTOP_PAGE} : std::vector<std::string>{});
    EXPECT_EQ(reloads() - reloads_before, c.obs_reload ? 1u : 0u);
    EXPECT_FALSE(fs::exists(overlays_dir() / "neon"));
  }
}

TEST_F(CatalogCommands, ImportPublishesAndReloadsOnlyWhereTheSkinIsChosen) {
  const std::vector<ChoiceCase> cases = {
      {"neon", "neon", true, true},
      {"neon", "default", true, false},
      {"default", "neon", false, true},
      {"default", "default", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.desktop) + "/" + c.obs);
    // Choosing neon works before it is installed, since choices are not checked; from the second
    // row on, importing neon replaces the existing one, as the size check shows.
    choose(c.desktop, c.obs);
    window->clear_log();
    const auto reloads_before = reloads();
    catalog.borrow_and_mark();
    EXPECT_EQ(call("import_overlay", Value{{"path", package("neon").string()}}),
              ok_json(R"({"name":"neon","author":"A","version":"2.0","description":"d"})"));
    EXPECT_TRUE(published());
    const auto snapshot = overlays->snapshot();
    EXPECT_EQ(snapshot.prefs, (halvo::overlay::OverlayPrefs{c.desktop, c.obs})) << "the choices stay";
    // The bundled default stays first and the imported skin follows it.
    ASSERT_EQ(snapshot.installed.size(), 2u);
    EXPECT_EQ(snapshot.installed[1].name, "neon");
    EXPECT_EQ(window->log(), c.desktop_reload ? std::vector<std::string>{DESKTOP_PAGE} : std::vector<std::string>{});
    EXPECT_EQ(reloads() - reloads_before, c.obs_reload ? 1u : 0u);
  }
}

TEST_F(CatalogCommands, AFailedImportChangesNothing) {
  install("neon");
  choose("neon", "neon");
  window->clear_log();
  catalog.borrow_and_mark();
  const auto reloads_before = reloads();
  struct Case {
    std::string path;
    std::string error;
  };
  // A missing path fails with its own error, and a manifest naming default in any letter case is
  // refused; package() runs while the list is built, so those folders exist before any import.
  const std::vector<Case> cases = {
      {(home.root() / "missing").string(), "File not found"},
      {package("default").string(), "Invalid overlay name 'default' in manifest.json"},
      {package("Default").string(), "Invalid overlay name 'Default' in manifest.json"},
      {package("DEFAULT").string(), "Invalid overlay name 'DEFAULT' in manifest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call("import_overlay", Value{{"path", c.path}}), error(c.error));
    EXPECT_FALSE(published());
  }
  EXPECT_TRUE(window->log().empty());
  EXPECT_EQ(reloads(), reloads_before);
  // None of the refused names left a folder under overlays.
  for (const char* name : {"default", "Default", "DEFAULT"}) EXPECT_FALSE(fs::exists(overlays_dir() / name)) << name;
}

TEST_F(CatalogCommands, ReloadObsRaisesTheGenerationWithNoPageOpen) {
  EXPECT_EQ(call("reload_obs_overlay"), Reply::null());
  EXPECT_EQ(call("reload_obs_overlay", R"({"ignored":true})"), Reply::null());
  // The payload is ignored, and each call raises the counter by one even with no page open to
  // reload.
  EXPECT_EQ(reloads(), 2u);
  EXPECT_TRUE(window->log().empty());
}

}  // namespace
}  // namespace halvo::desktop::testing
