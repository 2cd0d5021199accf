#pragma once
// Shared fixtures of the session tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "halvo/core/session/record.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/rt/time.hpp"

namespace halvo::core::testing {

namespace fs = std::filesystem;

inline rt::SystemTime at(std::string_view rfc3339) {
  auto t = rt::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(rt::SystemTime{});
}

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("halvo_session_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

inline std::string read(const fs::path& p) { return rt::read_file(p).value_or("<unreadable>"); }

inline void write(const fs::path& p, std::string_view text) { ASSERT_FALSE(rt::write_file_atomic(p, text)); }

// While alive, atomic writes fail between the temporary file and the rename.
struct CrashBeforeRename {
  CrashBeforeRename() { rt::set_fail_before_rename_for_tests(true); }
  ~CrashBeforeRename() { rt::set_fail_before_rename_for_tests(false); }
};

inline SessionRecord record(std::string_view ts, std::uint16_t bpm, std::optional<double> stress = std::nullopt) {
  SessionRecord r;
  r.timestamp = at(ts);
  r.bpm = bpm;
  r.stress = stress;
  r.raw_bytes = {0x00, static_cast<std::uint8_t>(bpm & 0xFF)};
  return r;
}

}  // namespace halvo::core::testing
