/*
 * Maps zip method numbers to names and to Decoder objects. Stored data is copied, Deflate goes to
 * zlib, Deflate64 to the Inflater, and BZip2, LZMA, XZ and Zstandard to bzip2, liblzma and zstd.
 * Each decode call takes the next input and the free output, and returns the bytes consumed, the
 * bytes produced and whether the stream ended. Library state is kept between calls, so one decoder
 * must see one entry's data in order. in_final says that no input follows, which some decoders use
 * to finish or to report an early end; library failures become Error.
 */
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "halvo/overlay/zip/decoder.hpp"
#include "halvo/overlay/zip/error.hpp"
#include "halvo/overlay/zip/inflater.hpp"

namespace halvo::overlay::zip {

// Names known method numbers for messages; any other number prints as 'method N'.
std::string method_name(std::uint16_t method) {
  switch (method) {
    case 0: return "Stored";
    case 1: return "Shrink";
    case 6: return "Implode";
    case 8: return "Deflate";
    case 9: return "Deflate64";
    case 12: return "BZip2";
    case 14: return "LZMA";
    case 93: return "Zstandard";
    case 95: return "XZ";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    case 99: return "AES";
    default: return "method " + std::to_string(method);
  }
}

// Only these methods get a decoder from make_decoder; AES and the other named methods are refused
// by open_entry.
bool is_supported_method(std::uint16_t method) {
  switch (static_cast<Method>(method)) {
    case Method::stored:
    case Method::deflate:
    case Method::deflate64:
    case Method::bzip2:
    case Method::lzma:
    case Method::zstd:
    case Method::xz:
      return true;
    default:
      return false;
  }
}

namespace {

// Caps of the inputs handed to the C libraries, whose counters are 32-bit.
constexpr std::size_t MAX_CHUNK = 1u << 30;
std::size_t cap(std::size_t n) { return std::min(n, MAX_CHUNK); }

class StoredDecoder final : public Decoder {
 public:
  // Copies min(in, out) bytes and is finished only when the input is final and fully copied: 10
  // input bytes into a 4-byte output give {4, 4, false}.
  DecodeStep decode(std::span<const unsigned char> in, std::span<unsigned char> out, bool in_final) override {
    const std::size_t n = std::min(in.size(), out.size());
    if (n > 0) std::memcpy(out.data(), in.data(), n);
    return {n, n, in_final && n == in.size()};
  }
};

class ZlibDecoder final : public Decoder {
 public:
  ZlibDecoder() {
    // Negative window bits select raw Deflate with no zlib header, as zip stores it, with a 32 KiB
    // window.
    if (inflateInit2(&s_, -15) != Z_OK) throw Error("cannot start the Deflate decoder");
  }
  ~ZlibDecoder() override { inflateEnd(&s_); }
  ZlibDecoder(const ZlibDecoder&) = delete;
  ZlibDecoder& operator=(const ZlibDecoder&) = delete;

  // in_final is not needed here because zlib detects the stream end itself.
  DecodeStep decode(std::span<const unsigned char> in, std::span<unsigned char> out, bool) override {
    s_.next_in = const_cast<Bytef*>(in.data());
    s_.avail_in = static_cast<uInt>(cap(in.size()));
    s_.next_out = out.data();
    s_.avail_out = static_cast<uInt>(cap(out.size()));
    const std::size_t in0 = s_.avail_in, out0 = s_.avail_out;
    const int rc = inflate(&s_, Z_NO_FLUSH);
    DecodeStep step{in0 - s_.avail_in, out0 - s_.avail_out, rc == Z_STREAM_END};
    // Z_BUF_ERROR means no progress was possible. It comes back as a step with zero counts, so the
    // reader decides whether the data ended early.
    if (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR) return step;
    if (rc == Z_MEM_ERROR) throw Error("out of memory in the Deflate decoder");
    throw Error(std::string("damaged Deflate data: ") + (s_.msg ? s_.msg : "unknown error"));
  }

