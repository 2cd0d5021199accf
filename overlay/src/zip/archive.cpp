/*
 * Reads zip archives through a random-access Source. Archive::open finds the end record in the
 * file's tail and switches to the Zip64 record when a locator precedes it. It checks the directory
 * bounds and the entry limit, then decodes every central record into entries_ and the by_name_
 * index. open_entry rejects encrypted or unsupported entries, checks the local header against the
 * central record and passes the data range to an EntryReader. The reader shares the Source, feeds
 * compressed bytes in chunks to the decoder from make_decoder, and checks the size limit, declared
 * size and CRC-32 as output flows.
 */
#include "halvo/overlay/zip/archive.hpp"

#include <algorithm>

#include "halvo/overlay/zip/crc32.hpp"
#include "halvo/overlay/zip/error.hpp"
#include "halvo/overlay/zip/names.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::overlay::zip {

namespace {

// Record signatures, each compared with a little-endian word read by le32. The lengths below are
// the fixed part of each record in bytes, and an end record's comment adds at most MAX_COMMENT
// bytes.
constexpr std::uint32_t EOCD_SIG = 0x06054b50;
constexpr std::uint32_t ZIP64_EOCD_SIG = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
constexpr std::uint32_t CENTRAL_SIG = 0x02014b50;
constexpr std::uint32_t LOCAL_SIG = 0x04034b50;
constexpr std::size_t EOCD_LEN = 22, ZIP64_EOCD_LEN = 56, LOCATOR_LEN = 20, CENTRAL_LEN = 46, LOCAL_LEN = 30;
constexpr std::size_t MAX_COMMENT = 0xffff;
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Flag bits: bit 0 is traditional encryption, bit 6 is strong encryption and bit 11 means the name
// is stored as UTF-8.
constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;
constexpr std::uint16_t FLAG_UTF8 = 0x0800;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t le64(const unsigned char* p) { return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32); }

std::vector<unsigned char> read_bytes(const Source& src, std::uint64_t offset, std::size_t n) {
  std::vector<unsigned char> out(n);
  src.read_at(offset, out);
  return out;
}

std::string quoted(const Entry& e) { return "'" + e.name + "'"; }

// Fills the members the Zip64 extra field replaces (those stored as all ones), in its order.
void apply_zip64(Entry& e, std::uint32_t csize32, std::uint32_t usize32, std::uint32_t offset32,
                 std::span<const unsigned char> field) {
  // Each member marked all ones takes the next 8 bytes. With only the offset marked, the first 8
  // bytes give the offset and both sizes keep their 32-bit values.
  std::size_t pos = 0;
  auto take = [&](std::uint64_t& target) {
    if (pos + 8 > field.size()) throw Error("damaged Zip64 extra field of entry " + quoted(e));
    target = le64(field.data() + pos);
    pos += 8;
  };
  if (usize32 == 0xffffffff) take(e.uncompressed_size);
  if (csize32 == 0xffffffff) take(e.compressed_size);
  if (offset32 == 0xffffffff) take(e.local_header_offset);
}

// Bodies of the first Zip64 field and the first Unicode path field. The spans point into the
// central directory buffer and are valid only while it is.
struct Extras {
  std::span<const unsigned char> zip64;
  bool has_zip64 = false;
  std::span<const unsigned char> unicode_path;
  bool has_unicode_path = false;
};

// Walks id, length, body records and keeps the first body of each kind; a Zip64 record with length
// 8 advances pos by 12.
Extras scan_extras(std::span<const unsigned char> extra) {
  Extras x;
  std::size_t pos = 0;
  // A malformed tail (fewer bytes than a field claims) is ignored, as other readers do.
  while (pos + 4 <= extra.size()) {
    const std::uint16_t id = le16(extra.data() + pos);
    const std::uint16_t len = le16(extra.data() + pos + 2);
    if (pos + 4 + len > extra.size()) break;
    const auto body = extra.subspan(pos + 4, len);
    if (id == 0x0001 && !x.has_zip64) {
      x.zip64 = body;
      x.has_zip64 = true;
    } else if (id == 0x7075 && !x.has_unicode_path) {
      x.unicode_path = body;
      x.has_unicode_path = true;
    }
    pos += 4 + len;
  }
  return x;
}

