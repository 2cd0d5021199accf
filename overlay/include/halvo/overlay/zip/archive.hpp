#pragma once
// Our own zip container reader: end of central directory (with Zip64 records), central
// directory entries (Zip64 extra field, data descriptors, UTF-8 or CP437 names), encryption
// recognised and refused, entries streamed through their decoder with the CRC-32 checked at the
// end of the data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvo/overlay/zip/decoder.hpp"
#include "halvo/overlay/zip/source.hpp"

namespace halvo::overlay::zip {

enum class Encryption { none, traditional, aes, strong };

struct Entry {
  std::string name;      // decoded as UTF-8 text
  std::string raw_name;  // the bytes as stored
  bool name_decoded = true;  // false when flag bit 11 claims UTF-8 that is not (name holds U+FFFD)
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // as stored: 99 for an AES entry
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;
  Encryption encryption = Encryption::none;

  // The name ends with "/" or "\".
  bool is_dir() const;
  // Made on Unix with the file type of a symbolic link.
  bool is_symlink() const;
};

struct Limits {
  std::uint64_t max_entries = UINT64_MAX;     // checked against the central directory's count
  std::uint64_t max_entry_size = UINT64_MAX;  // counted on the decompressed bytes
};

// "64 MiB" for whole mebibytes, else "N bytes".
std::string describe_size(std::uint64_t bytes);

class EntryReader;

class Archive {
 public:
  // Reads the central directory. Throws Error for a source that is no readable zip archive,
  // LimitError when it holds more entries than allowed.
  static Archive open(std::shared_ptr<const Source> source, Limits limits = {});

  std::size_t size() const { return entries_.size(); }
  const Entry& entry(std::size_t i) const { return entries_.at(i); }
  const std::vector<Entry>& entries() const { return entries_; }
  // The last entry whose decoded name is exactly `name` (the one an extraction leaves behind).
  std::optional<std::size_t> find(std::string_view name) const;
  // Throws Error when the entry is encrypted, uses an unknown method or its local header is bad.
  EntryReader open_entry(std::size_t i) const;

 private:
  Archive() = default;
  std::shared_ptr<const Source> source_;
  Limits limits_;
  std::uint64_t data_end_ = 0;  // entry data lies before the central directory
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

// Decompressed bytes of one entry, as a stream.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Up to out.size() bytes; 0 only at the end. Throws Error for damaged data (a CRC-32 or size
  // mismatch found at the end included), LimitError past the entry size limit.
  std::size_t read(std::span<unsigned char> out);
  const Entry& entry() const { return entry_; }
  std::uint64_t bytes_read() const { return produced_; }

 private:
  friend class Archive;
  EntryReader(std::shared_ptr<const Source> source, const Entry& entry, std::uint64_t data_offset,
              std::uint64_t max_size);
  void refill();
  void finish();

  std::shared_ptr<const Source> source_;
  Entry entry_;
  std::unique_ptr<Decoder> decoder_;
  std::uint64_t next_in_ = 0;
  std::uint64_t in_left_ = 0;
  std::vector<unsigned char> buf_;
  std::size_t buf_pos_ = 0, buf_len_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t max_size_ = UINT64_MAX;
  std::uint32_t crc_ = 0;
  bool done_ = false;
};

// Reads an entry to its end into a string (for small entries such as a manifest).
std::string read_all(EntryReader& reader);

}  // namespace halvo::overlay::zip
