#pragma once
// The embedded front end: files Brotli-compressed at build time and compiled into the program
// as a table keyed by absolute path ("/index.html", "/assets/..."), handed to the shell by its
// caller. Nothing of it is read from disk at run time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::platform::shell {

struct EmbeddedFile {
  std::string_view key;                     // "/index.html"
  std::span<const std::uint8_t> brotli;     // the stored Brotli stream
};

// Exact-key lookup over a table sorted by key (the generated table is sorted at build time;
// the constructor sorts a hand-made one).
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::vector<EmbeddedFile> files);
  const EmbeddedFile* find(std::string_view key) const;
  const std::vector<EmbeddedFile>& files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;
};

struct ServedAsset {
  std::string key;           // the table entry that was served
  std::string content_type;  // from the served key's extension
  std::string body;          // decompressed
};

// Serves one request path: the path without one trailing "/", percent-decoded as UTF-8
// (invalid sequences replaced), "" meaning "index.html", made into a key; then the key, the
// key + ".html", the key + "/index.html" and "/index.html" are tried in this order, each
// fallback writing a debug line naming the path that was not found. The stored value is
// decompressed on every request. nullopt only when not even "/index.html" is in the table or
// an entry does not decompress.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The key a request path stands for (first lookup step).
std::string asset_key_for_path(std::string_view request_path);

// Content type for a key, by its extension ("text/html; charset=utf-8", "text/javascript", ...).
std::string content_type_for_key(std::string_view key);

// Brotli (RFC 7932) decoding; nullopt when `data` is not a complete stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data);

}  // namespace halvo::platform::shell