 private:
  z_stream s_{};
};

class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder() {
    // Verbosity 0 and the normal, not small-memory, algorithm.
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) throw Error("cannot start the BZip2 decoder");
  }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&s_); }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  DecodeStep decode(std::span<const unsigned char> in, std::span<unsigned char> out, bool) override {
    // Once the stream end has been seen, the library is not called again.
    if (ended_) return {0, 0, true};
    s_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
    s_.avail_in = static_cast<unsigned>(cap(in.size()));
    s_.next_out = reinterpret_cast<char*>(out.data());
    s_.avail_out = static_cast<unsigned>(cap(out.size()));
    const std::size_t in0 = s_.avail_in, out0 = s_.avail_out;
    const int rc = BZ2_bzDecompress(&s_);
    DecodeStep step{in0 - s_.avail_in, out0 - s_.avail_out, rc == BZ_STREAM_END};
    if (rc == BZ_STREAM_END) ended_ = true;
    if (rc == BZ_OK || rc == BZ_STREAM_END) return step;
    if (rc == BZ_MEM_ERROR) throw Error("out of memory in the BZip2 decoder");
    throw Error("damaged BZip2 data (code " + std::to_string(rc) + ")");
  }

 private:
  bz_stream s_{};
  bool ended_ = false;
};

// Turns liblzma return codes into message text.
std::string lzma_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "needs more memory than allowed";
    case LZMA_FORMAT_ERROR: return "not in the expected format";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "damaged data";
    case LZMA_BUF_ERROR: return "the stream ends early";
    default: return "error " + std::to_string(static_cast<int>(rc));
  }
}

// Shared stepping of the two liblzma streams.
class LzmaStream {
 public:
  LzmaStream() = default;
  ~LzmaStream() { lzma_end(&s_); }
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  lzma_stream* get() { return &s_; }

  DecodeStep step(std::span<const unsigned char> in, std::span<unsigned char> out, bool in_final,
                  const char* what) {
    s_.next_in = in.data();
    s_.avail_in = in.size();
    s_.next_out = out.data();
    s_.avail_out = out.size();
    // LZMA_FINISH on the final input makes liblzma report a truncated stream instead of waiting
    // for more.
    const lzma_ret rc = lzma_code(&s_, in_final ? LZMA_FINISH : LZMA_RUN);
    DecodeStep step{in.size() - s_.avail_in, out.size() - s_.avail_out, rc == LZMA_STREAM_END};
    if (rc == LZMA_OK || rc == LZMA_STREAM_END) return step;
    // LZMA_BUF_ERROR only says "no progress now"; the reader turns that into "ends early".
    if (rc == LZMA_BUF_ERROR && !in_final) return step;
    throw Error(std::string(what) + ": " + lzma_text(rc));
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
};

// Zip method 14: a 4-byte header (version, properties size), the LZMA1 properties, then raw
// LZMA1. The end marker is optional (flag bit 1 says it is there); LZMA1EXT with the known size
// decodes both forms.
class LzmaDecoder final : public Decoder {
 public:
  // Decoder setup waits until the 9-byte header (4 header bytes plus 5 property bytes) has
  // arrived, since it may be split across calls.
  explicit LzmaDecoder(const DecoderParams& p) : params_(p) {}

  DecodeStep decode(std::span<const unsigned char> in, std::span<unsigned char> out, bool in_final) override {
    std::size_t used = 0;
    if (!started_) {
      while (header_len_ < header_.size() && used < in.size()) header_[header_len_++] = in[used++];
      if (header_len_ >= 4) {
        const unsigned props = header_[2] | (header_[3] << 8);
        if (props != 5) throw Error("damaged LZMA data: properties size " + std::to_string(props));
      }
      if (header_len_ < header_.size()) {
        if (in_final) throw Error("damaged LZMA data: the stream ends early");
        return {used, 0, false};
      }
      start();
    }
    DecodeStep step = stream_.step(in.subspan(used), out, in_final, "damaged LZMA data");
    step.consumed += used;
    return step;
  }

