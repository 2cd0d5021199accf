// Our inflater against zlib's output, fed in every chunking, and hand-made Deflate64 streams.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "halvo/overlay/zip/error.hpp"
#include "halvo/overlay/zip/inflater.hpp"
#include "zip_fixture.hpp"

namespace halvo::overlay::zip {
namespace {

using testing::Bytes;

// Decodes `in` with `in_chunk` bytes of input and `out_chunk` bytes of room per call.
Bytes inflate_chunked(Inflater::Variant v, const Bytes& in, std::size_t in_chunk, std::size_t out_chunk) {
  // Each call gets the next slice of at most in_chunk bytes, with last set once the slice reaches
  // the end; for 10 bytes in chunks of 3 the slices are 3, 3, 3 and 1. Four calls in a row that
  // neither consume nor produce count as a stall and throw, and Error from the inflater passes
  // through.
  Inflater inf(v);
  Bytes out, buf(out_chunk);
  std::size_t pos = 0;
  for (int idle = 0; idle < 4;) {
    const std::size_t n = std::min(in_chunk, in.size() - pos);
    const bool last = pos + n == in.size();
    const DecodeStep s = inf.decode({in.data() + pos, n}, buf, last);
    pos += s.consumed;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(s.produced));
    if (s.finished) return out;
    // Any progress resets the count of idle calls.
    idle = s.consumed == 0 && s.produced == 0 ? idle + 1 : 0;
  }
  throw std::runtime_error("inflater made no progress");
}

// Like raw_deflate but with memory level 9 and a chosen strategy; a failure is only recorded by
// EXPECT_EQ, and the test goes on.
Bytes zlib_raw(const Bytes& data, int level, int strategy) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, -15, 9, strategy);
  Bytes out(deflateBound(&s, static_cast<uLong>(data.size())) + 64);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

struct Payload {
  const char* label;
  Bytes data;
};

TEST(Inflater, DecodesWhatZlibWritesInAnyChunking) {
  const Payload payloads[] = {
      {"empty", {}},
      {"one byte", {'x'}},
      {"text", testing::sample_text(300 * 1024)},
      {"random", testing::random_bytes(100 * 1024)},
      {"zeros", Bytes(600 * 1024, 0)},  // long matches at distance 1
  };
  struct Coding {
    int level, strategy;
  };
  // Level 0 writes only stored blocks, Z_FIXED only fixed-code blocks, Z_HUFFMAN_ONLY no matches
  // and Z_RLE only distance-1 matches.
  const Coding codings[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {9, Z_DEFAULT_STRATEGY},
                            {6, Z_FIXED},           {6, Z_HUFFMAN_ONLY},    {6, Z_RLE}};
  struct Chunking {
    std::size_t in, out;
  };
  const Chunking chunkings[] = {{1, 1}, {3, 7}, {4096, 1}, {1 << 20, 65536}};

  for (const auto& p : payloads)
    for (const auto& c : codings) {
      const Bytes z = zlib_raw(p.data, c.level, c.strategy);
      for (const auto& ch : chunkings) {
        // The product test drops chunkings {1,1} and {3,7} for payloads over 100 KiB; {4096,1}
        // still runs.
        if (ch.in * ch.out < 64 && p.data.size() > 100 * 1024) continue;  // byte-wise on the big ones is slow
        SCOPED_TRACE(std::string(p.label) + " level " + std::to_string(c.level) + " strategy " +
                     std::to_string(c.strategy) + " chunks " + std::to_string(ch.in) + "/" + std::to_string(ch.out));
        EXPECT_EQ(inflate_chunked(Inflater::Variant::deflate, z, ch.in, ch.out), p.data);
        // Without length 258 or far distances a Deflate stream means the same in Deflate64.
        if (c.strategy == Z_HUFFMAN_ONLY) {
          EXPECT_EQ(inflate_chunked(Inflater::Variant::deflate64, z, ch.in, ch.out), p.data);
        }
      }
    }
}

