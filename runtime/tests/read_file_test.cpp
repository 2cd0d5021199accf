/*
 * Checks that read_file gives an empty string for an empty file, and nullopt for a folder or an
 * absent path. The files live in a new mkdtemp folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "halvo/rt/files.hpp"

using namespace halvo::rt;

TEST(ReadFile, FolderIsNotAnEmptyFile) {
  std::string tmpl = (fs::temp_directory_path() / "halvo-read-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so it needs a writable copy of the template.
  const fs::path dir = mkdtemp(tmpl.data());
  ASSERT_EQ(write_file_atomic(dir / "empty", ""), std::error_code());
  EXPECT_EQ(read_file(dir / "empty"), std::optional<std::string>(""));
  EXPECT_EQ(read_file(dir), std::nullopt);
  EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
  fs::remove_all(dir);
}
