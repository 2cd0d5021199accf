#pragma once
// Streaming decoders for the compression methods an archive entry may use.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace halvo::overlay::zip {

enum class Method : std::uint16_t {
  stored = 0,
  deflate = 8,
  deflate64 = 9,
  bzip2 = 12,
  lzma = 14,
  zstd = 93,
  xz = 95,
  aes = 99,  // an AES-encrypted entry; the real method sits in its extra field
};

// The method's usual name ("Deflate64", "PPMd", ...), or "method N" for an unknown number.
std::string method_name(std::uint16_t method);
bool is_supported_method(std::uint16_t method);

struct DecodeStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool finished = false;  // the compressed stream has ended; nothing more will be produced
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from `in` into `out` (out is never empty). `in_final`: no input follows `in`.
  // Throws Error on damaged data. A call that neither consumes nor produces while not finished
  // means the decoder needs input that does not exist.
  virtual DecodeStep decode(std::span<const unsigned char> in, std::span<unsigned char> out,
                            bool in_final) = 0;
};

struct DecoderParams {
  std::uint16_t flags = 0;               // general-purpose flags of the entry
  std::uint64_t uncompressed_size = 0;   // from the central directory (LZMA streams need it)
  std::uint64_t max_output = UINT64_MAX; // caps the memory a decoder may set aside for history
};

// Throws Error for a method without a decoder.
std::unique_ptr<Decoder> make_decoder(std::uint16_t method, const DecoderParams& params);

}  // namespace halvo::overlay::zip
