#pragma once
// Test support (halvo::rt_testing, linked by the tests only): virtual time for the whole
// process, a temporary folder, and a failing atomic write.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/rt/time.hpp"

namespace halvo::rt {

class VirtualTime {
 public:
  // Starts at the real monotonic time; `system_now()` starts at `system_start`.
  explicit VirtualTime(SystemTime system_start = SystemTime(std::chrono::seconds(1'704'164'645)));  // 2024-01-02T03:04:05Z
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;
  // Moves the clock and wakes due timers, without running anything (Runtime::advance also runs).
  static void advance_clock(Duration d);
};

// A fresh folder under the system temp folder, removed with everything in it (even folders a
// test made read-only).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The names of the folder's entries, sorted.
  std::vector<std::string> names() const;

 private:
  std::filesystem::path path_;
};

// While alive, every atomic write of the process fails after writing its temporary file and
// before the rename, as a crash there would (the step reported is the rename).
class FailBeforeRename {
 public:
  FailBeforeRename();
  ~FailBeforeRename();
  FailBeforeRename(const FailBeforeRename&) = delete;
  FailBeforeRename& operator=(const FailBeforeRename&) = delete;
};

}  // namespace halvo::rt
