/*
 * Writes files atomically: it fills a uniquely named temporary beside the target, syncs it and
 * renames it over the target, and removes the temporary on any failure. remove_stale_temporaries
 * deletes temporaries left behind, recognizing only the exact names that temp_name makes. The file
 * also reads and copies whole files, retrying on EINTR, and locates the per-user data folder from
 * XDG_DATA_HOME or HOME.
 */
#include "halvo/rt/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "files_seam.hpp"
#include "halvo/rt/fd.hpp"

namespace halvo::rt {
namespace {
std::atomic<bool> g_fail_before_rename{false};

std::string temp_name(const fs::path& target) {
  // Seeded once per thread; the 64 random bits give 16 lowercase hex digits, so a target data.json
  // gets a name of the form .data.json.<16 hex>.tmp.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
  return "." + target.filename().string() + buf;
}

std::error_code from_errno(int err) { return {err, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  // write may take fewer bytes than asked; the loop continues from where it stopped.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::error_code UniqueFd::close() noexcept {
  if (fd_ < 0) return {};
  // Linux frees the descriptor even when close fails: it is never closed twice.
  if (::close(std::exchange(fd_, -1)) != 0) return from_errno(errno);
  return {};
}

void detail::set_fail_before_rename(bool on) { g_fail_before_rename = on; }

std::error_code write_file_atomic(const fs::path& path, std::string_view data) {
  return write_file_atomic(path, data, WriteOptions{}).code;
}

WriteError write_file_atomic(const fs::path& path, std::string_view data, const WriteOptions& options) {
  fs::path dir = path.parent_path();
  // A bare file name puts the temporary in the current folder, beside the target, so the rename
  // stays within one file system.
  if (dir.empty()) dir = ".";
  const fs::path tmp = dir / temp_name(path);
  // O_EXCL makes creation fail rather than reuse an existing file of that name, and O_NOFOLLOW
  // refuses a symbolic link there.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode.value_or(0644)));
  if (!fd) return {WriteStep::create, from_errno(errno)};
  auto fail = [&](WriteStep step, std::error_code ec) {
    fd.reset();
    ::unlink(tmp.c_str());
    return WriteError{step, ec};
  };
  if (auto ec = write_all(fd.get(), data)) return fail(WriteStep::write, ec);
  // The mode given at open is reduced by the umask; fchmod sets the requested mode exactly.
  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return fail(WriteStep::set_mode, from_errno(errno));
  // The sync comes before the rename, so the target name never points at data that is not yet on
  // disk.
  if (::fsync(fd.get()) != 0) return fail(WriteStep::flush, from_errno(errno));
  if (auto ec = fd.close()) return fail(WriteStep::write, ec);
  if (g_fail_before_rename) return fail(WriteStep::rename, std::make_error_code(std::errc::io_error));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(WriteStep::rename, from_errno(errno));
  // Syncing the folder makes the rename itself durable; a failure here is ignored, and the write
  // still succeeds.
  if (options.flush_folder) {
    if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.get());
  }
  return {};
}

std::error_code copy_file(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return from_errno(errno);
  // The destination is truncated and not synced; a failed read or write leaves it partly written.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out) return from_errno(errno);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return from_errno(errno);
    if (n == 0) break;
    if (auto ec = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) return ec;
  }
  return out.close();
}

Result<std::string> read_file_or_error(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(from_errno(errno).message());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(from_errno(errno).message());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {
// ".<name>.<16 hex>.tmp" with a name of at least one character, as `temp_name` makes them.
bool is_our_temporary(std::string_view f) {
  constexpr std::string_view SUFFIX = ".tmp";
  constexpr std::size_t HEX_DIGITS = 16;
  // 23 bytes is the shortest such name, as in .a.0123456789abcdef.tmp: a dot, one name character,
  // a dot, 16 hex digits and .tmp.
  if (f.size() < 1 + 1 + 1 + HEX_DIGITS + SUFFIX.size() || f.front() != '.' || !f.ends_with(SUFFIX)) return false;
  const std::string_view hex = f.substr(f.size() - SUFFIX.size() - HEX_DIGITS, HEX_DIGITS);
  if (f[f.size() - SUFFIX.size() - HEX_DIGITS - 1] != '.') return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

std::size_t remove_stale_temporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  // An error opening or advancing the folder ends the scan quietly; the count covers only files
  // actually removed.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_our_temporary(it->path().filename().native())) continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so only regular files are removed, never the target of
    // a link.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) ++removed;
  }
  return removed;
}

std::optional<std::string> read_file(const fs::path& path) {
  auto text = read_file_or_error(path);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

std::optional<fs::path> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME counts only when it is set, non-empty and absolute; otherwise HOME's
  // .local/share is used, and with neither variable there is no folder.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "halvo";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "share" / "halvo";
  return std::nullopt;
}

std::optional<fs::path> app_data_path(const AppDataEntry& entry) {
  auto base = app_data_dir();
  if (!base) return std::nullopt;
  return *base / entry.name;
}

}  // namespace halvo::rt
