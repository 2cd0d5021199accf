/*
 * Decodes Deflate and Deflate64 streams incrementally. decode runs a state machine over mode_ and
 * carries the bit buffer, current Huffman tables, pending length and distance, and a 64 KiB
 * history window between calls. It can therefore stop whenever input runs out or output fills, and
 * resume on the next call. build turns code lengths into canonical tables with a fast lookup, look
 * decodes one symbol without changing state, fill tops up the bit buffer, and emit writes each
 * byte to both the output and the window. Deflate64 adds two distance codes and a 16-bit extra
 * field on the last length code.
 */
#include "halvo/overlay/zip/inflater.hpp"

#include "halvo/overlay/zip/error.hpp"

namespace halvo::overlay::zip {

namespace {

constexpr std::size_t WINDOW = std::size_t{1} << 16;  // Deflate64 reaches 65536 bytes back
constexpr std::size_t WINDOW_MASK = WINDOW - 1;

// Bases and extra-bit counts for length symbols 257 to 285 and distance symbols 0 to 31; distance
// symbols 30 and 31 are valid only in Deflate64.
constexpr std::uint16_t LEN_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint32_t DIST_BASE[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t DIST_EXTRA[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Order in which a dynamic block header sends the code-length code lengths.
constexpr std::uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class CodeKind { code_lengths, literals, distances };

// Codes are packed from their most significant bit while the stream is read from the least, so
// table indices are reversed: code 110 of length 3 becomes 011.
std::uint32_t reverse_bits(std::uint32_t code, unsigned len) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Same acceptance rules as zlib: over-subscribed sets are refused; an incomplete set only when
// it is a literal or distance code holding a single one-bit code. An empty set is accepted and
// fails when a symbol is decoded from it.
void build(Inflater::Huffman& h, const std::uint8_t* lengths, unsigned n, CodeKind kind) {
  h.count.fill(0);
  h.fast.fill(0);
  for (unsigned i = 0; i < n; ++i) ++h.count[lengths[i]];
  unsigned max = 15;
  while (max >= 1 && h.count[max] == 0) --max;
  if (max == 0) return;

  // left tracks unused code space. Lengths {1, 1} leave 0, a complete code; a single length-1 code
  // leaves space, which is accepted only for literal and distance codes.
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) throw Error("damaged Deflate data: over-subscribed Huffman code");
  }
  if (left > 0 && (kind == CodeKind::code_lengths || max != 1))
    throw Error("damaged Deflate data: incomplete Huffman code");

  std::array<std::uint16_t, 16> offs{};
  // offs gives the first slot of each length in symbol, so symbols end up sorted by length and
  // then by value.
  for (unsigned len = 1; len < 15; ++len) offs[len + 1] = static_cast<std::uint16_t>(offs[len] + h.count[len]);
  for (unsigned sym = 0; sym < n; ++sym)
    if (lengths[sym] != 0) h.symbol[offs[lengths[sym]]++] = static_cast<std::uint16_t>(sym);

  // Entries pack the length in the top 4 bits and the symbol in the low 12. Each entry is copied
  // to every slot whose low len bits match the reversed code. A zero slot means the code is
  // longer, so look falls back to the bit-by-bit search.
  std::uint32_t code = 0;
  unsigned idx = 0;
  for (unsigned len = 1; len <= Inflater::Huffman::FAST_BITS; ++len) {
    for (unsigned k = 0; k < h.count[len]; ++k, ++code, ++idx) {
      const std::uint32_t rev = reverse_bits(code, len);
      const auto entry = static_cast<std::uint16_t>((len << 12) | h.symbol[idx]);
      for (std::uint32_t slot = rev; slot < (1u << Inflater::Huffman::FAST_BITS); slot += 1u << len)
        h.fast[slot] = entry;
    }
    code <<= 1;
  }
}

[[noreturn]] void truncated() { throw Error("damaged Deflate data: the stream ends early"); }

}  // namespace

Inflater::Inflater(Variant variant) : variant_(variant), window_(WINDOW) {}

void Inflater::fill(std::span<const unsigned char> in, std::size_t& pos) {
  // Stops at 56 bits so that the next byte always fits in the 64-bit buffer.
  while (bitcnt_ <= 56 && pos < in.size()) {
    bitbuf_ |= std::uint64_t{in[pos++]} << bitcnt_;
    bitcnt_ += 8;
  }
}

// Returns {symbol, length}, or {0, 0} when too few bits are buffered, which callers treat as
// starved.
std::pair<unsigned, unsigned> Inflater::look(const Huffman& h) const {
  // Bits above bitcnt_ are zero, so a short code found here depends only on real bits.
  if (const std::uint16_t e = h.fast[peek(Huffman::FAST_BITS)]; e != 0) {
    const unsigned len = e >> 12;
    if (len > bitcnt_) return {0, 0};
    return {e & 0xfffu, len};
  }
  // Canonical decoding bit by bit: the codes of each length occupy [first, first + count), and
  // index counts the symbols of all shorter lengths.
  int code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    if (len > bitcnt_) return {0, 0};
    code |= static_cast<int>((bitbuf_ >> (len - 1)) & 1);
    const int count = h.count[len];
    if (code - count < first) return {h.symbol[static_cast<std::size_t>(index + (code - first))], len};
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  throw Error("damaged Deflate data: invalid Huffman code");
}

// The window is a ring indexed by wpos_ modulo 65536, and total_out_ bounds the distances allowed.
void Inflater::emit(unsigned char b, std::span<unsigned char> out, std::size_t& produced) {
  window_[wpos_ & WINDOW_MASK] = b;
  ++wpos_;
  ++total_out_;
  out[produced++] = b;
}

DecodeStep Inflater::decode(std::span<const unsigned char> in, std::span<unsigned char> out, bool in_final) {
  std::size_t pos = 0, produced = 0;
  // After fill() a shortfall means the input is used up: wait for more, unless none will come.
  auto starved = [&]() -> DecodeStep {
    if (in_final) truncated();
    return {pos, produced, false};
  };
  auto have = [&](unsigned bits) {
    fill(in, pos);
    if (bitcnt_ >= bits) return true;
    starved();  // throws when no more input will come
    return false;
  };
  const bool d64 = variant_ == Variant::deflate64;

  // Each mode drops bits only once all the bits it needs are present. A return for more input
  // therefore leaves the state ready to retry with the same bits.
  for (;;) {
    switch (mode_) {
      case Mode::block_header: {
        if (!have(3)) return {pos, produced, false};
        // Bit 0 marks the last block, and bits 1 and 2 give the block type.
        last_block_ = peek(1) != 0;
        const unsigned type = (peek(3) >> 1) & 3;
        drop(3);
        if (type == 0) {
          mode_ = Mode::stored_header;
        } else if (type == 1) {
          // Fixed code lengths. All 32 distance codes get 5 bits so that Deflate64 can use codes
          // 30 and 31.
          for (unsigned i = 0; i < 288; ++i) lens_[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
          for (unsigned i = 0; i < 32; ++i) lens_[288 + i] = 5;
          build(litlen_, lens_.data(), 288, CodeKind::literals);
          build(dist_, lens_.data() + 288, 32, CodeKind::distances);
          mode_ = Mode::literal_length;
        } else if (type == 2) {
          mode_ = Mode::table_sizes;
        } else {
          throw Error("damaged Deflate data: invalid block type");
        }
        break;
      }
      case Mode::stored_header: {
        // A stored block starts on a byte boundary, followed by LEN and its ones' complement NLEN;
        // LEN 5 needs NLEN 0xfffa.
        drop(bitcnt_ % 8);
        if (!have(32)) return {pos, produced, false};
        const std::uint32_t len = peek(16);
        const std::uint32_t nlen = static_cast<std::uint32_t>((bitbuf_ >> 16) & 0xffff);
        if (len != (~nlen & 0xffffu)) throw Error("damaged Deflate data: invalid stored block lengths");
        drop(32);
        stored_left_ = len;
        mode_ = Mode::stored_copy;
        break;
      }
      case Mode::stored_copy: {
        while (stored_left_ > 0) {
          if (produced == out.size()) return {pos, produced, false};
          unsigned char b;
          // Bytes already pulled into the bit buffer come first; after alignment it holds whole
          // bytes only.
          if (bitcnt_ >= 8) {
            b = static_cast<unsigned char>(bitbuf_ & 0xff);
            drop(8);
          } else if (pos < in.size()) {
            b = in[pos++];
          } else {
            return starved();
          }
          emit(b, out, produced);
          --stored_left_;
        }
        mode_ = last_block_ ? Mode::done : Mode::block_header;
        break;
      }
      case Mode::table_sizes: {
        if (!have(14)) return {pos, produced, false};
        // A 5-bit value of 29 gives 286 literal/length codes. Deflate allows 30 distance codes and
        // Deflate64 allows 32.
        nlen_ = peek(5) + 257;
        ndist_ = ((peek(10) >> 5) & 31) + 1;
        ncode_ = ((peek(14) >> 10) & 15) + 4;
        drop(14);
        if (nlen_ > 286 || (!d64 && ndist_ > 30))
          throw Error("damaged Deflate data: too many length or distance symbols");
        lens_.fill(0);
        index_ = 0;
        mode_ = Mode::code_length_code;
        break;
      }
      case Mode::code_length_code: {
        while (index_ < ncode_) {
          if (!have(3)) return {pos, produced, false};
          lens_[CODE_LENGTH_ORDER[index_++]] = static_cast<std::uint8_t>(peek(3));
          drop(3);
        }
        build(codelen_, lens_.data(), 19, CodeKind::code_lengths);
        lens_.fill(0);
        index_ = 0;
        mode_ = Mode::code_lengths;
        break;
      }
      case Mode::code_lengths: {
        // Literal and distance lengths form one sequence, so a repeat may run across the boundary
        // between them.
        const unsigned total = nlen_ + ndist_;
        while (index_ < total) {
          fill(in, pos);
          const auto [sym, len] = look(codelen_);
          if (len == 0) return starved();
          if (sym < 16) {
            drop(len);
            lens_[index_++] = static_cast<std::uint8_t>(sym);
            continue;
          }
          // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18
          // writes 11 to 138 zeros; 18 with extra bits 127 gives 138.
          const unsigned extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
          if (bitcnt_ < len + extra) return starved();
          if (sym == 16 && index_ == 0) throw Error("damaged Deflate data: length repeat with no first length");
          drop(len);
          const std::uint8_t value = sym == 16 ? lens_[index_ - 1] : 0;
          const unsigned repeat = (sym == 16 ? 3 : sym == 17 ? 3 : 11) + peek(extra);
          drop(extra);
          if (index_ + repeat > total) throw Error("damaged Deflate data: code length repeat too long");
          for (unsigned i = 0; i < repeat; ++i) lens_[index_++] = value;
        }
        // Without an end-of-block code the block could never end.
        if (lens_[256] == 0) throw Error("damaged Deflate data: no end-of-block code");
        build(litlen_, lens_.data(), nlen_, CodeKind::literals);
        build(dist_, lens_.data() + nlen_, ndist_, CodeKind::distances);
        mode_ = Mode::literal_length;
        break;
      }
      case Mode::literal_length: {
        for (;;) {
          if (produced == out.size()) return {pos, produced, false};
          fill(in, pos);
          const auto [sym, len] = look(litlen_);
          if (len == 0) return starved();
          if (sym < 256) {
            drop(len);
            emit(static_cast<unsigned char>(sym), out, produced);
            continue;
          }
          if (sym == 256) {
            drop(len);
            mode_ = last_block_ ? Mode::done : Mode::block_header;
            break;
          }
          const unsigned li = sym - 257;
          if (li >= 29) throw Error("damaged Deflate data: invalid literal/length code");
          // In Deflate64 the last length symbol takes 16 extra bits over a base of 3, giving 3 to
          // 65538; in Deflate it means 258 with no extra bits.
          const bool long_len = d64 && li == 28;
          const unsigned extra = long_len ? 16 : LEN_EXTRA[li];
          if (bitcnt_ < len + extra) return starved();
          drop(len);
          length_ = (long_len ? 3u : LEN_BASE[li]) + peek(extra);
          drop(extra);
          mode_ = Mode::distance;
          break;
        }
        break;
      }
      case Mode::distance: {
        fill(in, pos);
        const auto [sym, len] = look(dist_);
        if (len == 0) return starved();
        if (sym >= (d64 ? 32u : 30u)) throw Error("damaged Deflate data: invalid distance code");
        const unsigned extra = DIST_EXTRA[sym];
        if (bitcnt_ < len + extra) return starved();
        drop(len);
        distance_ = DIST_BASE[sym] + peek(extra);
        drop(extra);
        // A distance may not reach before the start of the output: after 10 bytes out, distances
        // up to 10 are allowed.
        if (distance_ > total_out_) throw Error("damaged Deflate data: distance too far back");
        mode_ = Mode::copy;
        break;
      }
      case Mode::copy: {
        while (length_ > 0) {
          if (produced == out.size()) return {pos, produced, false};
          // Copying byte by byte makes an overlapping reference repeat itself: distance 1 with
          // length 5 writes the last byte five times.
          emit(window_[(wpos_ - distance_) & WINDOW_MASK], out, produced);
          --length_;
        }
        mode_ = Mode::literal_length;
        break;
      }
      // Once done, every call returns finished with nothing consumed.
      case Mode::done:
        return {pos, produced, true};
    }
  }
}

}  // namespace halvo::overlay::zip
