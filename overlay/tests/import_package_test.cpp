// Skin import: one table over packages (folders and archives), each failure leaving the
// installed skin exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "halvo/overlay/manager.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/watch.hpp"
#include "overlay_test_env.hpp"
#include "zip_fixture.hpp"

namespace halvo::overlay {
namespace {

namespace fs = std::filesystem;
using overlay::testing::TempEnv;
using zip::testing::ArchiveSpec;
using zip::testing::Bytes;
using zip::testing::bytes_of;
using zip::testing::EntrySpec;

using Tree = std::map<std::string, std::string>;  // relative path -> content ("<dir>" for folders)

// A root that does not exist gives an empty tree, so a removed skin never equals OLD_SKIN.
// is_symlink is tested first because is_directory follows links. The iterator does not descend
// into linked folders by default, so a folder link shows up once as "<link>".
Tree tree_of(const fs::path& root) {
  Tree t;
  std::error_code ec;
  if (!fs::exists(root, ec)) return t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) t[rel] = "<link>";
    else if (it->is_directory()) t[rel] = "<dir>";
    else t[rel] = TempEnv::read(it->path());
  }
  return t;
}

// Ordered keeps the keys in insertion order, so dump produces the same text on every call. That is
// why MANIFEST and the installed file can be compared as strings. with_author false drops the one
// field that the "without author" cases expect to be missing.
std::string manifest_json(const std::string& name, bool with_author = true) {
  rt::json::Ordered m = rt::json::Ordered::object();
  m["name"] = name;
  if (with_author) m["author"] = "Maker";
  m["version"] = "3";
  m["description"] = "new";
  return rt::json::dump(m);
}

const std::string MANIFEST = manifest_json("neon");

// Entries default to method 8 (deflate). folder() makes an empty stored entry; its name, ending in
// '/', marks it as a folder.
EntrySpec file(std::string name, std::string_view content, std::uint16_t method = 8) {
  return EntrySpec{.name = std::move(name), .data = bytes_of(content), .method = method};
}
EntrySpec folder(std::string name) { return EntrySpec{.name = std::move(name), .data = {}, .method = 0}; }

struct ImportTest : ::testing::Test {
  TempEnv env;
  std::pair<rt::Watch<core::MonitorSnapshot>::Sender, rt::Watch<core::MonitorSnapshot>::Receiver> monitor =
      rt::Watch<core::MonitorSnapshot>::channel(core::MonitorSnapshot{});
  OverlayManager mgr{monitor.second};

  fs::path work() const { return env.root() / "work"; }

  // The skin that every import in the table replaces or must leave alone.
  void install_old_skin() const {
    // The whole overlays folder is cleared, so afterwards it holds only neon. The tests count its
    // entries to catch staging folders that were left behind.
    fs::remove_all(env.overlays());
    TempEnv::write(env.overlays() / "neon" / "manifest.json", manifest_json("neon"));
    TempEnv::write(env.overlays() / "neon" / "overlay.html", "old page");
    TempEnv::write(env.overlays() / "neon" / "old-only.css", "old style");
  }

  // Every archive lands in work(), which each case of the table empties first.
  fs::path zip_package(const ArchiveSpec& spec, const std::string& file_name = "skin.halvo-overlay") const {
    const fs::path p = work() / file_name;
    zip::testing::write_file(p, zip::testing::write_zip(spec));
    return p;
  }

  fs::path folder_package(const Tree& files) const {
    const fs::path p = work() / "skin";
    for (const auto& [rel, content] : files) TempEnv::write(p / rel, content);
    return p;
  }
};

// OLD_SKIN mirrors install_old_skin; manifest_json("neon") produces exactly MANIFEST.
const Tree OLD_SKIN = {{"manifest.json", MANIFEST}, {"old-only.css", "old style"}, {"overlay.html", "old page"}};

