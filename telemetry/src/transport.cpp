/*
 * Provides the HTTPS implementation of Transport on libcurl, plus the status text used in log
 * lines. post_json runs each request as a blocking libcurl transfer on the blocking pool. The
 * coroutine and the worker share an atomic flag; through it, a cancelled caller makes the transfer
 * stop at its next progress callback. Any HTTP status, 4xx and 5xx included, comes back as a
 * response; only transfers that fail become failure text.
 */
#include "halvo/telemetry/transport.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace halvo::telemetry {
namespace {

// Unlisted codes give an empty view, which status_text turns into "<unknown status code>", so 299
// becomes "299 <unknown status code>".
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

void global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  // The result of the single libcurl start-up is kept. A failed start therefore makes every later
  // HttpsTransport construction throw, not only the first.
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) throw std::runtime_error(std::string("libcurl could not start: ") + curl_easy_strerror(rc));
}

// Returning the full size tells libcurl every byte was taken; the response body is thrown away and
// only the status is used.
size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Ends a transfer whose caller stopped waiting (the exit flush time-out).
int abort_if_abandoned(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // perform reports as failure text.
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

class HttpsTransport final : public Transport {
 public:
  // Construction throws std::runtime_error when libcurl could not start.
  explicit HttpsTransport(HttpsOptions o) : opts_(std::move(o)) { global_init(); }

  rt::Task<PostResult> post_json(std::string url, std::string body) override {
    if (url.rfind("https://", 0) != 0) co_return PostResult::failure("refused: only https URLs are sent (" + url + ")");
    // Held by shared pointer so the flag stays valid for the worker even after this coroutine is
    // cancelled and destroyed.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    // Named: g++ 12 destroys a closure temporary inside a co_await expression twice.
    auto job = [opts = opts_, url = std::move(url), body = std::move(body), abandoned] {
      return perform(opts, url, body, *abandoned);
    };
    try {
      co_return co_await rt::spawn_blocking(std::move(job));
    } catch (const boost::system::system_error& e) {
      // Only a cancellation sets the flag. The exception is rethrown, so the awaiting caller still
      // sees it.
      if (e.code() == boost::asio::error::operation_aborted) abandoned->store(true);
      throw;
    }
  }

 private:
  // Runs on the blocking pool; owns copies of everything, as its caller may be gone.
  static PostResult perform(const HttpsOptions& opts, const std::string& url, const std::string& body,
                            std::atomic<bool>& abandoned) {
    CURL* h = curl_easy_init();
    if (!h) return PostResult::failure("libcurl could not create a request");
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    // Only https is allowed, for the request and for any redirect, and redirects are not followed
    // at all. A 3xx status is therefore returned as the result.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Both the peer certificate and the host name are verified; ca_file, when set, names the CA
    // bundle to use instead of the default.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (opts.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS points at body without copying, so body must stay alive until curl_easy_perform
    // returns. The job's own copy of body ensures this.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // total_timeout bounds the whole transfer, connection included. NOSIGNAL keeps libcurl from
    // using signals for that timeout on a worker thread.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
    // Turning NOPROGRESS off is what makes libcurl call abort_if_abandoned during the transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_if_abandoned);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abandoned);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    long code = 0;
    // code stays 0 unless the transfer completed. The headers and the handle are freed before
    // either result is built.
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
      std::string text = curl_easy_strerror(rc);
      // errbuf adds libcurl's specific detail after the generic description, giving
      // "<description>: <detail>".
      if (errbuf[0]) text += fmt::format(": {}", errbuf);
      return PostResult::failure(std::move(text));
    }
    return PostResult::response(code);
  }

  HttpsOptions opts_;
};

}  // namespace

std::shared_ptr<Transport> make_https_transport(HttpsOptions options) {
  return std::make_shared<HttpsTransport>(std::move(options));
}

std::string status_text(long code) {
  auto phrase = reason_phrase(code);
  return fmt::format("{} {}", code, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace halvo::telemetry
