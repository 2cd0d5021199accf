/*
 * Tests of the overlay catalog: which skin names are valid, how manifests and the prefs file are
 * decoded and written, how the overlays folder is found, created and scanned, and how
 * OverlayManager publishes the catalog, saves choices, deletes skin folders and hands on its
 * reload counter and monitor receiver. ManagerFixture pairs a manager with a manual runtime whose
 * block_on drives the manager's coroutines, while TempEnv supplies the folders each test works in.
 * A scan puts the built-in "default" first whatever lies on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "halvo/overlay/manager.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"
#include "overlay_test_env.hpp"

using namespace halvo;
using namespace halvo::overlay;
using overlay::testing::TempEnv;

namespace {

struct ManagerFixture : ::testing::Test {
  TempEnv env;
  // Declared before mgr, which is initialised from its receiver; the sender half lets tests
  // publish monitor snapshots.
  std::pair<rt::Watch<core::MonitorSnapshot>::Sender, rt::Watch<core::MonitorSnapshot>::Receiver> monitor =
      rt::Watch<core::MonitorSnapshot>::channel(core::MonitorSnapshot{});
  OverlayManager mgr{monitor.second};
  // A manual runtime: block_on runs a manager coroutine to its end on the test's thread.
  rt::Runtime rt{rt::Runtime::manual()};

  // Names as published by the manager, not as found on disk.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& m : mgr.snapshot().installed) out.push_back(m.name);
    return out;
  }
  std::string prefs_file() const { return TempEnv::read(env.app_data() / "overlay_prefs.json"); }
};

// Scans the disk directly, with no manager involved.
std::vector<std::string> scanned_names() {
  std::vector<std::string> out;
  for (const auto& m : scan_installed_overlays()) out.push_back(m.name);
  return out;
}

}  // namespace

TEST(OverlayName, Validity) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Refused: empty, "." and "..", any slash, backslash or colon, a NUL and control characters such
  // as tab, newline and DEL; non-ASCII letters, leading dots and inner double dots pass.
  const Case cases[] = {
      {"neon", true},        {"my skin", true},     {"ünï", true},         {".hidden", true},
      {"a..b", true},        {"", false},           {".", false},          {"..", false},
      {"a/b", false},        {"a\\b", false},       {"C:", false},         {std::string("x\0y", 3), false},
      {"tab\there", false},  {"line\nbreak", false}, {"del\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_overlay_name(c.name), c.valid) << c.name;
}

TEST(ManifestDecode, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;  // part of the error text when refused
  };
  // Accepted: an object in any key order with extra keys, or a four-string array in field order
  // with trailing whitespace. Refused: a missing field, a non-string value, a repeated key, a
  // leading byte-order mark, trailing text, a short array and a bare string.
  const Case cases[] = {
      {R"({"name":"neon","author":"A","version":"1","description":"d"})", true, ""},
      {R"({"description":"d","version":"1","author":"A","name":"neon","extra":[1,2]})", true, ""},
      {"[\"neon\",\"A\",\"1\",\"d\"]\r\n\t ", true, ""},
      {R"({"name":"neon","version":"1","description":"d"})", false, "missing field `author`"},
      {R"({"name":"neon","author":"A","version":1,"description":"d"})", false, "version"},
      {R"({"name":"neon","name":"x","author":"A","version":"1","description":"d"})", false, "name"},
      {"\xEF\xBB\xBF{\"name\":\"neon\",\"author\":\"A\",\"version\":\"1\",\"description\":\"d\"}", false, ""},
      {R"({"name":"neon","author":"A","version":"1","description":"d"} x)", false, ""},
      {R"(["neon","A","1"])", false, "invalid length 3"},
      {R"(["neon","A","1",2])", false, "string"},
      {R"("neon")", false, "expected struct OverlayManifest"},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_overlay_manifest(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.value(), (OverlayManifest{"neon", "A", "1", "d"}));
    } else {
      EXPECT_FALSE(r.error().empty());
      // An empty error_part is found in any text, so those cases only require some error.
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST(CatalogJson, KeyOrderAndBuiltinEntry) {
  // The key order is fixed: prefs first, as activeDesktop then activeObs, then the installed list.
  OverlayCatalog c{OverlayPrefs{"neon", "default"}, {builtin_overlay_manifest()}};
  EXPECT_EQ(rt::json::dump(to_json(c)),
            R"({"prefs":{"activeDesktop":"neon","activeObs":"default"},"installed":[)"
            R"({"name":"default","author":"Halvo","version":"1.0","description":"Clean, minimal, dark"}]})");
}

TEST(OverlaysDir, CreatesOrFails) {
  TempEnv env;
  auto dir = overlays_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir.value(), env.overlays());
  EXPECT_TRUE(fs::is_directory(env.overlays()));

  // Something already there, even a plain file, is returned as it is.
  fs::remove_all(env.overlays());
  // A plain file already at the overlays path still counts as success, and the scan then lists
  // only the built-in.
  TempEnv::write(env.overlays(), "x");
  ASSERT_TRUE(overlays_dir().ok());
  EXPECT_EQ(scanned_names(), (std::vector<std::string>{"default"}));

  // A plain file where the application folder should be: creation fails, the scan still lists the built-in.
  fs::remove_all(env.app_data());
  TempEnv::write(env.app_data(), "x");
  auto failed = overlays_dir();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Failed to create overlays dir: ", 0), 0u) << failed.error();
  EXPECT_EQ(scanned_names(), (std::vector<std::string>{"default"}));

  // With no application folder: an error, no prefs path, saving does nothing and loading gives the
  // empty prefs.
  env.without_app_data();
  EXPECT_EQ(overlays_dir().error(), "Cannot find config directory");
  EXPECT_FALSE(overlay_prefs_path().has_value());
  EXPECT_EQ(scanned_names(), (std::vector<std::string>{"default"}));
  save_overlay_prefs(OverlayPrefs{"a", "b"});  // nowhere to write: nothing happens
  EXPECT_EQ(load_overlay_prefs(), OverlayPrefs{});
}

// Listed names come from manifests, not folder names. Skipped: a folder without a manifest, a
// missing description, a numeric version, bad JSON, invalid UTF-8, a folder named with a colon and
// a loose file; extra keys and the array form are listed.
TEST(Scan, ListsOnlyFoldersWithValidManifests) {
  TempEnv env;
  EXPECT_EQ(scanned_names(), (std::vector<std::string>{"default"}));
  EXPECT_TRUE(fs::is_directory(env.overlays())) << "the scan creates the overlays folder";

  const auto put = [&](const std::string& folder, std::string_view manifest) {
    TempEnv::write(env.overlays() / folder / "manifest.json", manifest);
  };
  fs::create_directories(env.overlays() / "no-manifest");
  put("no-description", R"({"name":"nd","author":"A","version":"1"})");
  put("number-version", R"({"name":"nv","author":"A","version":1,"description":"d"})");
  put("not-json", "{name: neon");
  put("bad-utf8", "{\"name\":\"\xff\",\"author\":\"A\",\"version\":\"1\",\"description\":\"d\"}");
  put("extra", R"({"name":"extra","author":"A","version":"1","description":"d","homepage":"x"})");
  put("as-array", R"(["arr","A","1","d"])");
  put("staging:1", R"({"name":"staged","author":"A","version":"1","description":"d"})");
  TempEnv::write(env.overlays() / "plain-file.json", R"({"name":"file","author":"A","version":"1","description":"d"})");
  env.add_skin("neon", "pulse");  // the folder's name plays no part
  env.add_skin("twin-a", "twin");
  env.add_skin("twin-b", "twin");
  env.add_skin("mine", "default");

  auto names = scanned_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "default");
  std::vector<std::string> rest(names.begin() + 1, names.end());
  std::sort(rest.begin(), rest.end());
  // Duplicates stay: two "twin" entries and a second "default" from the folder mine. Only the
  // built-in's first place is asserted; the rest is sorted before comparing.
  EXPECT_EQ(rest, (std::vector<std::string>{"arr", "default", "extra", "pulse", "twin", "twin"}));
}

TEST(Scan, FollowsLinkedFolders) {
  TempEnv env;
  TempEnv::write(env.root() / "elsewhere" / "manifest.json", R"({"name":"linked","author":"A","version":"1","description":"d"})");
  fs::create_directories(env.overlays());
  // A linked folder is scanned like a real one.
  fs::create_directory_symlink(env.root() / "elsewhere", env.overlays() / "linked");
  EXPECT_EQ(scanned_names(), (std::vector<std::string>{"default", "linked"}));
}

TEST(Prefs, LoadJudgesEachMemberAlone) {
  TempEnv env;
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    OverlayPrefs expected;
  };
  // Each member is read alone: a number or null falls back to "default", an empty string is kept,
  // a missing member is "default"; a non-object, bad JSON or invalid UTF-8 gives defaults for
  // both.
  const Case cases[] = {
      {std::nullopt, {"default", "default"}},
      {R"({"desktop":"neon","obs":"pulse"})", {"neon", "pulse"}},
      {R"({"desktop":3,"obs":"pulse"})", {"default", "pulse"}},
      {R"({"desktop":"","obs":null})", {"", "default"}},
      {R"({"obs":"pulse","other":1})", {"default", "pulse"}},
      {R"(["neon","pulse"])", {"default", "default"}},
      {"not json", {"default", "default"}},
      {"{\"desktop\":\"ne\xffon\"}", {"default", "default"}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The error_code swallows the case where the previous round left no file.
    fs::remove(env.app_data() / "overlay_prefs.json", ec);
    if (c.file) TempEnv::write(env.app_data() / "overlay_prefs.json", *c.file);
    EXPECT_EQ(load_overlay_prefs(), c.expected) << c.file.value_or("<none>");
  }
}

TEST(Prefs, SaveWritesTheCompactObject) {
  TempEnv env;
  save_overlay_prefs(OverlayPrefs{"neon \"x\"", "default"});
  // Compact output with the quotes in the name escaped.
  EXPECT_EQ(TempEnv::read(env.app_data() / "overlay_prefs.json"), R"({"desktop":"neon \"x\"","obs":"default"})");
  EXPECT_EQ(load_overlay_prefs(), (OverlayPrefs{"neon \"x\"", "default"}));
}

TEST_F(ManagerFixture, BeforeTheFirstRefreshTheCatalogIsEmpty) {
  // Before any refresh not even the built-in is listed.
  EXPECT_EQ(mgr.snapshot(), OverlayCatalog{});
  EXPECT_TRUE(mgr.snapshot().installed.empty());
}

// Every refresh publishes, even with content equal to the last, and none writes the prefs file.
TEST_F(ManagerFixture, RefreshPublishesEvenWhenNothingChanged) {
  auto rx = mgr.subscribe_catalog();
  mgr.refresh(OverlayPrefs{});
  EXPECT_TRUE(rx.has_changed());
  auto first = rx.borrow_and_mark();
  mgr.refresh(OverlayPrefs{});
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_mark(), first);
  EXPECT_EQ(first.installed, std::vector<OverlayManifest>{builtin_overlay_manifest()});
  // The manager's own receiver never marks: a copy taken now still sees a change.
  EXPECT_TRUE(mgr.subscribe_catalog().has_changed());
  EXPECT_FALSE(fs::exists(env.app_data() / "overlay_prefs.json")) << "refresh does not save";
}

TEST_F(ManagerFixture, SetChoiceSavesBothAndPublishes) {
  mgr.refresh(load_overlay_prefs());
  auto rx = mgr.subscribe_catalog();
  // Marking first makes the later has_changed come from the set call alone.
  rx.borrow_and_mark();
  rt.block_on(mgr.set_active_desktop("neon"));
  EXPECT_EQ(prefs_file(), R"({"desktop":"neon","obs":"default"})");
  EXPECT_TRUE(rx.has_changed());
  // A name that no skin has is kept as it is.
  rt.block_on(mgr.set_active_obs("nowhere/../x"));
  EXPECT_EQ(mgr.snapshot().prefs, (OverlayPrefs{"neon", "nowhere/../x"}));
  EXPECT_EQ(prefs_file(), R"({"desktop":"neon","obs":"nowhere/../x"})");
  EXPECT_EQ(load_overlay_prefs(), mgr.snapshot().prefs);
}

// Delete goes by folder name, publishes a new catalog, and resets to "default" each choice equal
// to the deleted name, saving the result.
TEST_F(ManagerFixture, DeleteRemovesTheNamedFolderAndResetsChoices) {
  env.add_skin("neon", "pulse");
  env.add_skin("glow", "glow");
  mgr.refresh(OverlayPrefs{});
  rt.block_on(mgr.set_active_desktop("neon"));
  rt.block_on(mgr.set_active_obs("neon"));

  // Listed as pulse, but the folder is neon: deleting pulse finds nothing.
  auto r = rt.block_on(mgr.delete_overlay("pulse"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Overlay 'pulse' not found");
  EXPECT_TRUE(fs::exists(env.overlays() / "neon"));

  auto rx = mgr.subscribe_catalog();
  rx.borrow_and_mark();
  ASSERT_TRUE(rt.block_on(mgr.delete_overlay("neon")).ok());
  EXPECT_FALSE(fs::exists(env.overlays() / "neon"));
  EXPECT_TRUE(fs::exists(env.overlays() / "glow"));
  // Both choices were "neon", so both are reset.
  EXPECT_EQ(prefs_file(), R"({"desktop":"default","obs":"default"})");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(names(), (std::vector<std::string>{"default", "glow"}));
}

// The desktop choice names a skin not installed and the deleted folder was chosen by neither, so
// the file is left as it was.
TEST_F(ManagerFixture, DeleteKeepsChoicesThatNameAnotherSkin) {
  env.add_skin("neon", "neon");
  mgr.refresh(OverlayPrefs{});
  rt.block_on(mgr.set_active_desktop("glow"));
  const std::string before = prefs_file();
  ASSERT_TRUE(rt.block_on(mgr.delete_overlay("neon")).ok());
  EXPECT_EQ(prefs_file(), before);
  EXPECT_EQ(mgr.snapshot().prefs, (OverlayPrefs{"glow", "default"}));
}

TEST_F(ManagerFixture, DeleteRefusals) {
  env.add_skin("mine", "default");
  env.add_skin("keep", "keep");
  mgr.refresh(OverlayPrefs{});
  struct Case {
    std::string name;
    std::string error;
  };
  // Only "default" gets its own message; empty, path-like, NUL and missing names are all reported
  // as not found, and nothing is deleted.
  const Case cases[] = {
      {"default", "Cannot delete the bundled default overlay"},
      {"", "Overlay '' not found"},
      {".", "Overlay '.' not found"},
      {"..", "Overlay '..' not found"},
      {"keep/..", "Overlay 'keep/..' not found"},
      {"..\\keep", "Overlay '..\\keep' not found"},
      // A NUL would cut the path down to the overlays folder itself.
      {std::string("\0", 1), std::string("Overlay '\0' not found", 21)},
      {"missing", "Overlay 'missing' not found"},
  };
  for (const auto& c : cases) {
    auto r = rt.block_on(mgr.delete_overlay(c.name));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(fs::exists(env.overlays() / "mine" / "manifest.json"));
  EXPECT_TRUE(fs::exists(env.overlays() / "keep" / "manifest.json"));
  // No refusal writes the prefs file.
  EXPECT_FALSE(fs::exists(env.app_data() / "overlay_prefs.json"));
}

TEST_F(ManagerFixture, DeleteReportsAMissingConfigFolder) {
  env.without_app_data();
  auto r = rt.block_on(mgr.delete_overlay("neon"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot find config directory");
}

// The counter is unchanged at start; each request publishes the next value: 1, then 2.
TEST_F(ManagerFixture, ReloadCounterPublishesIncreasingValues) {
  auto rx = mgr.subscribe_reload();
  EXPECT_FALSE(rx.has_changed());
  rt.block_on(mgr.request_reload());
  EXPECT_EQ(rx.borrow_and_mark(), 1u);
  rt.block_on(mgr.request_reload());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_mark(), 2u);
}

// The receiver given to the constructor is the one handed out, so a send on its sender shows up
// here.
TEST_F(ManagerFixture, MonitorReceiverIsHandedOn) {
  auto rx = mgr.subscribe_monitor();
  EXPECT_FALSE(rx.has_changed());
  core::MonitorSnapshot s;
  s.ble.status = "connected";
  monitor.first.send(s);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow().ble.status, "connected");
}

// 200 tasks race on a threaded runtime: one sets the OBS choice, the others the desktop choice. If
// a desktop save wrote back prefs read before the OBS change, "chosen" would be lost.
TEST(ManagerConcurrency, OverlappingChoiceChangesAreNotLost) {
  TempEnv env;
  auto monitor = rt::Watch<core::MonitorSnapshot>::channel(core::MonitorSnapshot{});
  OverlayManager mgr(monitor.second);
  mgr.refresh(OverlayPrefs{});
  rt::Runtime rt(rt::Runtime::Options{rt::Runtime::Mode::threaded, 4, 1});
  rt.start();
  constexpr int n = 200;
  std::atomic<int> done{0};
  for (int i = 0; i < n; ++i) {
    rt.spawn([](OverlayManager& m, int i, std::atomic<int>& d) -> rt::Task<void> {
      if (i == n / 2) co_await m.set_active_obs("chosen");
      else co_await m.set_active_desktop("d" + std::to_string(i));
      ++d;
    }(mgr, i, done));
  }
  // Waits up to 36000 times 5 ms, 180 s, for all tasks to finish.
  for (int spins = 0; done.load() < n && spins < 36000; ++spins) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rt.stop();
  ASSERT_EQ(done.load(), n);
  EXPECT_EQ(mgr.snapshot().prefs.active_obs, "chosen");
  // The saved file must match the last published prefs, not an older write.
  EXPECT_EQ(load_overlay_prefs(), mgr.snapshot().prefs) << "the file holds what was published last";
}
