/*
 * Byte sources that a zip reader reads at any offset: FileSource reads an open regular file
 * through pread, and MemorySource copies from a buffer it holds. Both check the whole requested
 * range against their size before reading and throw Error on a short read, so a caller gets every
 * byte asked for or an exception. FileSource::open reports failure through the error_code and
 * returns null rather than throwing.
 */
#include "halvo/overlay/zip/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halvo/overlay/zip/error.hpp"

namespace halvo::overlay::zip {

namespace {
[[noreturn]] void short_read() { throw Error("unexpected end of the archive"); }
}  // namespace

std::shared_ptr<FileSource> FileSource::open(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // Non-blocking, so that a named pipe cannot hold the open; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec.assign(errno, std::generic_category());
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory gets is_a_directory; a pipe, socket or device gets invalid_argument.
    ec = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
    ::close(fd);
    return nullptr;
  }
  // The size is taken once here; later growth of the file is not seen by read_at.
  return std::shared_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

void FileSource::read_at(std::uint64_t offset, std::span<unsigned char> out) const {
  // Written as a subtraction so offset plus length cannot overflow: size 100, offset 90, 20 bytes
  // gives 20 > 10, a short read.
  if (offset > size_ || out.size() > size_ - offset) short_read();
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("read error: ") + std::strerror(errno));
    }
    // A zero return means the file ended before the size taken at open, so it is reported as a
    // short read.
    if (n == 0) short_read();
    done += static_cast<std::size_t>(n);
  }
}

void MemorySource::read_at(std::uint64_t offset, std::span<unsigned char> out) const {
  // Same subtraction-form bounds check as FileSource; an empty read at offset equal to the size
  // passes.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) short_read();
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
}

}  // namespace halvo::overlay::zip
