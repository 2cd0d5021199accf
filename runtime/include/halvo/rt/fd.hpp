#pragma once
// A file descriptor with one owner: closed when the holder goes, so no early return leaks one.
#include <cstddef>
#include <system_error>
#include <utility>

namespace halvo::rt {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its error is lost) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and says how: after a write, close is where a delayed error shows. Empty when
  // nothing was held.
  std::error_code close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace halvo::rt