// With the UTF-8 flag the stored bytes are used, repaired and marked name_decoded = false when
// invalid. Without the flag a matching Unicode path field wins, and CP437 conversion is the
// fallback.
void decode_name(Entry& e, const Extras& x) {
  if (e.flags & FLAG_UTF8) {
    if (rt::is_valid_utf8(e.raw_name)) {
      e.name = e.raw_name;
    } else {
      e.name = rt::to_valid_utf8(e.raw_name);
      e.name_decoded = false;
    }
    return;
  }
  // Info-ZIP Unicode path: version 1, CRC-32 of the stored name, the UTF-8 name.
  if (x.has_unicode_path && x.unicode_path.size() >= 5 && x.unicode_path[0] == 1) {
    const auto* raw = reinterpret_cast<const unsigned char*>(e.raw_name.data());
    const std::string utf8(reinterpret_cast<const char*>(x.unicode_path.data() + 5), x.unicode_path.size() - 5);
    // A field whose CRC does not match the stored name bytes is ignored.
    if (le32(x.unicode_path.data() + 1) == crc32_update(0, {raw, e.raw_name.size()}) && rt::is_valid_utf8(utf8)) {
      e.name = utf8;
      return;
    }
  }
  e.name = cp437_to_utf8(e.raw_name);
}

}  // namespace

// 2097152 gives '2 MiB', while 1500000 and 0 stay in bytes, as '1500000 bytes' and '0 bytes'.
std::string describe_size(std::uint64_t bytes) {
  constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
  if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

bool Entry::is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Requires host byte 3 (Unix) in version_made_by and the POSIX symbolic-link type in the mode bits
// held in the upper half of the external attributes.
bool Entry::is_symlink() const {
  constexpr std::uint32_t TYPE_MASK = 0170000, LINK = 0120000;
  return (version_made_by >> 8) == 3 && ((external_attributes >> 16) & TYPE_MASK) == LINK;
}

Archive Archive::open(std::shared_ptr<const Source> source, Limits limits) {
  Archive a;
  a.source_ = std::move(source);
  a.limits_ = limits;
  const Source& src = *a.source_;
  const std::uint64_t size = src.size();
  if (size < EOCD_LEN) throw Error("not a zip archive (no end of central directory record)");

  // A maximal comment puts the end record 65557 bytes before the end, so only that tail is read: a
  // 100-byte file is read whole, and a 1048576-byte file is read from offset 983019.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, EOCD_LEN + MAX_COMMENT));
  const std::uint64_t tail_start = size - tail_len;
  const auto tail = read_bytes(src, tail_start, tail_len);
  std::optional<std::size_t> at;
  // Searches backward from the last position where a full record fits, so the last signature wins.
  // A match counts only if its comment length (offset 20) keeps the comment inside the tail.
  for (std::size_t i = tail_len - EOCD_LEN + 1; i-- > 0;) {
    if (le32(&tail[i]) == EOCD_SIG && i + EOCD_LEN + le16(&tail[i + 20]) <= tail_len) {
      at = i;
      break;
    }
  }
  if (!at) throw Error("not a zip archive (no end of central directory record)");
  const unsigned char* eocd = &tail[*at];
  const std::uint64_t eocd_pos = tail_start + *at;

  std::uint64_t disk = le16(eocd + 4), cd_disk = le16(eocd + 6);
  std::uint64_t count_here = le16(eocd + 8), count = le16(eocd + 10);
  std::uint64_t cd_size = le32(eocd + 12), cd_offset = le32(eocd + 16);
  // The central directory must end before the record that describes it; a Zip64 record moves this
  // limit to its own offset.
  std::uint64_t cd_limit = eocd_pos;

  if (eocd_pos >= LOCATOR_LEN) {
    const auto loc = read_bytes(src, eocd_pos - LOCATOR_LEN, LOCATOR_LEN);
    if (le32(loc.data()) == ZIP64_LOCATOR_SIG) {
      const std::uint64_t rec = le64(loc.data() + 8);
      if (le32(loc.data() + 16) > 1 || le32(loc.data() + 4) != 0)
        throw Error("archives split over several parts are not supported");
      // The Zip64 record must fit wholly before the locator; rec is compared first so the
      // subtraction cannot wrap.
      if (rec > eocd_pos - LOCATOR_LEN || eocd_pos - LOCATOR_LEN - rec < ZIP64_EOCD_LEN)
        throw Error("damaged Zip64 end of central directory locator");
      const auto z = read_bytes(src, rec, ZIP64_EOCD_LEN);
      if (le32(z.data()) != ZIP64_EOCD_SIG) throw Error("damaged Zip64 end of central directory record");
      disk = le32(z.data() + 16);
      cd_disk = le32(z.data() + 20);
      count_here = le64(z.data() + 24);
      count = le64(z.data() + 32);
      cd_size = le64(z.data() + 40);
      cd_offset = le64(z.data() + 48);
      cd_limit = rec;
    }
  }
  if (disk != 0 || cd_disk != 0 || count_here != count)
    throw Error("archives split over several parts are not supported");
  // Checked by subtraction so that a huge cd_offset + cd_size cannot overflow.
  if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset)
    throw Error("damaged archive: the central directory lies outside the file");
  if (count > limits.max_entries)
    throw LimitError("the archive holds " + std::to_string(count) + " entries, more than the limit of " +
                     std::to_string(limits.max_entries));
  // Each central record needs at least 46 bytes, so a 100-byte directory holds at most 2. A count
  // that is too large is rejected before memory is reserved for it.
  if (count > cd_size / CENTRAL_LEN) throw Error("damaged archive: the central directory is too short");

  const auto cd = read_bytes(src, cd_offset, static_cast<std::size_t>(cd_size));
  // Local headers and entry data must lie before the central directory; open_entry bounds them by
  // data_end_.
  a.data_end_ = cd_offset;
  a.entries_.reserve(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd.size() - pos < CENTRAL_LEN || le32(&cd[pos]) != CENTRAL_SIG)
      throw Error("damaged archive: bad central directory entry " + std::to_string(i));
    const unsigned char* h = &cd[pos];
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    if (cd.size() - pos - CENTRAL_LEN < name_len + extra_len + comment_len)
      throw Error("damaged archive: central directory entry " + std::to_string(i) + " is cut short");
    Entry e;
    e.version_made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    // The raw 32-bit values are kept apart so apply_zip64 can tell which ones were the all-ones
    // marker.
    const std::uint32_t csize32 = le32(h + 20), usize32 = le32(h + 24), offset32 = le32(h + 42);
    e.compressed_size = csize32;
    e.uncompressed_size = usize32;
    e.local_header_offset = offset32;
    e.external_attributes = le32(h + 38);
    e.raw_name.assign(reinterpret_cast<const char*>(h + CENTRAL_LEN), name_len);
    const Extras x = scan_extras({h + CENTRAL_LEN + name_len, extra_len});
    decode_name(e, x);
    if (csize32 == 0xffffffff || usize32 == 0xffffffff || offset32 == 0xffffffff) {
      if (!x.has_zip64) throw Error("entry " + quoted(e) + " lacks its Zip64 extra field");
      apply_zip64(e, csize32, usize32, offset32, x.zip64);
    }
    // Method AES decides first, then the strong-encryption flag, then the plain encryption flag.
    if (e.method == static_cast<std::uint16_t>(Method::aes)) e.encryption = Encryption::aes;
    else if (e.flags & FLAG_STRONG_ENCRYPTION) e.encryption = Encryption::strong;
    else if (e.flags & FLAG_ENCRYPTED) e.encryption = Encryption::traditional;

    // With duplicate decoded names, by_name_ keeps the last entry's index while entries_ keeps
    // both, so find returns the last one.
    a.by_name_[e.name] = a.entries_.size();
    a.entries_.push_back(std::move(e));
    pos += CENTRAL_LEN + name_len + extra_len + comment_len;
  }
  return a;
}

