/*
 * Checks an https endpoint for a newer release, downloads it, verifies its minisign signature and
 * writes it over the running executable. SignedUpdater::check builds the address from the endpoint
 * template and fetches the JSON answer through https_get. It keeps the answer only when
 * parse_update_answer accepts it and compare_versions ranks it above the running version. download
 * fetches the update's url and passes the body to verify_minisign with the build's public key, so
 * only a body that passes becomes a VerifiedUpdate. install refuses files listed by a system
 * package or owned by another user, then writes the bytes through replace_atomically.
 */
#include "halvo/platform/shell/services/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "halvo/rt/files.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/time.hpp"
#include "halvo/platform/http/client.hpp"

namespace halvo::platform::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "halvo_shell::updater";

namespace http = platform::http;

// The update answer is small; downloads have their own limit.
constexpr std::size_t kAnswerLimit = std::size_t{1} << 20;

// https only, redirects included (at most 5); a stalled transfer ends after a minute.
http::Options fetch_options(const UpdaterConfig& c, std::size_t limit, std::chrono::seconds timeout) {
  http::Options o;
  o.ca_file = c.ca_file;
  // keep_body caps how many body bytes the client keeps: kAnswerLimit for the check, the
  // configured maximum for a download.
  o.keep_body = limit;
  o.timeout = timeout;
  o.connect_timeout = std::chrono::seconds(30);
  o.stall = std::chrono::seconds(60);
  o.max_redirects = 5;
  // Sent as the User-Agent; product_name "App" and current_version "1.2.3" give "App/1.2.3".
  o.user_agent = c.product_name + "/" + c.current_version;
  return o;
}

// The answer of any status, or the transport's error text.
Result<http::Response> https_get(const std::string& url, const http::Options& options) {
  // Any HTTP status counts as success here, and callers check it themselves; only a transport
  // failure becomes an Error, using its detail text or, when that is empty, its short reason.
  http::Outcome out = http::perform(http::Request{url, std::nullopt, {}}, options);
  if (!out) return Error{out.failure.detail.empty() ? out.failure.reason : out.failure.detail};
  return std::move(*out.response);
}

// True only for a non-empty run of ASCII digits, so "" is rejected rather than read as zero.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses a semantic-version number: digits only, and no leading zero unless the text is "0"
// itself. "01" and "" give nullopt, and so does a value too large for unsigned long long, which
// from_chars reports as an error.
std::optional<unsigned long long> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces, so "1..2" gives "1", "", "2" and "" gives one empty piece; the loop runs to
// i == size to emit the last piece. Callers rely on those empty pieces to reject malformed text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// The buffer is as large as the input, which is never smaller than the decoded size. Whitespace is
// skipped, and the input must be consumed to its end: trailing non-Base64 text stops end early and
// the decode fails.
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

// Strips one trailing \r per line so CRLF files read like LF files, and drops trailing empty lines
// so a final newline adds no line; empty lines in the middle stay and count.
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
  // Walking the bytes in reverse puts the last byte's two uppercase digits first.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    auto b = static_cast<unsigned char>(*it);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Decoded fields of a minisign public key, cut by parse_public_key from fixed offsets.
struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

// Accepts the two-line key file (comment line, then Base64 key line), that whole file
// Base64-encoded, or the Base64 key line alone. The decoded key must be 42 bytes: the algorithm
// "Ed", an 8-byte key id and the 32-byte Ed25519 key.
Result<PublicKey> parse_public_key(std::string_view text) {
  std::string file(text);
  if (file.find("untrusted comment:") == std::string::npos) {
    // The Base64 form of the whole file, or the key line alone.
    auto decoded = base64_decode(text);
    // A decode that yields no comment is dropped, so a bare key line goes to the checks below
    // unchanged.
    if (decoded && decoded->find("untrusted comment:") != std::string::npos) file = *decoded;
  }
  std::string_view key_line = file;
  auto ls = lines(file);
  // A single line is used as the key line itself; any other count, or two lines without the
  // comment, is refused.
  if (ls.size() == 2 && ls[0].starts_with("untrusted comment:")) key_line = ls[1];
  else if (ls.size() != 1) return Error{"the public key is not a minisign public key"};
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42) return Error{"the public key is not a minisign public key"};
  if (raw->substr(0, 2) != "Ed") return Error{"the public key is not an Ed25519 minisign key"};
  return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

