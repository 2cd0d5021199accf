#pragma once
// Shared fixtures of the session tests.
#include "halvo/rt/testing.hpp"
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

using halvo::rt::TempDir;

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
