/*
 * Checks the runtime's log filter and capture, atomic file replacement, the clean-up of leftover
 * temporaries, and the lookup of the per-user data folder. A spec is parsed into a LogFilter and
 * then asked about one level and target at a time. LogCapture is checked against log calls made
 * while a strict filter is installed. The file tests make a TempDir and count or list the entries
 * inside it. The data-folder test rewrites XDG_DATA_HOME and HOME for the whole process and puts
 * them back at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo::rt;

namespace {

// The rows show these rules. An empty spec lets error through and stops warn. A bare level sets
// the default. "target=level" applies to targets under that prefix, so halvo_core::ble=debug
// admits debug for halvo_core::ble::manager. The longer matching prefix wins, so
// halvo_core::ble=error refuses info for the scanner while halvo_core=info admits it for vitals.
// "off" silences even errors. A bare target admits debug. Spaces and directives that cannot be
// parsed are ignored.
TEST(LogFilter, Directives) {
  struct Case {
    const char* spec;
    LogLevel level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"", LogLevel::error, "halvo_core::ble", true},
      {"", LogLevel::warn, "halvo_core::ble", false},
      {"info", LogLevel::info, "anything", true},
      {"info", LogLevel::debug, "anything", false},
      {"warn,halvo_core::ble=debug", LogLevel::debug, "halvo_core::ble::manager", true},
      {"warn,halvo_core::ble=debug", LogLevel::info, "halvo_core::monitor", false},
      {"debug,halvo_core=off", LogLevel::error, "halvo_core::timer", false},
      {"halvo_core=info,halvo_core::ble=error", LogLevel::info, "halvo_core::ble::scanner", false},
      {"halvo_core=info,halvo_core::ble=error", LogLevel::info, "halvo_core::vitals", true},
      {"halvo_overlay", LogLevel::debug, "halvo_overlay::server", true},
      {" info , bogus=nonsense ", LogLevel::info, "x", true},
  };
  // The spec and the target are streamed into the message so that a failure names its row.
  for (const auto& c : cases)
    EXPECT_EQ(LogFilter::parse(c.spec).enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
}

TEST(LogCapture, KeepsEveryRecordWhateverTheFilter) {
  // The empty spec refuses debug, so finding the debug record in the capture shows that capture
  // does not depend on the filter.
  set_log_filter(LogFilter::parse(""));
  LogCapture cap;
  // The capture stores the formatted text, with the {} replaced by 3.
  log_debug("halvo_core::monitor", "Monitor: vitals broadcast lagged by {}", 3);
  log_error("halvo_overlay::server", "bind failed");
  EXPECT_TRUE(cap.contains(LogLevel::debug, "halvo_core::monitor", "Monitor: vitals broadcast lagged by 3"));
  EXPECT_EQ(cap.count(LogLevel::error, "halvo_overlay::server"), 1u);
  EXPECT_EQ(cap.texts("halvo_overlay::server"), std::vector<std::string>{"bind failed"});
}

using halvo::rt::TempDir;

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  TempDir d;
  auto f = d.path() / "state.json";
  // A falsy return means success. Success is an empty error code, as read_file_test compares it
  // with std::error_code().
  ASSERT_FALSE(write_file_atomic(f, "first"));
  ASSERT_FALSE(write_file_atomic(f, "second"));
  EXPECT_EQ(read_file(f), "second");
  // Exactly one entry is left after two writes, so no temporary file remains beside state.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, FailureKeepsTheOldFile) {
  TempDir d;
  auto f = d.path() / "state.json";
  ASSERT_FALSE(write_file_atomic(f, "old"));
  {
    // While this guard is alive, the write fails before its rename and returns a truthy error. The
    // guard's scope ends before the checks below.
    FailBeforeRename crash;
    EXPECT_TRUE(write_file_atomic(f, "new"));
  }
  EXPECT_EQ(read_file(f), "old");
  // Both the old content and the count of one entry show that the failed write left neither a
  // partial file nor its temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
  // A folder that does not exist is an error, not a crash.
  EXPECT_TRUE(write_file_atomic(d.path() / "missing" / "x", "y"));
}

// Only regular files directly in the folder are removed, and only when the name is a dot, a
// non-empty name, a dot, exactly sixteen lowercase hex digits and ".tmp". The return value counts
// the files removed.
TEST(AtomicWrite, StaleTemporariesAreRemovedAndNothingElse) {
  TempDir d;
  const char* ours[] = {".active_session.json.0123456789abcdef.tmp", ".x.ffffffffffffffff.tmp"};
  const char* kept[] = {
      "active_session.json",
      ".active_session.json.0123456789ABCDEF.tmp",  // not our digits
      ".active_session.json.0123456789abcde.tmp",   // one digit short
      "..0123456789abcdef.tmp",                     // no name
      "active_session.json.0123456789abcdef.tmp",   // no leading dot
      ".notes.0123456789abcdef.tmp.bak",
  };
  for (const char* n : ours) std::ofstream(d / n) << "partial";
  for (const char* n : kept) std::ofstream(d / n) << "kept";
  // This directory and the symlink below have names that match the pattern, yet both must survive.
  // The symlink points at a file that is kept.
  fs::create_directory(d / ".dir.0123456789abcdef.tmp");
  fs::create_directory(d / "sub");
  // This file matches the pattern but lies in a subfolder, so the clean-up does not recurse into
  // it.
  std::ofstream(d / "sub" / ".y.0123456789abcdef.tmp") << "elsewhere";
  fs::create_symlink(d / "active_session.json", d / ".link.0123456789abcdef.tmp");

  // The result is 2, one for each name in ours.
  EXPECT_EQ(remove_stale_temporaries(d.path()), std::size(ours));
  std::vector<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert(expected.end(), {".dir.0123456789abcdef.tmp", ".link.0123456789abcdef.tmp", "sub"});
  std::sort(expected.begin(), expected.end());
  // The expected list is sorted before the comparison, so names() is expected to return the
  // entries in sorted order.
  EXPECT_EQ(d.names(), expected);
  EXPECT_TRUE(fs::exists(d / "sub" / ".y.0123456789abcdef.tmp"));
  EXPECT_EQ(remove_stale_temporaries(d / "missing"), 0u) << "a missing folder is no error";
}

// The order of the lookup is an absolute XDG_DATA_HOME plus "halvo", then HOME plus
// ".local/share/halvo", then nullopt. app_data_path follows the same order and appends the entry's
// name.
TEST(AppDataDir, XdgThenHomeThenNotFound) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // The values are copied into strings because setenv may overwrite the storage that getenv's
  // pointer refers to.
  std::string keep_xdg = old_xdg ? old_xdg : "", keep_home = old_home ? old_home : "";
  setenv("XDG_DATA_HOME", "/x/data", 1);
  setenv("HOME", "/home/u", 1);
  const AppDataEntry entry{"state.json", AppDataEntry::Kind::file};
  EXPECT_EQ(app_data_dir(), fs::path("/x/data/halvo"));
  EXPECT_EQ(app_data_path(entry), fs::path("/x/data/halvo/state.json"));
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(app_data_dir(), fs::path("/home/u/.local/share/halvo"));
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(app_data_dir(), std::nullopt);
  EXPECT_EQ(app_data_path(entry), std::nullopt);
  // A variable is restored only if it was set before the test, so a variable that was unset stays
  // unset after the unsetenv calls above.
  if (old_xdg) setenv("XDG_DATA_HOME", keep_xdg.c_str(), 1);
  if (old_home) setenv("HOME", keep_home.c_str(), 1);
}

}  // namespace