// Detached Ed25519 check of sig over msg; callers pass a 64-byte sig and a 32-byte key, guaranteed
// by their earlier size checks.
bool ed25519_ok(std::string_view sig, std::string_view msg, const std::string& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

std::string errno_text(int e) { return std::strerror(e); }

// Writes `bytes` next to `target` and renames it over `target`, keeping `mode` and flushing
// the folder. On any failure the temporary file is gone and `target` is as it was.
Status replace_atomically(const fs::path& target, const std::string& bytes, mode_t mode) {
  rt::WriteOptions options;
  options.mode = mode;
  options.flush_folder = true;
  const rt::WriteError e = rt::write_file_atomic(target, bytes, options);
  if (!e) return {};
  const std::string why = e.code.message();
  // Each failing step gets its own message; the return after the switch covers a step value
  // outside the listed ones.
  switch (e.step) {
    case rt::WriteStep::create: return Error{"cannot write in " + target.parent_path().string() + ": " + why};
    case rt::WriteStep::write: return Error{"cannot write the new version: " + why};
    case rt::WriteStep::set_mode: return Error{"cannot set the new version's permissions: " + why};
    case rt::WriteStep::flush: return Error{"cannot flush the new version to disk: " + why};
    case rt::WriteStep::rename: return Error{"cannot replace " + target.string() + ": " + why};
  }
  return Error{"cannot replace " + target.string() + ": " + why};
}

}  // namespace

// Parses text such as "v1.4.0-rc.1+build.7": an optional leading v or V, exactly three numeric
// parts, optional pre-release ids after the first '-' and build ids after '+'. Build ids are
// validated and then dropped, so they never affect ordering.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // The build part is cut off first, so a '-' inside it is not taken for the pre-release
  // separator.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    for (std::string_view id : split(build, '.'))
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
        return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  std::string_view pre;
  // Only the first '-' splits; later dashes stay inside the ids, so "1.0.0-a-b" has the single id
  // "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty()) {
    for (std::string_view id : split(pre, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-'; }))
        return std::nullopt;
      // Numeric ids may not have leading zeros: "rc.01" fails, while "rc.0" and the alphanumeric
      // "0a" pass.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Returns -1, 0 or 1 by semantic-version precedence: major, minor and patch first, then the
// pre-release ids pair by pair.
int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Both numeric: leading zeros are excluded at parse time, so the longer digit string is the
      // larger number and equal lengths compare as text. "9" < "10" by length, with no conversion.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers come first
    } else if (x != y) {
      // Both alphanumeric: bytewise comparison, so "Beta" sorts before "alpha".
      return x < y ? -1 : 1;
    }
  }
  // When every shared id is equal, the longer list ranks higher: "alpha" < "alpha.1".
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// Chosen at compile time from the compiler's target macros; a target not listed, 32-bit RISC-V
// included, reports "unknown".
std::string_view current_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "armv7";
#elif defined(__i386__)
  return "i686";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Checks data against a four-line minisign signature: untrusted comment, Base64 signature, trusted
// comment, Base64 global signature. A negative sodium_init result means libsodium cannot be used.
Status verify_minisign(std::string_view public_key, std::string_view signature, std::string_view data) {
  if (sodium_init() < 0) return Error{"the signature library cannot start"};
  auto pk = parse_public_key(public_key);
  if (!pk) return Error{pk.error()};
  std::string file(signature);
  // Text without the marker must be the whole signature file Base64-encoded, and it is decoded
  // once.
  if (file.find("trusted comment:") == std::string::npos) {
    auto decoded = base64_decode(signature);
    if (!decoded) return Error{"the signature is not a minisign signature"};
    file = *decoded;
  }
  auto ls = lines(file);
  if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
    return Error{"the signature is not a minisign signature"};
  auto sig = base64_decode(ls[1]);
  // The decoded line is 74 bytes: the 2-byte algorithm, the 8-byte key id and the 64-byte Ed25519
  // signature.
  if (!sig || sig->size() != 74) return Error{"the signature is truncated or malformed"};
  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return Error{"the signature uses an unsupported algorithm"};
  if (sig->substr(2, 8) != pk.value().key_id)
    return Error{"the file was signed with another key (key " + hex_key_id(sig->substr(2, 8)) + ", expected " +
                 hex_key_id(pk.value().key_id) + ")"};
  std::string_view file_sig = std::string_view(*sig).substr(10, 64);
  bool ok;
  // "ED" signs a BLAKE2b hash of the file, made with crypto_generichash at its 64-byte maximum
  // length; "Ed" signs the raw bytes.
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
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, so an altered comment fails even when the file signature matches.
  std::string signed_comment = std::string(file_sig) + std::string(ls[2].substr(std::strlen("trusted comment: ")));
  if (!ed25519_ok(*global, signed_comment, pk.value().key)) return Error{"the trusted comment's signature does not match"};
  return {};
}

