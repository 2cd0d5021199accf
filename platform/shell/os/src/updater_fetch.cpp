// The update check and the download: the endpoint's answer, the offered version against the
// running one, and the downloaded bytes against their signature.
#include <chrono>

#include "halvo/platform/http/client.hpp"
#include "halvo/platform/shell/os/updater.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/time.hpp"
#include "updater_parts.hpp"

namespace halvo::platform::shell {

using updater_parts::UPDATER_LOG_TARGET;

namespace {

namespace http = platform::http;

// The update answer is small; downloads have their own limit.
constexpr std::size_t ANSWER_LIMIT = std::size_t{1} << 20;

// https only, redirects included (at most 5); a stalled transfer ends after a minute.
http::Options fetch_options(const UpdaterConfig& c, std::size_t limit, std::chrono::seconds timeout) {
  // The options are rebuilt for each request from the configuration. keep_body takes the caller's
  // size limit. The user agent joins product_name and current_version with a slash, e.g.
  // "name/1.4.0".
  http::Options o;
  o.ca_file = c.ca_file;
  o.keep_body = limit;
  o.timeout = timeout;
  o.connect_timeout = std::chrono::seconds(30);
  o.stall = std::chrono::seconds(60);
  o.max_redirects = 5;
  o.user_agent = c.product_name + "/" + c.current_version;
  return o;
}

// The answer of any status, or the transport's error text.
Result<http::Response> https_get(const std::string& url, const http::Options& options) {
  http::Outcome out = http::perform(http::Request{url, std::nullopt, {}}, options);
  // A transport failure reports its detail, and reports its reason only when the detail is empty.
  if (!out) return Error{out.failure.detail.empty() ? out.failure.reason : out.failure.detail};
  return std::move(*out.response);
}

}  // namespace

// The name is fixed at compile time from the compiler's predefined macros. A 32-bit RISC-V build,
// or any target not listed, gets "unknown".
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

Result<UpdateInfo> parse_update_answer(std::string_view body) {
  rt::json::Value v;
  try {
    // parse_strict throws on malformed input, and the exception's text is kept in the returned
    // error.
    v = rt::json::parse_strict(body);
  } catch (const std::exception& e) {
    return Error{std::string("the update answer is not valid JSON: ") + e.what()};
  }
  if (!v.is_object()) return Error{"the update answer is not a JSON object"};
  // A missing key and a JSON null count the same: an error when the key is required, an empty
  // optional when it is not. A value that is present but not a string is an error even for an
  // optional key.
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
  // The version is proven parsable here, so check() can dereference parse_version on it without
  // testing again.
  if (!parse_version(info.version)) return Error{"the update answer holds an invalid version: '" + info.version + "'"};
  auto notes = text("notes", false);
  if (!notes) return Error{notes.error()};
  info.notes = notes.value();
  auto date = text("pub_date", false);
  if (!date) return Error{date.error()};
  // An absent pub_date is accepted. A present one must parse as RFC 3339, and it is stored as the
  // original text, not as a parsed time.
  if (date.value() && !rt::parse_rfc3339(*date.value()))
    return Error{"\"pub_date\" of the update answer is not an RFC 3339 date-time: '" + *date.value() + "'"};
  info.pub_date = date.value();
  auto url = text("url", true);
  if (!url) return Error{url.error()};
  info.url = *url.value();
  if (!info.url.starts_with("https://")) return Error{"the update's download address is not https: '" + info.url + "'"};
  auto sig = text("signature", true);
  if (!sig) return Error{sig.error()};
  // The signature text is stored as given and is only checked later, by download.
  info.signature = *sig.value();
  return info;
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

Result<std::optional<UpdateInfo>> SignedUpdater::check() {
  // A missing endpoint, a non-https endpoint, a key that does not parse or a running version that
  // does not parse each end the check before any request is made.
  if (config_.endpoint.empty()) return Error{"Updates are not configured in this build"};
  if (!config_.endpoint.starts_with("https://")) return Error{"The update endpoint is not an https address"};
  // The parsed key is discarded: only its validity matters here, and verify_minisign parses it
  // again during download.
  if (auto pk = updater_parts::parse_public_key(config_.public_key); !pk) return Error{"The update key of this build is invalid: " + pk.error()};
  auto current = parse_version(config_.current_version);
  if (!current) return Error{"The running version is not a semantic version: '" + config_.current_version + "'"};
  std::string url = check_url();
  auto answer = https_get(url, fetch_options(config_, ANSWER_LIMIT, std::chrono::seconds(60)));
  if (!answer) return Error{"Update check failed: " + answer.error()};
  long status = answer.value().status;
  // 204 means no update is offered. It is reported as success with an empty optional, not as an
  // error.
  if (status == 204) return std::optional<UpdateInfo>{};
  if (status != 200) return Error{"Update check failed: the server answered " + std::to_string(status)};
  auto info = parse_update_answer(answer.value().body);
  if (!info) return Error{"Update check failed: " + info.error()};
  // The dereference holds because parse_update_answer already parsed this version. An equal or
  // older offer, e.g. 1.2.0 against a running 1.2.0, or 1.3.0-rc.1 against 1.3.0, is logged and
  // treated like no update.
  if (compare_versions(*parse_version(info.value().version), *current) <= 0) {
    rt::log_debug(UPDATER_LOG_TARGET, "offered version {} is not newer than {}", info.value().version, config_.current_version);
    return std::optional<UpdateInfo>{};
  }
  return std::optional<UpdateInfo>(std::move(info).value());
}

Result<VerifiedUpdate> SignedUpdater::download(const UpdateInfo& update) {
  // The address is checked again because download accepts any UpdateInfo, not only one returned by
  // check().
  if (!update.url.starts_with("https://")) return Error{"Update download refused: the address is not https"};
  // No limit on the whole download: it ends on a stall instead.
  auto answer = https_get(update.url, fetch_options(config_, config_.max_download_bytes, std::chrono::seconds(0)));
  if (!answer) return Error{"Update download failed: " + answer.error()};
  // Only 200 counts; any other status, 206 included, is a failure.
  if (answer.value().status != 200)
    return Error{"Update download failed: the server answered " + std::to_string(answer.value().status)};
  // The whole body is held in memory and checked against the signature. The VerifiedUpdate below
  // is built only after this check passes.
  if (Status st = verify_minisign(config_.public_key, update.signature, answer.value().body); !st)
    return Error{"Update signature refused: " + st.error()};
  // The version comes from the update info, not from the downloaded bytes or the signature's
  // comments.
  return VerifiedUpdate(update.version, std::move(answer.value().body));
}

}  // namespace halvo::platform::shell
