/*
 * Performs one blocking HTTPS GET through a libcurl easy handle and returns the status and body.
 * on_data collects the body into a Sink that enforces options.max_bytes. The caller gets an error
 * for a transport failure or an oversized body, and an answer for any HTTP status.
 */
#include "services/https_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace halvo::platform::shell::detail {
namespace {

// too_big records that on_data stopped the transfer because of size, not because of a network
// fault.
struct Sink {
  std::string body;
  std::size_t max = 0;
  bool too_big = false;
};

size_t on_data(char* ptr, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  // Example: with max 1048576 and 1048000 bytes already held, a 1000-byte chunk makes 1049000,
  // which is over max, so the transfer stops and none of that chunk is kept.
  if (sink->body.size() + len > sink->max) {
    sink->too_big = true;
    // When fewer bytes are accepted than were given, libcurl fails the transfer with a write
    // error.
    return 0;  // aborts the transfer
  }
  sink->body.append(ptr, len);
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

Result<HttpsAnswer> https_get(const std::string& url, const HttpsGetOptions& options) {
  static std::once_flag once;
  // libcurl's global init is not thread-safe, so it runs once per process, before any handle is
  // made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error{"cannot start an HTTPS request"};
  Sink sink;
  sink.max = options.max_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Both the first request and every redirect target are limited to https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  // Stops libcurl from using signals for its timeouts, as threaded programs need.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  if (options.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
  // A rate below 1 byte per second for `stall` seconds aborts the transfer; this is what bounds a
  // download when timeout is zero.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  // Checked before rc: an oversized body also makes curl_easy_perform fail, and its write error
  // would hide the real cause.
  if (sink.too_big) return Error{"the answer is larger than " + std::to_string(options.max_bytes) + " bytes"};
  // Uses libcurl's detailed message in errbuf when there is one, and otherwise the generic text
  // for the code.
  if (rc != CURLE_OK) return Error{errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))};
  HttpsAnswer answer;
  // Statuses outside 2xx are returned as answers, not as errors.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

}  // namespace halvo::platform::shell::detail