// Reads the JSON answer into an UpdateInfo: "version", "url" and "signature" must be strings,
// while "notes" and "pub_date" may be missing or null. A parse error or wrong type is returned as
// an Error.
Result<UpdateInfo> parse_update_answer(std::string_view body) {
  rt::json::Value v;
  try {
    v = rt::json::parse_strict(body);
  } catch (const std::exception& e) {
    return Error{std::string("the update answer is not valid JSON: ") + e.what()};
  }
  if (!v.is_object()) return Error{"the update answer is not a JSON object"};
  // Returns the key's string, an empty optional for a missing or null optional key, or an Error
  // for a missing required key or a non-string value.
  auto text = [&](const char* key, bool required) -> Result<std::optional<std::string>> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) {
      if (required) return Error{std::string("the update answer has no \"") + key + "\""};
      return std::optional<std::string>{};
    }
    if (!it->is_string()) return Error{std::string("\"") + key + "\" of the update answer is not a string"};
    return std::optional<std::string>(it->get<std::string>());
  };
  UpdateInfo info;
  auto version = text("version", true);
  if (!version) return Error{version.error()};
  info.version = *version.value();
  // The version must parse here; check relies on this when it dereferences parse_version of the
  // same text.
  if (!parse_version(info.version)) return Error{"the update answer holds an invalid version: '" + info.version + "'"};
  auto notes = text("notes", false);
  if (!notes) return Error{notes.error()};
  info.notes = notes.value();
  auto date = text("pub_date", false);
  if (!date) return Error{date.error()};
  if (date.value() && !rt::parse_rfc3339(*date.value()))
    return Error{"\"pub_date\" of the update answer is not an RFC 3339 date-time: '" + *date.value() + "'"};
  info.pub_date = date.value();
  auto url = text("url", true);
  if (!url) return Error{url.error()};
  info.url = *url.value();
  // Only https download addresses are kept; download repeats the test on whatever UpdateInfo it is
  // given.
  if (!info.url.starts_with("https://")) return Error{"the update's download address is not https: '" + info.url + "'"};
  auto sig = text("signature", true);
  if (!sig) return Error{sig.error()};
  info.signature = *sig.value();
  return info;
}

// Scans package_lists for *.list files holding one path per line and returns the package name of
// the first file that lists the path or its merged-/usr twin. An unreadable folder or file counts
// as no match.
std::optional<std::string> owning_package(const fs::path& path, const fs::path& package_lists) {
  // Debian's merged /usr: a package may list /bin/x while the file is /usr/bin/x, or the reverse.
  std::vector<std::string> names{path.string()};
  std::string p = path.string();
  for (std::string_view top : {"/bin/", "/sbin/", "/lib/"}) {
    // "/bin/x" adds "/usr/bin/x", and "/usr/bin/x" adds "/bin/x" (substr(4) drops "/usr").
    if (p.starts_with(top)) names.push_back("/usr" + p);
    if (p.starts_with("/usr" + std::string(top))) names.push_back(p.substr(4));
  }
  std::error_code ec;
  for (fs::directory_iterator it(package_lists, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".list") continue;
    const std::string list = rt::read_file(it->path()).value_or(std::string());
    for (std::size_t at = 0; at < list.size();) {
      // find gives npos for a last line without a newline, so min clamps stop to the end of the
      // file.
      const std::size_t stop = std::min(list.find('\n', at), list.size());
      const std::string_view line(list.data() + at, stop - at);
      at = stop + 1;
      if (std::find(names.begin(), names.end(), line) != names.end()) {
        std::string pkg = it->path().stem().string();
        return pkg.substr(0, pkg.find(':'));  // "halvo:amd64" -> "halvo"
      }
    }
  }
  return std::nullopt;
}