TEST_F(ImportTest, Packages) {
  struct Case {
    const char* label;
    // make runs after work() is recreated and returns the path to import. The lambdas that use
    // bad_author capture it by reference, and it outlives the loop.
    std::function<fs::path(ImportTest&)> make;
    std::string error;  // empty: the import succeeds
    Tree installed;     // overlays/neon afterwards when it succeeds
  };
  const std::string bad_author = manifest_json("neon", false);
  const Case cases[] = {
      {"nothing at the path", [](ImportTest& t) { return t.work() / "missing.zip"; }, "File not found", {}},
      {"a text file with the archive extension",
       [](ImportTest& t) {
         TempEnv::write(t.work() / "skin.halvo-overlay", "not an archive\n");
         return t.work() / "skin.halvo-overlay";
       },
       "Invalid .halvo-overlay archive: not a zip archive (no end of central directory record)", {}},
      {"a named pipe",
       [](ImportTest& t) {
         // mkfifo makes a named pipe at a path with the archive extension. The import must refuse
         // it ("Invalid argument") rather than block reading it.
         EXPECT_EQ(::mkfifo((t.work() / "pipe.zip").c_str(), 0600), 0);
         return t.work() / "pipe.zip";
       },
       "Failed to open: Invalid argument", {}},
      {"folder without overlay.html",
       [](ImportTest& t) { return t.folder_package({{"manifest.json", MANIFEST}, {"style.css", "x"}}); },
       "overlay.html not found in overlay folder", {}},
      {"folder without manifest", [](ImportTest& t) { return t.folder_package({{"overlay.html", "p"}}); },
       "manifest.json not found in overlay folder", {}},
      {"folder manifest without author",
       [&](ImportTest& t) { return t.folder_package({{"manifest.json", bad_author}, {"overlay.html", "p"}}); },
       "Invalid manifest.json: missing field `author`", {}},
      {"folder manifest in another encoding",
       [](ImportTest& t) { return t.folder_package({{"manifest.json", "{\"name\":\"n\xe9on\"}"}, {"overlay.html", "p"}}); },
       "Failed to read manifest: stream did not contain valid UTF-8", {}},
      {"folder",
       [](ImportTest& t) {
         // img/a/b.png checks that nested folders are copied and show up in the tree as "<dir>".
         return t.folder_package({{"manifest.json", MANIFEST}, {"overlay.html", "new page"}, {"img/a/b.png", "png"}});
       },
       "",
       {{"manifest.json", MANIFEST}, {"overlay.html", "new page"}, {"img", "<dir>"}, {"img/a", "<dir>"}, {"img/a/b.png", "png"}}},
      {"archive without overlay.html",
       [](ImportTest& t) { return t.zip_package({.entries = {file("manifest.json", MANIFEST), file("style.css", "s")}}); },
       "",
       {{"manifest.json", MANIFEST}, {"style.css", "s"}}},
      {"archive with a top folder",
       [](ImportTest& t) {
         // The manifest must sit at the archive root. Under neon/ it counts as absent, so the top
         // folder is not stripped.
         return t.zip_package({.entries = {folder("neon/"), file("neon/manifest.json", MANIFEST), file("neon/overlay.html", "p")}});
       },
       "manifest.json not found in overlay archive", {}},
      {"archive manifest without author",
       [&](ImportTest& t) { return t.zip_package({.entries = {file("manifest.json", bad_author)}}); },
       "Invalid manifest.json: missing field `author`", {}},
      {"archive manifest with a byte-order mark",
       [](ImportTest& t) { return t.zip_package({.entries = {file("manifest.json", "\xef\xbb\xbf" + MANIFEST)}}); },
       "Invalid manifest.json: expected value at line 1 column 1 (byte-order mark)", {}},
      {"file entry before its folder entry",
       [](ImportTest& t) {
         // The file comes before its folders, so the import must create the parent folders itself
         // and then accept the later folder entries for folders that already exist.
         return t.zip_package({.entries = {file("img/deep/a.png", "png"), folder("img/"), folder("img/deep/"),
                                           file("manifest.json", MANIFEST)}});
       },
       "",
       {{"manifest.json", MANIFEST}, {"img", "<dir>"}, {"img/deep", "<dir>"}, {"img/deep/a.png", "png"}}},
      {"backslash names and harmless parts",
       [](ImportTest& t) {
         // The backslash becomes a separator, and "./" and the doubled slash are dropped, which
         // gives css/main.css and js/app.js.
         return t.zip_package({.entries = {file("manifest.json", MANIFEST), file("css\\main.css", "c"), file("./js//app.js", "j")}});
       },
       "",
       {{"manifest.json", MANIFEST}, {"css", "<dir>"}, {"css/main.css", "c"}, {"js", "<dir>"}, {"js/app.js", "j"}}},
      {"a link entry becomes a plain file",
       [](ImportTest& t) {
         EntrySpec link = file("link.css", "/etc/passwd", 0);
         // 0120777 is an octal st_mode for a symbolic link with 0777 permissions, placed in the
         // upper 16 bits as Unix tools store it. The entry is still written as a plain file
         // holding its target text.
         link.external_attributes = 0120777u << 16;
         return t.zip_package({.entries = {file("manifest.json", MANIFEST), link}});
       },
       "",
       {{"manifest.json", MANIFEST}, {"link.css", "/etc/passwd"}}},
      {"a second entry for the manifest's path",
       [](ImportTest& t) {
         // "./manifest.json" normalises to the same path as the first entry. It is refused as a
         // duplicate, so its "../x" name is never used as the skin name.
         return t.zip_package({.entries = {file("manifest.json", MANIFEST), file("./manifest.json", manifest_json("../x"))}});
       },
       "Invalid archive entry name './manifest.json': a second entry for the same path", {}},
      {"file entry without a file name",
       [](ImportTest& t) { return t.zip_package({.entries = {file("manifest.json", MANIFEST), file(".", "x")}}); },
       "Invalid archive entry name '.': no file name", {}},
      {"folder entry for the skin folder itself",
       [](ImportTest& t) { return t.zip_package({.entries = {folder("./"), file("manifest.json", MANIFEST)}}); },
       "",
       {{"manifest.json", MANIFEST}}},
  };
  // Each case starts from the old skin and an empty work folder, so no package or leftover from an
  // earlier case can affect it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    install_old_skin();
    fs::remove_all(work());
    fs::create_directories(work());
    const fs::path pkg = c.make(*this);
    const auto r = mgr.import(pkg.string());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // Every success case imports MANIFEST, so the returned manifest is the same each time.
      EXPECT_EQ(r.value(), (OverlayManifest{"neon", "Maker", "3", "new"}));
      EXPECT_EQ(tree_of(env.overlays() / "neon"), c.installed);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(tree_of(env.overlays() / "neon"), OLD_SKIN);
    }
    // No staging folder is left behind either way.
    EXPECT_EQ(std::distance(fs::directory_iterator(env.overlays()), fs::directory_iterator()), 1);
  }
}