// Writes Deflate bit fields: plain values LSB first, Huffman codes MSB first.
class BitWriter {
 public:
  // bits sends v from its lowest bit; code sends c from its highest bit, as Huffman codes are
  // read.
  void bits(std::uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) put((v >> i) & 1);
  }
  void code(std::uint32_t c, unsigned n) {
    for (unsigned i = n; i-- > 0;) put((c >> i) & 1);
  }
  // A literal/length symbol of the fixed code.
  void fixed_symbol(unsigned s) {
    // Fixed-code ranges: 0–143 take 8 bits from 0x30, 144–255 take 9 bits from 0x190, 256–279 take
    // 7 bits from 0, and 280–287 take 8 bits from 0xC0; 'a' (97) becomes 0x91 in 8 bits.
    if (s < 144) code(0x30 + s, 8);
    else if (s < 256) code(0x190 + s - 144, 9);
    else if (s < 280) code(s - 256, 7);
    else code(0xC0 + s - 280, 8);
  }
  // Header bit and type 00, padding to a byte, then LEN and its complement NLEN; sizes above 65535
  // lose their high bits, so callers split the data.
  void stored_block(const Bytes& data, bool last) {
    bits(last ? 1 : 0, 1);
    bits(0, 2);
    align();
    bits(static_cast<std::uint32_t>(data.size()), 16);
    bits(static_cast<std::uint32_t>(~data.size()) & 0xffff, 16);
    for (unsigned char b : data) bits(b, 8);
  }
  void align() {
    while (n_ % 8) put(0);
  }
  Bytes done() {
    align();
    return out_;
  }

 private:
  // Starts a new zero byte whenever the bit count is a multiple of 8 and fills each byte from bit
  // 0.
  void put(unsigned bit) {
    if (n_ % 8 == 0) out_.push_back(0);
    out_.back() |= static_cast<unsigned char>(bit << (n_ % 8));
    ++n_;
  }
  Bytes out_;
  std::size_t n_ = 0;
};

// History in stored blocks, then one fixed block with one match, then the end of block.
struct Match {
  // The symbols and extra bits as written; length and distance are the values expected back.
  unsigned length_symbol, length_extra_bits, length_extra;
  unsigned distance_code, distance_extra_bits, distance_extra;
  std::uint32_t length, distance;  // what the symbols mean in Deflate64
};

// Stored blocks carry at most 65535 bytes each (70000 bytes go as 65535 and 4465) and none is
// final; then a final fixed block (bit 1, type 1) holds the match and end-of-block symbol 256.
Bytes stream_with_match(const Bytes& history, const Match& m) {
  BitWriter w;
  for (std::size_t at = 0; at < history.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, history.size() - at);
    w.stored_block(Bytes(history.begin() + static_cast<std::ptrdiff_t>(at),
                         history.begin() + static_cast<std::ptrdiff_t>(at + n)),
                   false);
  }
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed_symbol(m.length_symbol);
  w.bits(m.length_extra, m.length_extra_bits);
  // Fixed distance codes are 5 bits, sent highest bit first.
  w.code(m.distance_code, 5);
  w.bits(m.distance_extra, m.distance_extra_bits);
  w.fixed_symbol(256);
  return w.done();
}

Bytes expected_after(Bytes history, std::uint32_t length, std::uint32_t distance) {
  // Copies one byte at a time, so a distance shorter than the length repeats bytes: distance 1 and
  // length 303 repeat the last byte 303 times.
  for (std::uint32_t i = 0; i < length; ++i) history.push_back(history[history.size() - distance]);
  return history;
}

TEST(Inflater, Deflate64LongLengthsAndFarDistances) {
  const Bytes history = testing::random_bytes(70000, 3);
  // In Deflate64, 285 means 3 plus 16 extra bits, code 30 is 32769 plus 14 bits and code 31 is
  // 49153 plus 14 bits; so 65535 + 3 = 65538, 49153 + 16383 = 65536, and 284 gives 227 + 30 = 257.
  // The history of 70000 bytes reaches back to distance 65536.
  const Match cases[] = {
      {285, 16, 0, 30, 14, 0, 3, 32769},              // code 285 with 16 extra bits: 3 + 0
      {285, 16, 65535, 31, 14, 16383, 65538, 65536},  // the longest length at the farthest distance
      {285, 16, 300, 0, 0, 0, 303, 1},                // overlapping copy
      {284, 5, 30, 31, 14, 100, 257, 49253},          // the plain length table still holds below 285
  };
  for (const auto& m : cases) {
    SCOPED_TRACE("length " + std::to_string(m.length) + " distance " + std::to_string(m.distance));
    const Bytes z = stream_with_match(history, m);
    const Bytes want = expected_after(history, m.length, m.distance);
    EXPECT_EQ(inflate_chunked(Inflater::Variant::deflate64, z, 1 << 20, 65536), want);
    // Chunks of 5 and 3 bytes split bit fields and copies at almost every point.
    EXPECT_EQ(inflate_chunked(Inflater::Variant::deflate64, z, 5, 3), want);
  }
}