SignedUpdater::SignedUpdater(UpdaterConfig config) : config_(std::move(config)) {}

std::string SignedUpdater::check_url() const {
  std::string url = config_.endpoint;
  auto fill = [&](std::string_view key, const std::string& value) {
    for (std::size_t at; (at = url.find(key)) != std::string::npos;) url.replace(at, key.size(), value);
  };
  fill("{{target}}", config_.target);
  fill("{{arch}}", config_.arch);
  fill("{{current_version}}", config_.current_version);
  return url;
}

// Returns an empty optional for a 204 answer or an offer that is not newer, the UpdateInfo when it
// is newer, and an Error for configuration, transport, status or answer problems. The key is
// parsed first, so a bad build key fails before any network traffic.
Result<std::optional<UpdateInfo>> SignedUpdater::check() {
  if (config_.endpoint.empty()) return Error{"Updates are not configured in this build"};
  if (!config_.endpoint.starts_with("https://")) return Error{"The update endpoint is not an https address"};
  if (auto pk = parse_public_key(config_.public_key); !pk) return Error{"The update key of this build is invalid: " + pk.error()};
  auto current = parse_version(config_.current_version);
  if (!current) return Error{"The running version is not a semantic version: '" + config_.current_version + "'"};
  std::string url = check_url();
  auto answer = https_get(url, fetch_options(config_, kAnswerLimit, std::chrono::seconds(60)));
  if (!answer) return Error{"Update check failed: " + answer.error()};
  long status = answer.value().status;
  if (status == 204) return std::optional<UpdateInfo>{};
  if (status != 200) return Error{"Update check failed: the server answered " + std::to_string(status)};
  auto info = parse_update_answer(answer.value().body);
  if (!info) return Error{"Update check failed: " + info.error()};
  // Equal counts as not newer: running 1.2.0, an offer of 1.2.0 returns empty, and so does
  // 1.2.0-rc.1, which ranks lower.
  if (compare_versions(*parse_version(info.value().version), *current) <= 0) {
    rt::log_debug(kLog, "offered version {} is not newer than {}", info.value().version, config_.current_version);
    return std::optional<UpdateInfo>{};
  }
  return std::optional<UpdateInfo>(std::move(info).value());
}

// Fetches the file and returns it, with the offered version, only after verify_minisign accepts it
// against the build's key and the update's signature.
Result<VerifiedUpdate> SignedUpdater::download(const UpdateInfo& update) {
  if (!update.url.starts_with("https://")) return Error{"Update download refused: the address is not https"};
  // No limit on the whole download: it ends on a stall instead.
  auto answer = https_get(update.url, fetch_options(config_, config_.max_download_bytes, std::chrono::seconds(0)));
  if (!answer) return Error{"Update download failed: " + answer.error()};
  if (answer.value().status != 200)
    return Error{"Update download failed: the server answered " + std::to_string(answer.value().status)};
  if (Status st = verify_minisign(config_.public_key, update.signature, answer.value().body); !st)
    return Error{"Update signature refused: " + st.error()};
  return VerifiedUpdate(update.version, std::move(answer.value().body));
}

// Refuses when the executable path is empty or relative, a system package lists it, it is not a
// regular file, or the effective user does not own it. Otherwise the verified bytes replace it
// with the same permission bits.
Status SignedUpdater::install(const VerifiedUpdate& update) {
  const fs::path& target = config_.executable;
  if (target.empty() || !target.is_absolute()) return Error{"Update install failed: the program's own path is unknown"};
  if (auto pkg = owning_package(target, config_.package_lists))
    return Error{config_.product_name + " was installed by the system package manager (package " + *pkg +
                 "); install updates through the package manager"};
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return Error{"Update install failed: " + target.string() + ": " + errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return Error{"Update install failed: " + target.string() + " is not a regular file"};
  if (st.st_uid != ::geteuid())
    return Error{"Update install refused: " + target.string() + " belongs to another user; update it as that user or through the package manager"};
  // st_mode & 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type
  // bits.
  if (Status s = replace_atomically(target, update.bytes_, st.st_mode & 07777); !s)
    return Error{"Update install failed: " + s.error()};
  rt::log_info(kLog, "installed version {} at {}", update.version(), target.string());
  return {};
}

}  // namespace halvo::platform::shell
