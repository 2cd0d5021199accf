#pragma once
// Files: atomic whole-file writes, whole-file reads and the application-data folder.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "halvo/rt/result.hpp"

namespace halvo::rt {

namespace fs = std::filesystem;

struct WriteOptions {
  // The new file's permission bits, set exactly (the umask does not apply). Without it the
  // file is created 0644 less the umask.
  std::optional<mode_t> mode;
  // Also flush the folder after the rename, so the new name itself survives a power cut.
  // Best effort: the file is already in place when this runs, so its failure is not reported.
  bool flush_folder = false;
};

// Where an atomic write failed, so callers can word their own messages.
enum class WriteStep {
  create,    // the temporary file beside the target
  write,     // its content (a delayed error reported by close included)
  set_mode,  // WriteOptions::mode
  flush,     // to disk
  rename,    // over the target
};

struct WriteError {
  WriteStep step = WriteStep::create;
  std::error_code code;  // empty on success
  explicit operator bool() const { return static_cast<bool>(code); }
};

// Writes `data` to a temporary file in the same folder, flushes it to disk and renames it over
// `path`. On failure the temporary file is removed, the old file stays whole, and the error is
// returned (empty on success).
std::error_code write_file_atomic(const fs::path& path, std::string_view data);
// The same, with a file mode and a folder flush; says which step failed.
WriteError write_file_atomic(const fs::path& path, std::string_view data, const WriteOptions& options);

// Removes the temporary files that `write_file_atomic` leaves in `folder` when the process dies
// between creating and renaming one (".<name>.<16 hex digits>.tmp"); nothing else is touched,
// and subfolders are not entered. Call it at start-up, before anything writes there, for every
// folder the program writes. Returns how many were removed.
std::size_t remove_stale_temporaries(const fs::path& folder);

// Copies the bytes of the regular file `from` into `to` (created 0644 less the umask, or emptied
// first); a symbolic link at either end is refused. Unlike std::filesystem::copy_file, no
// descriptor it opens can be inherited by a process started meanwhile.
std::error_code copy_file(const fs::path& from, const fs::path& to);

// Reads a whole file; nullopt when it cannot be read (a folder included).
std::optional<std::string> read_file(const fs::path& path);
// Reads a whole file, or says why it cannot: the system's text ("No such file or directory",
// "Is a directory", ...).
Result<std::string> read_file_or_error(const fs::path& path);

// `$XDG_DATA_HOME/halvo`, else `~/.local/share/halvo`; nullopt ("not found") when neither can
// be formed. The folder is not created.
std::optional<fs::path> app_data_dir();

// One file or folder that the application keeps directly in its data folder. Each library
// names its own entries beside the code that reads and writes them; the desktop's table of
// them all is what the data reset walks.
struct AppDataEntry {
  enum class Kind { file, folder };
  std::string_view name;  // stored files depend on it: never renamed
  Kind kind;
};

// The entry in the application-data folder; nullopt when that folder cannot be found.
// Creates nothing.
std::optional<fs::path> app_data_path(const AppDataEntry& entry);

}  // namespace halvo::rt
