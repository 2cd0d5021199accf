#pragma once
// Random-access byte sources the archive reader works on.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace halvo::overlay::zip {

class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; throws Error when the bytes cannot all be read.
  virtual void read_at(std::uint64_t offset, std::span<unsigned char> out) const = 0;
};

// An open file read with pread; the descriptor is owned and closed with the source.
class FileSource final : public Source {
 public:
  // Opens the regular file `path` for reading; nullptr and `ec` set on failure (a folder gives
  // is_a_directory, any other kind of file invalid_argument).
  static std::shared_ptr<FileSource> open(const std::filesystem::path& path, std::error_code& ec);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  void read_at(std::uint64_t offset, std::span<unsigned char> out) const override;

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// Bytes held in memory (tests, fuzzing).
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read_at(std::uint64_t offset, std::span<unsigned char> out) const override;

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace halvo::overlay::zip