TEST_F(ImportTest, UnsafeNamesAreRefusedBeforeAnythingChanges) {
  struct Case {
    std::string manifest_name;  // when set, a bad manifest name
    std::string entry_name;     // else a bad entry name
    std::string error;
  };
  using namespace std::string_literals;
  // The s suffix makes "a\0b" a three-character string. Without it, the literal would end at the
  // NUL and test "a".
  const Case cases[] = {
      {"", "", "Invalid overlay name '' in manifest.json"},
      {".", "", "Invalid overlay name '.' in manifest.json"},
      {"..", "", "Invalid overlay name '..' in manifest.json"},
      {"a/b", "", "Invalid overlay name 'a/b' in manifest.json"},
      {"a\\b", "", "Invalid overlay name 'a\\b' in manifest.json"},
      {"a:b", "", "Invalid overlay name 'a:b' in manifest.json"},
      {"a\0b"s, "", "Invalid overlay name '"s + "a\0b"s + "' in manifest.json"},
      {"default", "", "Invalid overlay name 'default' in manifest.json"},
      {"DeFaUlT", "", "Invalid overlay name 'DeFaUlT' in manifest.json"},
      {{}, "../x", "Invalid archive entry name '../x': parent folder part"},
      {{}, "/x", "Invalid archive entry name '/x': absolute path"},
      {{}, "\\x", "Invalid archive entry name '\\x': absolute path"},
      {{}, "C:x", "Invalid archive entry name 'C:x': drive prefix"},
      {{}, "a/../../x", "Invalid archive entry name 'a/../../x': parent folder part"},
      {{}, "img/a\x01.png", "Invalid archive entry name 'img/a\x01.png': control character in name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest_name + "|" + c.entry_name);
    for (bool as_folder : {false, true}) {
      // A bad entry name can only come from an archive, so folder runs happen only for the
      // manifest-name cases.
      if (as_folder && !c.entry_name.empty()) continue;
      install_old_skin();
      fs::remove_all(work());
      const std::string manifest = c.entry_name.empty() ? manifest_json(c.manifest_name) : MANIFEST;
      // The good entries come first: nothing of them may arrive either.
      const fs::path pkg =
          as_folder ? folder_package({{"manifest.json", manifest}, {"overlay.html", "p"}})
                    : zip_package({.entries = {file("manifest.json", manifest), file("overlay.html", "new page"),
                                               file(c.entry_name.empty() ? "ok.css" : c.entry_name, "evil")}});
      const auto r = mgr.import(pkg.string());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(tree_of(env.overlays() / "neon"), OLD_SKIN);
      // Nothing named x may appear beside the overlays folder, and the count below rules out an x
      // inside it as well.
      EXPECT_FALSE(fs::exists(env.overlays().parent_path() / "x"));
      EXPECT_EQ(std::distance(fs::directory_iterator(env.overlays()), fs::directory_iterator()), 1);
    }
  }
}

TEST_F(ImportTest, FolderPackagesCopyOnlyFilesAndFolders) {
  install_old_skin();
  const fs::path pkg = folder_package({{"manifest.json", MANIFEST}, {"overlay.html", "p"}, {"sub/s.css", "s"}});
  TempEnv::write(env.root() / "secret.txt", "secret");
  // A file link, a folder link and a FIFO are added next to the real files. The tree below shows
  // that none of the three is copied.
  fs::create_symlink(env.root() / "secret.txt", pkg / "linked.txt");
  fs::create_directory_symlink(env.root(), pkg / "linked-dir");
  ASSERT_EQ(::mkfifo((pkg / "pipe").c_str(), 0600), 0);  // would block a reader forever
  const auto r = mgr.import(pkg.string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(tree_of(env.overlays() / "neon"),
            (Tree{{"manifest.json", MANIFEST}, {"overlay.html", "p"}, {"sub", "<dir>"}, {"sub/s.css", "s"}}));

  // A manifest that is a link is not copied as a link, but the skin keeps its text.
  fs::remove(pkg / "manifest.json");
  TempEnv::write(env.root() / "elsewhere.json", MANIFEST);
  // The manifest is now a link to a file outside the package. The import must copy the text it
  // points to.
  fs::create_symlink(env.root() / "elsewhere.json", pkg / "manifest.json");
  ASSERT_TRUE(mgr.import(pkg.string()).ok());
  EXPECT_FALSE(fs::is_symlink(env.overlays() / "neon" / "manifest.json"));
  EXPECT_EQ(TempEnv::read(env.overlays() / "neon" / "manifest.json"), MANIFEST);

  // The package may itself be reached through a link.
  fs::create_directory_symlink(pkg, work() / "via-link");
  EXPECT_TRUE(mgr.import((work() / "via-link").string()).ok());
}

TEST_F(ImportTest, FolderThatOverlapsItsDestinationIsRefused) {
  install_old_skin();
  // The installed folder itself, and a folder holding the overlays folder.
  TempEnv::write(env.overlays() / "neon" / "overlay.html", "old page");
  auto r = mgr.import((env.overlays() / "neon").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot import " + (env.overlays() / "neon").string() + ": it overlaps the installed folder " +
                           (env.overlays() / "neon").string());
  EXPECT_EQ(tree_of(env.overlays() / "neon"), OLD_SKIN);

  // app_data holds the overlays folder, so importing it would copy the destination into itself.
  TempEnv::write(env.app_data() / "manifest.json", MANIFEST);
  TempEnv::write(env.app_data() / "overlay.html", "p");
  r = mgr.import(env.app_data().string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("it overlaps the installed folder"), std::string::npos) << r.error();
  EXPECT_EQ(tree_of(env.overlays() / "neon"), OLD_SKIN);

  // A sibling skin folder is a fine source: its copy is installed under its manifest's name.
  TempEnv::write(env.overlays() / "other" / "manifest.json", MANIFEST);
  TempEnv::write(env.overlays() / "other" / "overlay.html", "from other");
  r = mgr.import((env.overlays() / "other").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(TempEnv::read(env.overlays() / "neon" / "overlay.html"), "from other");
}

TEST_F(ImportTest, OverlaysFolderProblems) {
  const fs::path pkg = zip_package({.entries = {file("manifest.json", MANIFEST)}});
  // A plain file where the overlays folder belongs.
  TempEnv::write(env.overlays(), "a file");
  auto r = mgr.import(pkg.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to create overlay dir: Not a directory");
  EXPECT_EQ(TempEnv::read(env.overlays()), "a file");

  env.without_app_data();
  r = mgr.import(pkg.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot find config directory");
}

TEST_F(ImportTest, ReplacesWhateverHoldsTheNameAndInstallsNewNames) {
  // A plain file under the skin's name is replaced by the skin folder.
  TempEnv::write(env.overlays() / "neon", "stray file");
  auto r = mgr.import(zip_package({.entries = {file("manifest.json", MANIFEST), file("overlay.html", "p")}}).string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(TempEnv::read(env.overlays() / "neon" / "overlay.html"), "p");

  // A name that only resembles the built-in one is an ordinary skin.
  r = mgr.import(zip_package({.entries = {file("manifest.json", manifest_json("defaults"))}}, "d.zip").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::is_regular_file(env.overlays() / "defaults" / "manifest.json"));

  // The import publishes nothing: the catalogue is the command's business.
  EXPECT_TRUE(mgr.snapshot().installed.empty());
}

}  // namespace
}  // namespace halvo::overlay
