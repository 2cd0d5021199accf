/*
 * Serves embedded web assets. AssetTable sorts its files by key so that find can binary-search
 * them. serve_asset turns a request path into a key (percent-decoded, empty components dropped,
 * "/index.html" for the root) and tries the key, then the key with ".html", then the key as a
 * folder's index.html, and last "/index.html". The file found is Brotli-decompressed, and its
 * content type comes from the extension of the key actually served, not of the request.
 */
#include "halvo/platform/shell/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "halvo/rt/log.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::platform::shell {
namespace {

constexpr std::string_view ASSETS_LOG_TARGET = "halvo_shell::assets";

// Returns -1 for any non-hex character, which makes percent_decode keep the '%' sequence as
// literal text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" decodes to 'A' and "a%2Fb" to "a/b", so an encoded slash becomes a separator once
// asset_key_for_path splits. A '%' without two hex digits after it ("%4", "%zz") is copied
// unchanged. The decoded bytes pass through rt::to_valid_utf8 so that a sequence like "%FF" cannot
// yield invalid UTF-8 in a key.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return rt::to_valid_utf8(out);
}

}  // namespace

// find relies on this order. If two files share a key, lower_bound finds whichever sorted first.
AssetTable::AssetTable(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(), [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.key < b.key; });
}

// lower_bound gives the first key not below `key`. The equality test turns a near miss into null,
// such as "/a.css" when "/a" is asked.
const EmbeddedFile* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  return it != files_.end() && it->key == key ? &*it : nullptr;
}

// "/docs//intro/" loses its trailing slash, then its empty component, and becomes "/docs/intro".
// "/" and "" both end up empty and map to "/index.html". The loop runs while start <= size so the
// last component is kept; the pass where start equals the size adds nothing.
std::string asset_key_for_path(std::string_view request_path) {
  std::string_view path = request_path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string decoded = percent_decode(path);
  // A key is "/" before each component: empty components ("a//b", a slash left at the end)
  // have no place in it.
  std::string key;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = std::min(decoded.find('/', start), decoded.size());
    if (end > start) key.append("/").append(decoded, start, end - start);
    start = end + 1;
  }
  return key.empty() ? "/index.html" : key;
}

// Only a dot after the last slash starts an extension, and it is lowercased first. So "/app.JS" is
// JavaScript, while "/v1.2/readme" has no extension and gets application/octet-stream.
std::string content_type_for_key(std::string_view key) {
  static const std::array<std::pair<std::string_view, std::string_view>, 22> types{{
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".mp4", "video/mp4"}, {".webm", "video/webm"},
      {".wasm", "application/wasm"}, {".txt", "text/plain; charset=utf-8"},
  }};
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string ext = rt::ascii_lower(key.substr(dot));
    for (const auto& [e, type] : types)
      if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// Decodes in 64 KiB chunks, appending each and repeating while the decoder asks for more output
// room. Truncated or empty input ends with "needs more input" and gives nullopt, as do corrupt
// data and bytes left after the stream ends.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::array<std::uint8_t, 64 * 1024> chunk{};
  BrotliDecoderResult r;
  do {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// Falls back in order: key, key + ".html", key + "/index.html", then "/index.html". "/docs" can
// thus be served from "/docs.html" as text/html. A debug line records each step, and the result is
// nullopt only when even "/index.html" is missing or the file found does not decompress.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  const std::string key = asset_key_for_path(request_path);
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", "/index.html"};
  const EmbeddedFile* found = nullptr;
  std::string served;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if ((found = table.find(candidates[i]))) {
      served = candidates[i];
      break;
    }
    if (i + 1 < candidates.size())
      rt::log_debug(ASSETS_LOG_TARGET, "asset {} not found, falling back to {}", candidates[i], candidates[i + 1]);
  }
  if (!found) {
    rt::log_error(ASSETS_LOG_TARGET, "asset table holds no /index.html");
    return std::nullopt;
  }
  auto body = brotli_decompress(found->brotli);
  if (!body) {
    rt::log_error(ASSETS_LOG_TARGET, "asset {} does not decompress", served);
    return std::nullopt;
  }
  return ServedAsset{served, content_type_for_key(served), std::move(*body)};
}

}  // namespace halvo::platform::shell
