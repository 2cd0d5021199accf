/*
 * Creates a fresh temporary root and makes its cwd subfolder the working directory. It points
 * XDG_DATA_HOME into the root's data subfolder. The destructor undoes all of this: it restores the
 * old working directory and both environment variables, then removes the whole tree. The path
 * accessors name the folders where the tests place files for the code under test, and write, read
 * and add_skin put files there.
 */
#pragma once
// A private application-data folder and working directory for one test.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "halvo/rt/json.hpp"

namespace halvo::overlay::testing {

namespace fs = std::filesystem;

class TempEnv {
 public:
  TempEnv() {
    std::string tmpl = (fs::temp_directory_path() / "halvo-overlay-XXXXXX").string();
    // mkdtemp replaces the six X's in place, which is why tmpl is a writable string and not a
    // literal.
    root_ = mkdtemp(tmpl.data());
    fs::create_directories(root_ / "cwd");
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "cwd");
    // Saved before anything is changed, so the destructor can restore either the old value or its
    // absence. HOME is saved too because without_app_data() unsets it.
    save("XDG_DATA_HOME", old_xdg_);
    save("HOME", old_home_);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  ~TempEnv() {
    std::error_code ec;
    // The error_code overloads keep the destructor from throwing if the old directory or the tree
    // is gone.
    fs::current_path(old_cwd_, ec);
    restore("XDG_DATA_HOME", old_xdg_);
    restore("HOME", old_home_);
    fs::remove_all(root_, ec);
  }
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  // No application-data folder can be formed.
  void without_app_data() {
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
  }

  fs::path root() const { return root_; }
  fs::path app_data() const { return root_ / "data" / "halvo"; }
  fs::path overlays() const { return app_data() / "overlays"; }
  fs::path cwd_overlays() const { return root_ / "cwd" / "overlays"; }

  static void write(const fs::path& p, std::string_view bytes) {
    // Parent folders are created first, and an existing file is truncated, so one call both
    // creates and rewrites.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A skin folder under the overlays folder with a manifest naming it `name`.
  fs::path add_skin(const std::string& folder, const std::string& name, std::optional<std::string> page = std::nullopt) const {
    rt::json::Ordered m = rt::json::Ordered::object();
    m["name"] = name;
    m["author"] = "Tester";
    m["version"] = "2";
    m["description"] = "a test skin";
    write(overlays() / folder / "manifest.json", rt::json::dump(m));
    if (page) write(overlays() / folder / "overlay.html", *page);
    return overlays() / folder;
  }

 private:
  static void save(const char* var, std::optional<std::string>& out) {
    if (const char* v = getenv(var)) out = v;
  }
  static void restore(const char* var, const std::optional<std::string>& v) {
    if (v) setenv(var, v->c_str(), 1);
    else unsetenv(var);
  }
  fs::path root_;
  fs::path old_cwd_;
  std::optional<std::string> old_xdg_, old_home_;
};

}  // namespace halvo::overlay::testing
