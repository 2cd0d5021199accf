#pragma once
// Files: atomic whole-file writes and the application-data folder.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace halvo::rt {

namespace fs = std::filesystem;

// Writes `data` to a temporary file in the same folder, flushes it to disk and renames it over
// `path`. On failure the temporary file is removed, the old file stays whole, and the error is
// returned (empty on success).
std::error_code write_file_atomic(const fs::path& path, std::string_view data);

// Removes the temporary files that `write_file_atomic` leaves in `folder` when the process dies
// between creating and renaming one (".<name>.<16 hex digits>.tmp"); nothing else is touched,
// and subfolders are not entered. Call it at start-up, before anything writes there, for every
// folder the program writes. Returns how many were removed.
std::size_t remove_stale_temporaries(const fs::path& folder);

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// `$XDG_DATA_HOME/halvo`, else `~/.local/share/halvo`; nullopt ("not found") when neither can
// be formed. The folder is not created.
std::optional<fs::path> app_data_dir();

// Test hook: when set, `write_file_atomic` fails after writing the temporary file and before
// the rename, as a crash there would.
void set_fail_before_rename_for_tests(bool on);

}  // namespace halvo::rt