std::optional<std::size_t> Archive::find(std::string_view name) const {
  const auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

// at() makes an out-of-range index throw std::out_of_range. The encryption, method and header
// checks all run before any decoder is made.
EntryReader Archive::open_entry(std::size_t i) const {
  const Entry& e = entries_.at(i);
  switch (e.encryption) {
    case Encryption::none: break;
    case Encryption::traditional: throw Error("entry " + quoted(e) + " is encrypted");
    case Encryption::aes: throw Error("entry " + quoted(e) + " is encrypted (AES)");
    case Encryption::strong: throw Error("entry " + quoted(e) + " is encrypted (strong encryption)");
  }
  if (!is_supported_method(e.method))
    throw Error("entry " + quoted(e) + " uses the unsupported compression method " + method_name(e.method));
  // Stored data is copied unchanged, so both sizes must agree.
  if (e.method == static_cast<std::uint16_t>(Method::stored) && e.compressed_size != e.uncompressed_size)
    throw Error("damaged archive: stored entry " + quoted(e) + " has two different sizes");

  if (e.local_header_offset > data_end_ || data_end_ - e.local_header_offset < LOCAL_LEN)
    throw Error("damaged archive: the local header of " + quoted(e) + " lies outside the file");
  const auto lh = read_bytes(*source_, e.local_header_offset, LOCAL_LEN);
  if (le32(lh.data()) != LOCAL_SIG) throw Error("damaged archive: bad local header of " + quoted(e));
  if (le16(lh.data() + 8) != e.method || (le16(lh.data() + 6) & FLAG_ENCRYPTED) != (e.flags & FLAG_ENCRYPTED))
    throw Error("damaged archive: the local header of " + quoted(e) + " does not match the central directory");
  // The local header's own name and extra lengths place the data, and they can differ from the
  // central ones. Offset 1000 with a 10-byte name and a 4-byte extra gives 1044.
  const std::uint64_t data = e.local_header_offset + LOCAL_LEN + le16(lh.data() + 26) + le16(lh.data() + 28);
  if (data > data_end_ || e.compressed_size > data_end_ - data)
    throw Error("damaged archive: the data of " + quoted(e) + " lies outside the file");
  return EntryReader(source_, e, data, limits_.max_entry_size);
}

// The input buffer holds at most 64 KiB and at least 1 byte: 300 compressed bytes give a 300-byte
// buffer, and 0 give 1.
EntryReader::EntryReader(std::shared_ptr<const Source> source, const Entry& entry, std::uint64_t data_offset,
                         std::uint64_t max_size)
    : source_(std::move(source)),
      entry_(entry),
      decoder_(make_decoder(entry.method, DecoderParams{entry.flags, entry.uncompressed_size, max_size})),
      next_in_(data_offset),
      in_left_(entry.compressed_size),
      buf_(static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, std::max<std::uint64_t>(1, entry.compressed_size)))),
      max_size_(max_size) {}

EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

void EntryReader::refill() {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), in_left_));
  source_->read_at(next_in_, std::span(buf_).first(n));
  next_in_ += n;
  in_left_ -= n;
  buf_pos_ = 0;
  buf_len_ = n;
}

// Runs once, in the call where the decoder reports the end, and after it done_ makes read return
// 0. The output size and CRC-32 are checked only here.
void EntryReader::finish() {
  done_ = true;
  if (produced_ != entry_.uncompressed_size)
    throw Error("entry " + quoted(entry_) + " is damaged: " + std::to_string(produced_) + " bytes instead of " +
                std::to_string(entry_.uncompressed_size));
  if (crc_ != entry_.crc32) throw Error("entry " + quoted(entry_) + " is damaged: CRC-32 mismatch");
}

// Returns as soon as any output exists, so out may be only partly filled; 0 means the entry has
// ended or out is empty.
std::size_t EntryReader::read(std::span<unsigned char> out) {
  if (done_ || out.empty()) return 0;
  for (;;) {
    if (buf_pos_ == buf_len_ && in_left_ > 0) refill();
    const bool last = in_left_ == 0;
    const auto in = std::span<const unsigned char>(buf_).subspan(buf_pos_, buf_len_ - buf_pos_);
    const DecodeStep step = decoder_->decode(in, out, last);
    buf_pos_ += step.consumed;
    if (step.produced > 0) {
      crc_ = crc32_update(crc_, out.first(step.produced));
      produced_ += step.produced;
      // Both limits are checked after every step, before any more decoding.
      if (produced_ > max_size_)
        throw LimitError("entry " + quoted(entry_) + " grows past the " + describe_size(max_size_) +
                         " limit for one entry");
      if (produced_ > entry_.uncompressed_size)
        throw Error("entry " + quoted(entry_) + " is damaged: more data than its header gives");
    }
    if (step.finished) {
      finish();
      return step.produced;
    }
    if (step.produced > 0) return step.produced;
    // No progress is fatal when no more input can come or when the decoder leaves buffered input
    // unread. With an empty buffer and input still left, the loop refills instead.
    if (step.consumed == 0 && (last || buf_pos_ < buf_len_))
      throw Error("entry " + quoted(entry_) + " is damaged: its compressed data ends early");
  }
}

// Reads through a 16 KiB stack buffer until read returns 0; errors from the reader propagate.
std::string read_all(EntryReader& reader) {
  std::string out;
  unsigned char buf[16 * 1024];
  while (const std::size_t n = reader.read(buf)) out.append(reinterpret_cast<const char*>(buf), n);
  return out;
}

}  // namespace halvo::overlay::zip