 private:
  void start() {
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, header_.data() + 4, 5) != LZMA_OK)
      throw Error("damaged LZMA data: bad properties");
    auto* opts = static_cast<lzma_options_lzma*>(filters[0].options);
    // History beyond the output is never read, so the dictionary need not exceed it.
    const std::uint64_t bound = std::max<std::uint64_t>(
        LZMA_DICT_SIZE_MIN, std::min(params_.uncompressed_size, params_.max_output));
    if (opts->dict_size > bound) opts->dict_size = static_cast<std::uint32_t>(bound);
    opts->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // The known size lets the decoder stop there when the stream has no end marker.
    lzma_set_ext_size(*opts, params_.uncompressed_size);
    const lzma_ret rc = lzma_raw_decoder(stream_.get(), filters);
    // The options from lzma_properties_decode are freed once lzma_raw_decoder has run, whether it
    // succeeded or not.
    std::free(opts);
    if (rc != LZMA_OK) throw Error("damaged LZMA data: " + lzma_text(rc));
    started_ = true;
  }

  DecoderParams params_;
  std::array<unsigned char, 9> header_{};
  std::size_t header_len_ = 0;
  bool started_ = false;
  LzmaStream stream_;
};

class XzDecoder final : public Decoder {
 public:
  XzDecoder() {
    // The stream decoder fails with LZMA_MEMLIMIT_ERROR when a stream needs more than 256 MiB.
    constexpr std::uint64_t MEM_LIMIT = std::uint64_t{256} << 20;
    const lzma_ret rc = lzma_stream_decoder(stream_.get(), MEM_LIMIT, 0);
    if (rc != LZMA_OK) throw Error("cannot start the XZ decoder: " + lzma_text(rc));
  }
  DecodeStep decode(std::span<const unsigned char> in, std::span<unsigned char> out, bool in_final) override {
    return stream_.step(in, out, in_final, "damaged XZ data");
  }

 private:
  LzmaStream stream_;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : d_(ZSTD_createDStream()) {
    if (!d_) throw Error("cannot start the Zstandard decoder");
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  DecodeStep decode(std::span<const unsigned char> in, std::span<unsigned char> out, bool in_final) override {
    // After the end has been reported, further calls return finished without touching the stream.
    if (ended_) return {0, 0, true};
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
    if (ZSTD_isError(rc)) throw Error(std::string("damaged Zstandard data: ") + ZSTD_getErrorName(rc));
    // A frame ends with rc == 0, but the entry may hold further frames (skippable ones too):
    // only the end of the entry's data ends the stream.
    ended_ = rc == 0 && in_final && ib.pos == in.size();
    return {ib.pos, ob.pos, ended_};
  }

 private:
  ZSTD_DStream* d_;
  bool ended_ = false;
};

}  // namespace

// params is used only by the LZMA decoder, and Deflate64 gets the Inflater in its Deflate64
// variant. Any method not listed here throws.
std::unique_ptr<Decoder> make_decoder(std::uint16_t method, const DecoderParams& params) {
  switch (static_cast<Method>(method)) {
    case Method::stored: return std::make_unique<StoredDecoder>();
    case Method::deflate: return std::make_unique<ZlibDecoder>();
    case Method::deflate64: return std::make_unique<Inflater>(Inflater::Variant::deflate64);
    case Method::bzip2: return std::make_unique<Bzip2Decoder>();
    case Method::lzma: return std::make_unique<LzmaDecoder>(params);
    case Method::zstd: return std::make_unique<ZstdDecoder>();
    case Method::xz: return std::make_unique<XzDecoder>();
    default: throw Error("unsupported compression method " + method_name(method));
  }
}

}  // namespace halvo::overlay::zip
