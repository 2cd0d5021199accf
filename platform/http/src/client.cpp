#include "halvo/platform/http/client.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "halvo/rt/log.hpp"

namespace halvo::platform::http {
namespace {

constexpr std::string_view HTTP_LOG_TARGET = "halvo_platform::http";

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string body;
  std::optional<std::size_t> keep;
  bool too_big = false;
};

size_t on_data(char* ptr, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  if (!sink->keep) return len;
  if (sink->body.size() + len > *sink->keep) {
    sink->too_big = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(ptr, len);
  return len;
}

int on_progress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

Outcome failed(std::string reason, std::string detail = {}) {
  Outcome o;
  o.failure = Failure{std::move(reason), std::move(detail)};
  return o;
}

// libcurl's own socket() call leaves the connection inheritable by any process started meanwhile.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

Outcome perform_here(const Request& request, const Options& options);

}  // namespace

rt::Status start() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return rt::fail(std::string("libcurl could not start: ") + curl_easy_strerror(rc));
  return {};
}

// Besides the connection, libcurl 7.88 makes a socket pair per transfer (and one per name lookup)
// and OpenSSL opens its configuration and certificate files, all without close-on-exec, and out
// of reach. The transfer runs on a thread of its own with a private copy of the descriptor
// table: what is opened there is in no table that a process started elsewhere copies, and it
// goes with the thread. Where the system refuses the copy (some container profiles), it runs
// here with only the connection made safe.
Outcome perform(const Request& request, const Options& options) {
  Outcome out;
  try {
    std::thread worker([&] {
      if (::unshare(CLONE_FILES) != 0)
        rt::log_debug(HTTP_LOG_TARGET, "no private descriptor table: {}", std::strerror(errno));
      out = perform_here(request, options);
    });
    worker.join();
  } catch (const std::system_error& e) {
    return failed("could not start the request's thread", e.what());
  }
  return out;
}

namespace {

Outcome perform_here(const Request& request, const Options& options) {
  if (auto s = start(); !s) return failed(s.error());
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failed("libcurl could not create a request");
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return failed("libcurl could not create a request");
    (void)headers.release();
    headers.reset(next);
  }
  Sink sink;
  sink.keep = options.keep_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  if (options.max_redirects > 0) curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  if (request.post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (options.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.stall.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall.count()));
  }
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (options.abandoned) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, options.abandoned.get());
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);

  const CURLcode rc = curl_easy_perform(c);
  if (sink.too_big) return failed("the answer is larger than " + std::to_string(*options.keep_body) + " bytes");
  if (rc != CURLE_OK) return failed(curl_easy_strerror(rc), errbuf);
  Outcome o;
  o.response.emplace();
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &o.response->status);
  o.response->body = std::move(sink.body);
  return o;
}

}  // namespace

}  // namespace halvo::platform::http
