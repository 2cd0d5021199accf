/*
 * Lets the app exit or restart itself. Relaunch::current records the program's path and arguments
 * from /proc. AppProcess::restart marks a relaunch request and exits the app, and exec_now
 * replaces the process image with the same program and arguments. Before the exec, every
 * descriptor above stderr is set to close on exec.
 */
#include "halvo/platform/shell/services/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/rt/files.hpp"

namespace halvo::platform::shell {
namespace fs = std::filesystem;

namespace {

// Every descriptor above 2 is closed by the exec, whoever opened it (GLib, WebKit, curl).
void close_on_exec_all() {
#ifdef SYS_close_range
  // With this flag, close_range marks descriptors close-on-exec rather than closing them at once.
  constexpr unsigned CLOEXEC = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  // Covers descriptor 3 through the highest in one call. If that fails, for example on an older
  // kernel, the /proc walk below marks them one by one.
  if (syscall(SYS_close_range, 3u, ~0u, CLOEXEC) == 0) return;
#endif
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  // The directory's own descriptor is skipped; closedir closes it.
  int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != self) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  closedir(d);
}

}  // namespace

Result<Relaunch> Relaunch::current() {
  std::error_code ec;
  // Uses the resolved executable, so a relaunch does not depend on PATH or the current folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"cannot read the program's own path: " + ec.message()};
  const std::string all = rt::read_file("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument in cmdline ends with a NUL; for example "app\0--x\0" gives {"app", "--x"}. A
  // trailing part with no NUL after it is dropped.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  // An empty or unreadable cmdline still yields argv[0].
  if (args.empty()) args.push_back(exe.string());
  return Relaunch(exe, std::move(args));
}

std::string Relaunch::exec_now() const {
  // execv takes non-const char*, so a copy supplies writable buffers.
  std::vector<std::string> copy = args_;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  close_on_exec_all();
  ::execv(executable_.c_str(), argv.data());
  // Reached only when execv fails; on success the process image is replaced.
  return "cannot start " + executable_.string() + " again: " + std::strerror(errno);
}

void AppProcess::exit(int code) { app_.exit(code); }

void AppProcess::restart() {
  // The relaunch is only requested here; the exit follows.
  relaunch_.request();
  app_.exit(0);
}

}  // namespace halvo::platform::shell
