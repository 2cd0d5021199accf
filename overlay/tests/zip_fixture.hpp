/*
 * Builds zip archives in memory for tests, with one compressor per supported method and a writer
 * driven by a plain description. Each EntrySpec is compressed by compress_for (or its given
 * payload is used as is). write_zip then appends a local header, the data and an optional
 * descriptor for each entry while collecting the matching central records in a second buffer.
 * After the loop it appends the central directory, an optional Zip64 end record and locator, and
 * the end record. File helpers, seeded sample data and a shell runner support the tests that use
 * these archives.
 */
#pragma once
// A small zip writer for tests: every method our reader supports except Deflate64 (made with
// 7z by the tests that need it), and the container features worth testing (Zip64 fields, data
// descriptors, name flags, encryption marks, damaged CRCs, lying sizes).
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::overlay::zip::testing {

using Bytes = std::vector<unsigned char>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// CRC-32 of the whole buffer, started from 0 as zip stores it; write_zip uses it unless an entry
// overrides the CRC.
inline std::uint32_t crc_of(const Bytes& b) {
  return static_cast<std::uint32_t>(::crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// Window bits of -15 make zlib write raw Deflate with no zlib header or Adler-32 trailer, which is
// what method 8 holds.
inline Bytes raw_deflate(const Bytes& in, int level = 6) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound plus slack leaves room for the whole stream, so one Z_FINISH call must reach
  // Z_STREAM_END; anything else throws.
  Bytes out(deflateBound(&s, static_cast<uLong>(in.size())) + 16);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

inline Bytes bzip2_compress(const Bytes& in) {
  // len is in and out: it enters as the room (input plus 1% plus 600 bytes) and returns as the
  // compressed size.
  unsigned int len = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
  Bytes out(len);
  char empty = 0;  // libbz2 refuses a null source, even for no bytes
  // Block size 9, verbosity 0 and work factor 0.
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                               in.empty() ? &empty : reinterpret_cast<char*>(const_cast<unsigned char*>(in.data())),
                               static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(len);
  return out;
}

// Zip method 14: version 9.20, properties size 5, the properties, raw LZMA1 with or without the
// end marker.
inline Bytes lzma_zip_payload(const Bytes& in, bool end_marker) {
  // Preset 6 with a 1 MiB dictionary, encoded as raw LZMA1 so that the zip header below can be
  // written by hand.
  lzma_options_lzma opts;
  if (lzma_lzma_preset(&opts, 6)) throw std::runtime_error("lzma preset");
  opts.dict_size = 1u << 20;
  // LZMA_LZMA1EXT_ALLOW_EOPM lets the encoder close the stream with the end marker; with 0 the
  // marker is left off, so a reader must stop at the declared uncompressed size.
  opts.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes props(5);
  if (lzma_properties_encode(&filters[0], props.data()) != LZMA_OK) throw std::runtime_error("lzma props");
  // Room is the input plus half plus 1024 bytes; if the encoder needs more, it fails and this
  // throws.
  Bytes body(in.size() + in.size() / 2 + 1024);
  size_t pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, in.data(), in.size(), body.data(), &pos, body.size()) != LZMA_OK)
    throw std::runtime_error("lzma encode");
  body.resize(pos);
  // Two version bytes 9 and 20, then the properties size 5 as a little-endian 16-bit value.
  Bytes out = {9, 20, 5, 0};
  out.insert(out.end(), props.begin(), props.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes xz_compress(const Bytes& in) {
  // lzma_stream_buffer_bound gives the worst-case xz size, so one call fits; the container uses
  // preset 6 and a CRC64 check.
  Bytes out(lzma_stream_buffer_bound(in.size()));
  size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &pos, out.size()) !=
      LZMA_OK)
    throw std::runtime_error("xz");
  out.resize(pos);
  return out;
}

inline Bytes zstd_compress(const Bytes& in) {
  // ZSTD_compressBound sizes the buffer for one call at level 3.
  Bytes out(ZSTD_compressBound(in.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

// The methods this writer can produce, LZMA in both forms.
struct WriterMethod {
  const char* label;
  std::uint16_t method;
  bool lzma_end_marker;
};
// Tests loop over these entries; lzma_end_marker matters only for method 14, so every other row
// carries true.
inline constexpr WriterMethod WRITER_METHODS[] = {
    {"stored", 0, true},     {"Deflate", 8, true},   {"BZip2", 12, true}, {"LZMA with end marker", 14, true},
    {"LZMA without end marker", 14, false}, {"Zstandard", 93, true}, {"XZ", 95, true}};

// Describes one entry; the optional fields replace what write_zip would compute, so tests can make
// archives that lie.
struct EntrySpec {
  std::string name;
  Bytes data;
  std::uint16_t method = 8;
  std::uint16_t flags = 0;        // extra general-purpose flags (bit 11, bit 0, ...)
  bool data_descriptor = false;   // sizes and CRC zero in the local header, descriptor after the data
  bool zip64 = false;             // sizes and offset as all ones with a Zip64 extra field
  bool lzma_end_marker = true;
  // High byte 3 is Unix; low byte 0x1e is 30, version 3.0.
  std::uint16_t version_made_by = 0x031e;  // Unix, 3.0
  // Octal 0100644 is a regular file with mode rw-r--r--, placed in the high 16 bits where Unix
  // attributes go.
  std::uint32_t external_attributes = 0100644u << 16;
  Bytes extra;                          // appended to both extra fields
  std::optional<Bytes> payload;         // compressed bytes as given instead of compressing data
  std::optional<std::uint32_t> crc;     // stored CRC instead of the real one
  std::optional<std::uint64_t> declared_size;  // stored uncompressed size instead of the real one
};

// Little-endian; put16 keeps only the low 16 bits of v, and put32 and put64 are built from it.
inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}
inline void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}

// A given payload is returned untouched, so hand-made or damaged streams reach the archive; any
// method without a case here, such as 9, needs one or throws.
inline Bytes compress_for(const EntrySpec& e) {
  if (e.payload) return *e.payload;
  switch (e.method) {
    case 0: return e.data;
    case 8: return raw_deflate(e.data);
    case 12: return bzip2_compress(e.data);
    case 14: return lzma_zip_payload(e.data, e.lzma_end_marker);
    case 93: return zstd_compress(e.data);
    case 95: return xz_compress(e.data);
    default: throw std::runtime_error("the test writer cannot compress method " + std::to_string(e.method));
  }
}

struct ArchiveSpec {
  std::vector<EntrySpec> entries;
  std::string comment;
  bool zip64_end = false;  // Zip64 end of central directory record and locator, EOCD fields all ones
  Bytes prefix;            // bytes before the first local header (offsets account for them)
};

// Offsets are positions in out, so a non-empty prefix shifts every local header offset and the
// central directory offset by its length.
inline Bytes write_zip(const ArchiveSpec& spec) {
  Bytes out = spec.prefix;
  Bytes cd;
  for (const EntrySpec& e : spec.entries) {
    const Bytes payload = compress_for(e);
    // The CRC and the uncompressed size come from data even when payload replaces the compressed
    // bytes; csize is always the real payload length.
    const std::uint32_t crc = e.crc.value_or(crc_of(e.data));
    const std::uint64_t usize = e.declared_size.value_or(e.data.size());
    const std::uint64_t csize = payload.size();
    const std::uint64_t offset = out.size();
    std::uint16_t flags = e.flags;
    // Bit 3 marks a data descriptor; bit 1 on method 14 says the LZMA stream ends with a marker.
    if (e.data_descriptor) flags |= 0x0008;
    if (e.method == 14 && e.lzma_end_marker) flags |= 0x0002;
    // Version needed is 4.5 for Zip64 entries, 2.0 otherwise.
    const std::uint16_t needed = e.zip64 ? 45 : 20;

    Bytes local_extra = e.extra, central_extra = e.extra;
    // The local Zip64 field holds uncompressed then compressed size (16 bytes), zeroed when the
    // descriptor carries them; the central one adds the offset (24 bytes). Both go before the
    // extra bytes from the spec.
    if (e.zip64) {
      Bytes z;
      put16(z, 0x0001);
      put16(z, 16);
      put64(z, e.data_descriptor ? 0 : usize);
      put64(z, e.data_descriptor ? 0 : csize);
      local_extra.insert(local_extra.begin(), z.begin(), z.end());
      Bytes c;
      put16(c, 0x0001);
      put16(c, 24);
      put64(c, usize);
      put64(c, csize);
      put64(c, offset);
      central_extra.insert(central_extra.begin(), c.begin(), c.end());
    }
    put32(out, 0x04034b50);
    put16(out, needed);
    put16(out, flags);
    put16(out, e.method);
    put32(out, 0);  // time, date
    put32(out, e.data_descriptor ? 0 : crc);
    // Under Zip64 both sizes are all ones; with a descriptor they are 0; otherwise they are cut to
    // 32 bits, so a declared size of 0x100000005 without Zip64 is stored as 5.
    put32(out, e.zip64 ? 0xffffffff : e.data_descriptor ? 0 : static_cast<std::uint32_t>(csize));
    put32(out, e.zip64 ? 0xffffffff : e.data_descriptor ? 0 : static_cast<std::uint32_t>(usize));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(local_extra.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), local_extra.begin(), local_extra.end());
    out.insert(out.end(), payload.begin(), payload.end());
    // Signature, CRC, then compressed and uncompressed size, 8 bytes each under Zip64 and 4
    // otherwise.
    if (e.data_descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      if (e.zip64) {
        put64(out, csize);
        put64(out, usize);
      } else {
        put32(out, static_cast<std::uint32_t>(csize));
        put32(out, static_cast<std::uint32_t>(usize));
      }
    }

    // Mirrors the local header, adding version made by, zero comment length, disk and internal
    // attributes, external attributes and the offset.
    put32(cd, 0x02014b50);
    put16(cd, e.version_made_by);
    put16(cd, needed);
    put16(cd, flags);
    put16(cd, e.method);
    put32(cd, 0);
    put32(cd, crc);
    put32(cd, e.zip64 ? 0xffffffff : static_cast<std::uint32_t>(csize));
    put32(cd, e.zip64 ? 0xffffffff : static_cast<std::uint32_t>(usize));
    put16(cd, static_cast<std::uint32_t>(e.name.size()));
    put16(cd, static_cast<std::uint32_t>(central_extra.size()));
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, e.external_attributes);
    // Under Zip64 the real offset is only in the central extra field.
    put32(cd, e.zip64 ? 0xffffffff : static_cast<std::uint32_t>(offset));
    cd.insert(cd.end(), e.name.begin(), e.name.end());
    cd.insert(cd.end(), central_extra.begin(), central_extra.end());
  }
  const std::uint64_t cd_offset = out.size();
  out.insert(out.end(), cd.begin(), cd.end());
  const std::uint64_t n = spec.entries.size();
  // Record size 44 counts the bytes after the size field; then versions 45, disk numbers 0, both
  // entry counts, the directory size and offset, followed by the locator with disk 0, the record's
  // offset and 1 disk in total.
  if (spec.zip64_end) {
    const std::uint64_t rec = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, n);
    put64(out, n);
    put64(out, cd.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, rec);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // With zip64_end every count, size and offset here is all ones, so a reader has to use the Zip64
  // record; otherwise they are cut to 16 or 32 bits.
  put16(out, spec.zip64_end ? 0xffff : static_cast<std::uint32_t>(n));
  put16(out, spec.zip64_end ? 0xffff : static_cast<std::uint32_t>(n));
  put32(out, spec.zip64_end ? 0xffffffff : static_cast<std::uint32_t>(cd.size()));
  put32(out, spec.zip64_end ? 0xffffffff : static_cast<std::uint32_t>(cd_offset));
  // The length field keeps only 16 bits, so a comment over 65535 bytes is counted wrongly.
  put16(out, static_cast<std::uint32_t>(spec.comment.size()));
  out.insert(out.end(), spec.comment.begin(), spec.comment.end());
  return out;
}

// Makes missing parent directories and replaces any old file; a failed open leaves the stream
// failed, so the check after the write catches both cases.
inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Nothing is checked: a file that cannot be opened yields an empty result. The extra parentheses
// stop the declaration from parsing as a function.
inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Text that compresses well but is not trivial, so every tool really compresses it.
inline Bytes sample_text(std::size_t n, unsigned seed = 1) {
  static constexpr std::string_view WORDS[] = {"pulse ", "heart ", "rate ", "overlay ", "<div> ", "{color:#f00} ",
                                                 "\n", "0123 ", "stream ", "skin "};
  Bytes out;
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const auto w = WORDS[(x >> 16) % std::size(WORDS)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

// Xorshift with shifts 13, 7 and 17 gives one byte per step from the low byte of the state; the
// added 1 moves seed 0 to a state of 1, since a state of 0 would stay 0.
inline Bytes random_bytes(std::size_t n, unsigned seed = 7) {
  Bytes out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x);
  }
  return out;
}

// Runs a command line built from fixed parts and test-made paths; returns its exit status.
inline int run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()); }

}  // namespace halvo::overlay::zip::testing