TEST(Inflater, PlainDeflateKeepsItsOwnMeaningOfCode285AndRefusesCodes30And31) {
  const Bytes history = testing::random_bytes(40000, 4);
  // 285 is length 258 without extra bits in Deflate: the 16 bits that follow are the distance.
  BitWriter w;
  w.stored_block(history, false);
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed_symbol(285);
  // Distance code 0 with no extra bits is distance 1.
  w.code(0, 5);  // distance 1
  w.fixed_symbol(256);
  EXPECT_EQ(inflate_chunked(Inflater::Variant::deflate, w.done(), 1 << 20, 65536), expected_after(history, 258, 1));

  for (unsigned code : {30u, 31u}) {
    // Symbol 257 is length 3 with no extra bits, so only the distance code is wrong.
    const Bytes z = stream_with_match(history, {257, 0, 0, code, 14, 0, 3, 32769});
    EXPECT_THROW(inflate_chunked(Inflater::Variant::deflate, z, 1 << 20, 65536), Error) << code;
  }
}

TEST(Inflater, RefusesDamagedStreams) {
  struct Case {
    const char* label;
    Bytes stream;
  };
  // Symbol 257 is length 3 and distance code 1 is distance 2, but only one byte exists.
  BitWriter too_far;  // literal 'a', then a match 2 bytes back
  too_far.bits(1, 1);
  too_far.bits(1, 2);
  too_far.fixed_symbol('a');
  too_far.fixed_symbol(257);
  too_far.code(1, 5);
  too_far.fixed_symbol(256);
  BitWriter bad_symbol;  // 286 exists only in the fixed code's table
  bad_symbol.bits(1, 1);
  bad_symbol.bits(1, 2);
  bad_symbol.fixed_symbol(286);
  // Block type 2 with counts of 0 (257 literal codes, 1 distance code, 4 code-length codes), then
  // four 3-bit lengths of 1; two codes of length 1 already use the whole space.
  BitWriter oversubscribed;  // four code-length codes of length 1
  oversubscribed.bits(1, 1);
  oversubscribed.bits(2, 2);
  oversubscribed.bits(0, 5);
  oversubscribed.bits(0, 5);
  oversubscribed.bits(0, 4);
  for (int i = 0; i < 4; ++i) oversubscribed.bits(1, 3);
  const Bytes text = testing::raw_deflate(testing::sample_text(5000));

  // 0x07 is final with type 3; the stored case gives LEN 5 with NLEN 0; the last case is a
  // non-final stored block of 5 bytes, after which the input ends.
  const Case cases[] = {
      {"block type 3", {0x07}},
      {"stored lengths that do not match", {0x01, 0x05, 0x00, 0x00, 0x00}},
      {"distance before the start", too_far.done()},
      {"length symbol 286", bad_symbol.done()},
      {"over-subscribed code", oversubscribed.done()},
      {"no input at all", {}},
      {"cut in half", Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2))},
      {"last block never ends", {0x00, 0x05, 0x00, 0xfa, 0xff, 'a', 'b', 'c', 'd', 'e'}},
  };
  for (const auto& c : cases)
    for (auto v : {Inflater::Variant::deflate, Inflater::Variant::deflate64}) {
      // Each damaged stream must fail in both variants, whether it arrives whole or one byte at a
      // time.
      EXPECT_THROW(inflate_chunked(v, c.stream, 1 << 20, 65536), Error) << c.label;
      EXPECT_THROW(inflate_chunked(v, c.stream, 1, 1), Error) << c.label;
    }
}

}  // namespace
}  // namespace halvo::overlay::zip
