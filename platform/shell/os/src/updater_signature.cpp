// minisign signatures: the public key, the signature file and their check.
#include <sodium.h>

#include <cstring>

#include "halvo/platform/shell/os/updater.hpp"
#include "updater_parts.hpp"

namespace halvo::platform::shell {

using updater_parts::PublicKey;
using updater_parts::parse_public_key;
using updater_parts::split;

namespace {

// sodium_base642bin skips spaces, tabs, CR and LF. Decoding never lengthens the text, so a buffer
// of text.size() bytes is enough. The whole input must be consumed: a trailing non-Base64
// character leaves end short of the text's end, and the result is nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// CR is stripped from each line, so CRLF files read like LF ones, and trailing empty lines are
// dropped. For example, "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view l : split(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string hex_key_id(std::string_view id) {
  // minisign prints the little-endian key identifier as one hexadecimal number.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Bytes are read from last to first, e.g. bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    auto b = static_cast<unsigned char>(*it);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// This is a detached Ed25519 check. It needs a 64-byte signature and a 32-byte key, which the
// callers' size checks provide: a 74-byte signature less 10 bytes, and a 42-byte key less 10
// bytes.
bool ed25519_ok(std::string_view sig, std::string_view msg, const std::string& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

}  // namespace

Result<PublicKey> updater_parts::parse_public_key(std::string_view text) {
  std::string file(text);
  // A text containing the marker is used as is. Otherwise the text is tried as Base64 of a whole
  // key file, and the decoded form is used only if it contains the marker; if not, the text is
  // taken as the key line itself.
  if (file.find("untrusted comment:") == std::string::npos) {
    // The Base64 form of the whole file, or the key line alone.
    auto decoded = base64_decode(text);
    if (decoded && decoded->find("untrusted comment:") != std::string::npos) file = *decoded;
  }
  std::string_view key_line = file;
  auto ls = lines(file);
  // Accepted forms are two lines beginning with the untrusted comment, or one line alone. Trailing
  // blank lines don't count, because lines() drops them.
  if (ls.size() == 2 && ls[0].starts_with("untrusted comment:")) key_line = ls[1];
  else if (ls.size() != 1) return Error{"the public key is not a minisign public key"};
  auto raw = base64_decode(key_line);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key.
  if (!raw || raw->size() != 42) return Error{"the public key is not a minisign public key"};
  if (raw->substr(0, 2) != "Ed") return Error{"the public key is not an Ed25519 minisign key"};
  return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

Status verify_minisign(std::string_view public_key, std::string_view signature, std::string_view data) {
  // sodium_init must run before any other libsodium call. It returns 0 or 1 once ready and -1 on
  // failure.
  if (sodium_init() < 0) return Error{"the signature library cannot start"};
  auto pk = parse_public_key(public_key);
  if (!pk) return Error{pk.error()};
  std::string file(signature);
  // "untrusted comment:" contains "trusted comment:", so any plain signature file takes the direct
  // path. Only a text with neither marker is decoded as Base64.
  if (file.find("trusted comment:") == std::string::npos) {
    auto decoded = base64_decode(signature);
    if (!decoded) return Error{"the signature is not a minisign signature"};
    file = *decoded;
  }
  auto ls = lines(file);
  // A minisign signature file has four lines: the untrusted comment, the signature, the trusted
  // comment and the global signature.
  if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
    return Error{"the signature is not a minisign signature"};
  auto sig = base64_decode(ls[1]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return Error{"the signature is truncated or malformed"};
  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return Error{"the signature uses an unsupported algorithm"};
  if (sig->substr(2, 8) != pk.value().key_id)
    return Error{"the file was signed with another key (key " + hex_key_id(sig->substr(2, 8)) + ", expected " +
                 hex_key_id(pk.value().key_id) + ")"};
  std::string_view file_sig = std::string_view(*sig).substr(10, 64);
  bool ok;
  // "ED" signs the BLAKE2b hash of the data at crypto_generichash's 64-byte maximum output, while
  // "Ed" signs the data itself.
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    ok = ed25519_ok(file_sig, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), pk.value().key);
  } else {
    ok = ed25519_ok(file_sig, data, pk.value().key);
  }
  if (!ok) return Error{"the signature does not match the file"};
  auto global = base64_decode(ls[3]);
  if (!global || global->size() != 64) return Error{"the trusted comment's signature is truncated or malformed"};
  // The global signature covers the 64-byte file signature followed by the trusted comment without
  // its prefix, which binds the comment to this exact signature.
  std::string signed_comment = std::string(file_sig) + std::string(ls[2].substr(std::strlen("trusted comment: ")));
  if (!ed25519_ok(*global, signed_comment, pk.value().key)) return Error{"the trusted comment's signature does not match"};
  return {};
}

}  // namespace halvo::platform::shell
