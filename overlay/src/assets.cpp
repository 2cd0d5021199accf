// The kept skin files of the overlay server.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "halvo/overlay/server.hpp"
#include "halvo/rt/fd.hpp"

namespace halvo::overlay {

namespace {

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

AssetCache::Identity identity_of(const struct stat& st) {
  return AssetCache::Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                              static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                              nanoseconds(st.st_ctim)};
}

// The file system's clock, not the runtime's (virtual in tests): file times come from it.
std::int64_t wall_now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

}  // namespace

std::optional<AssetCache::Identity> AssetCache::identify(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

std::optional<AssetCache::Read> AssetCache::read(const std::filesystem::path& path) {
  // Non-blocking open: a file that turned into a pipe since it was identified cannot hold us.
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::int64_t now = wall_now_ns();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  for (;;) {
    // One byte of room past the size: a file that grew is seen as such.
    if (done == bytes.size()) bytes.resize(bytes.size() + 1);
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != static_cast<std::size_t>(st.st_size)) return std::nullopt;  // changed while read
  bytes.resize(done);
  Read r;
  r.identity = identity_of(st);
  r.read_at_ns = now;
  r.bytes = std::make_shared<const std::string>(std::move(bytes));
  return r;
}

AssetCache::Bytes AssetCache::find(const std::string& path, const Identity& identity) {
  std::lock_guard lock(m_);
  const auto it = entries_.find(path);
  if (it == entries_.end() || it->second.identity != identity) return nullptr;
  return it->second.bytes;
}

void AssetCache::keep(const std::string& path, const Read& read) {
  const bool settled = read.read_at_ns - read.identity.modified_ns >= settle_ns_ &&
                       read.read_at_ns - read.identity.changed_ns >= settle_ns_;
  if (!settled || !read.bytes || read.bytes->size() > MAX_FILE_BYTES) return;
  std::lock_guard lock(m_);
  if (const auto it = entries_.find(path); it != entries_.end()) {
    total_ -= it->second.bytes->size();
    entries_.erase(it);
  }
  if (total_ + read.bytes->size() > MAX_TOTAL_BYTES || entries_.size() >= MAX_FILES) {
    entries_.clear();
    total_ = 0;
  }
  entries_.emplace(path, Entry{read.identity, read.bytes});
  total_ += read.bytes->size();
}

}  // namespace halvo::overlay
