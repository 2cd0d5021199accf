#pragma once
// A private application-data folder (XDG_DATA_HOME) for one test, put back afterwards.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvo/rt/testing.hpp"

namespace halvo::desktop::testing {

namespace fs = std::filesystem;

class DataDirEnv {
 public:
  DataDirEnv() {
    keep("XDG_DATA_HOME", old_xdg_);
    keep("HOME", old_home_);
    setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
  }
  ~DataDirEnv() {
    put_back("XDG_DATA_HOME", old_xdg_);
    put_back("HOME", old_home_);
  }
  DataDirEnv(const DataDirEnv&) = delete;
  DataDirEnv& operator=(const DataDirEnv&) = delete;

  // No application-data folder can be formed.
  void without_app_data() {
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
  }
  fs::path root() const { return tmp_.path(); }
  fs::path app_data() const { return tmp_.path() / "data" / "halvo"; }
  fs::path file(std::string_view name) const { return app_data() / name; }
  // The entries of the application-data folder, sorted.
  std::vector<std::string> names_of_app_data() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_data(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::optional<std::string> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static void keep(const char* name, std::optional<std::string>& slot) {
    if (const char* v = getenv(name)) slot = v;
  }
  static void put_back(const char* name, const std::optional<std::string>& slot) {
    if (slot) setenv(name, slot->c_str(), 1);
    else unsetenv(name);
  }
  rt::TempDir tmp_;
  std::optional<std::string> old_xdg_, old_home_;
};

// Waits until `count`, counted up by tasks on other threads, reaches `target`; false after a
// minute of real time, so an update that never ends fails its test instead of stalling it.
inline bool wait_for_count(const std::atomic<int>& count, int target) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (count.load() < target) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace halvo::desktop::testing
