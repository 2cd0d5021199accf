#pragma once
// Our own streaming inflater: Deflate and Deflate64 (64 KiB window, length code 285 with 16
// extra bits, distance codes 30 and 31). No Debian library reads Deflate64; plain Deflate goes
// through zlib in production and this inflater is checked against it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "halvo/overlay/zip/decoder.hpp"

namespace halvo::overlay::zip {

class Inflater final : public Decoder {
 public:
  enum class Variant { deflate, deflate64 };
  explicit Inflater(Variant variant);

  DecodeStep decode(std::span<const unsigned char> in, std::span<unsigned char> out,
                    bool in_final) override;

  // Canonical Huffman code with a direct table for short codes.
  struct Huffman {
    static constexpr unsigned FAST_BITS = 9;
    std::array<std::uint16_t, 16> count{};
    std::array<std::uint16_t, 320> symbol{};
    // (length << 12) | symbol for codes up to FAST_BITS long; 0 where a longer code starts.
    std::array<std::uint16_t, 1u << FAST_BITS> fast{};
  };

 private:
  enum class Mode {
    block_header,
    stored_header,
    stored_copy,
    table_sizes,
    code_length_code,
    code_lengths,
    literal_length,
    distance,
    copy,
    done,
  };

  void fill(std::span<const unsigned char> in, std::size_t& pos);
  std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << n) - 1)); }
  void drop(unsigned n) { bitbuf_ >>= n; bitcnt_ -= n; }
  // Decodes one symbol without consuming it: {symbol, code length}; length 0 means more bits
  // are needed than the buffer holds. Throws on a code that no symbol has.
  std::pair<unsigned, unsigned> look(const Huffman& h) const;
  void emit(unsigned char b, std::span<unsigned char> out, std::size_t& produced);

  Variant variant_;
  Mode mode_ = Mode::block_header;
  bool last_block_ = false;
  std::uint64_t bitbuf_ = 0;
  unsigned bitcnt_ = 0;

  std::uint32_t stored_left_ = 0;
  unsigned nlen_ = 0, ndist_ = 0, ncode_ = 0, index_ = 0;
  std::array<std::uint8_t, 320> lens_{};
  Huffman codelen_{}, litlen_{}, dist_{};
  std::uint32_t length_ = 0, distance_ = 0;

  std::vector<unsigned char> window_;
  std::size_t wpos_ = 0;
  std::uint64_t total_out_ = 0;
};

}  // namespace halvo::overlay::zip
