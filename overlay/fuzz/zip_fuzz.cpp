// Fuzzes the zip reader and both inflaters. The first byte picks the part and the chunk sizes:
//   0: the bytes as an archive, every entry read to its end;
//   1: the bytes as raw Deflate, our inflater fed in chunks must agree with zlib;
//   2: the bytes as raw Deflate64.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "halvo/overlay/zip/archive.hpp"
#include "halvo/overlay/zip/error.hpp"
#include "halvo/overlay/zip/inflater.hpp"
#include "halvo/overlay/zip/names.hpp"

using namespace halvo::overlay::zip;

namespace {

constexpr std::size_t MAX_OUTPUT = 1 << 20;    // per archive entry
constexpr std::size_t MAX_INFLATED = 1 << 17;  // per raw stream: past the 64 KiB window

void read_archive(const std::uint8_t* data, std::size_t size) {
  try {
    const Archive a = Archive::open(std::make_shared<MemorySource>(std::vector<unsigned char>(data, data + size)),
                                    Limits{.max_entries = 1000, .max_entry_size = MAX_OUTPUT});
    std::vector<unsigned char> buf(4096);
    for (std::size_t i = 0; i < a.size() && i < 64; ++i) {
      (void)safe_entry_path(a.entry(i).name);
      try {
        EntryReader r = a.open_entry(i);
        while (r.read(buf) > 0) {
        }
      } catch (const Error&) {
      }
    }
    (void)a.find("manifest.json");
  } catch (const Error&) {
  }
}

// Output goes to buffers kept for the whole run: fresh large allocations would cost more than
// the decoding.
struct Outcome {
  bool ok = false;
  bool too_big = false;
  std::span<const unsigned char> out;
};

std::span<unsigned char> buffer(int which) {
  static std::vector<unsigned char> bufs[2] = {std::vector<unsigned char>(MAX_INFLATED + 1),
                                               std::vector<unsigned char>(MAX_INFLATED + 1)};
  return bufs[which];
}

Outcome ours(Inflater::Variant v, const std::uint8_t* data, std::size_t size, std::size_t in_chunk, std::size_t out_chunk) {
  Outcome o;
  Inflater inf(v);
  const std::span<unsigned char> out = buffer(0);
  std::size_t pos = 0, produced = 0;
  try {
    for (int idle = 0;;) {
      const std::size_t n = std::min(in_chunk, size - pos);
      const std::size_t room = std::min(out_chunk, out.size() - produced);
      const DecodeStep s = inf.decode({data + pos, n}, out.subspan(produced, room), pos + n == size);
      pos += s.consumed;
      produced += s.produced;
      if (s.finished) {
        o.ok = true;
        break;
      }
      if (produced == out.size()) {
        o.too_big = true;
        break;
      }
      idle = s.consumed == 0 && s.produced == 0 ? idle + 1 : 0;
      if (idle > 2) std::abort();  // a stall with all input given must have thrown
    }
  } catch (const Error&) {
  }
  o.out = out.first(produced);
  return o;
}

Outcome zlib(const std::uint8_t* data, std::size_t size) {
  Outcome o;
  z_stream s{};
  inflateInit2(&s, -15);
  const std::span<unsigned char> out = buffer(1);
  s.next_in = const_cast<Bytef*>(data);
  s.avail_in = static_cast<uInt>(size);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  o.out = out.first(s.total_out);
  o.ok = rc == Z_STREAM_END;
  o.too_big = o.out.size() > MAX_INFLATED;
  inflateEnd(&s);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned sel = data[0];
  ++data;
  --size;
  const std::size_t in_chunk = 1 + ((sel >> 2) & 7) * 97;
  const std::size_t out_chunk = 1 + ((sel >> 5) & 7) * 1031;
  switch (sel % 3) {
    case 0:
      read_archive(data, size);
      break;
    case 1: {
      const Outcome a = ours(Inflater::Variant::deflate, data, size, in_chunk, out_chunk);
      const Outcome b = zlib(data, size);
      if (a.too_big || b.too_big) break;
      if (a.ok != b.ok || (a.ok && !std::equal(a.out.begin(), a.out.end(), b.out.begin(), b.out.end()))) std::abort();
      break;
    }
    default:
      (void)ours(Inflater::Variant::deflate64, data, size, in_chunk, out_chunk);
      break;
  }
  return 0;
}
