/*
 * Reads a whole file into a string through raw descriptor calls, in 64 KiB chunks until end of
 * file, and turns any open or read failure into the system's message for that error code.
 */
#include "session/io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace halvo::core::session_io {

Outcome<std::string> read_text(const std::filesystem::path& path) {
  auto fail = [](int err) { return Outcome<std::string>::failure(std::error_code(err, std::generic_category()).message()); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried. errno is saved before close runs, because close can
      // overwrite it.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace halvo::core::session_io
