// The install: the running executable replaced atomically, only when its user owns it and no
// system package holds it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halvo/platform/shell/os/updater.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/rt/log.hpp"
#include "updater_parts.hpp"

namespace halvo::platform::shell {

namespace fs = std::filesystem;
using updater_parts::UPDATER_LOG_TARGET;

namespace {

// Wraps strerror so that its text can be joined with std::string in messages.
std::string errno_text(int e) { return std::strerror(e); }

// Writes `bytes` next to `target` and renames it over `target`, keeping `mode` and flushing
// the folder. On any failure the temporary file is gone and `target` is as it was.
Status replace_atomically(const fs::path& target, const std::string& bytes, mode_t mode) {
  // The mode is the old file's permission bits, so the new executable keeps them. flush_folder
  // also flushes the folder, so the rename itself reaches the disk.
  rt::WriteOptions options;
  options.mode = mode;
  options.flush_folder = true;
  const rt::WriteError e = rt::write_file_atomic(target, bytes, options);
  if (!e) return {};
  const std::string why = e.code.message();
  // Each step of the atomic write gets its own message, followed by the system's error text.
  switch (e.step) {
    case rt::WriteStep::create: return Error{"cannot write in " + target.parent_path().string() + ": " + why};
    case rt::WriteStep::write: return Error{"cannot write the new version: " + why};
    case rt::WriteStep::set_mode: return Error{"cannot set the new version's permissions: " + why};
    case rt::WriteStep::flush: return Error{"cannot flush the new version to disk: " + why};
    case rt::WriteStep::rename: return Error{"cannot replace " + target.string() + ": " + why};
  }
  // Reached only for a step value outside the listed cases.
  return Error{"cannot replace " + target.string() + ": " + why};
}

}  // namespace

Status SignedUpdater::install(const VerifiedUpdate& update) {
  const fs::path& target = config_.executable;
  // An empty or relative path is refused before anything touches the disk, since both the package
  // query and stat need the real location.
  if (target.empty() || !target.is_absolute()) return Error{"Update install failed: the program's own path is unknown"};
  // The package check comes first, so a file held by a system package is refused even when the
  // user owns it.
  auto pkg = owning_package(target, config_.package_query);
  if (!pkg)
    return Error{"Update install failed: cannot tell whether the system package manager installed " + target.string() + ": " +
                 pkg.error()};
  if (pkg.value())
    return Error{config_.product_name + " was installed by the system package manager (package " + *pkg.value() +
                 "); install updates through the package manager"};
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return Error{"Update install failed: " + target.string() + ": " + errno_text(errno)};
  // stat follows a symbolic link, so this check and the owner check below see the file the link
  // points to.
  if (!S_ISREG(st.st_mode)) return Error{"Update install failed: " + target.string() + " is not a regular file"};
  // The owner is compared with the effective user id, which is the id a newly created file
  // receives.
  if (st.st_uid != ::geteuid())
    return Error{"Update install refused: " + target.string() + " belongs to another user; update it as that user or through the package manager"};
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits, e.g. 0100755 becomes 0755.
  if (Status s = replace_atomically(target, update.bytes_, st.st_mode & 07777); !s)
    return Error{"Update install failed: " + s.error()};
  rt::log_info(UPDATER_LOG_TARGET, "installed version {} at {}", update.version(), target.string());
  return {};
}

}  // namespace halvo::platform::shell
