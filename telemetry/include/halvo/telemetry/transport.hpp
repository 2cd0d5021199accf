#pragma once
// The HTTPS client behind usage events: post a JSON body, get a status or an error text.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halvo/rt/runtime.hpp"

namespace halvo::telemetry {

struct PostResult {
  std::optional<long> status;  // set when a response arrived
  std::string error;           // the transport error text otherwise

  static PostResult response(long code) { return PostResult{code, {}}; }
  static PostResult failure(std::string text) { return PostResult{std::nullopt, std::move(text)}; }
};

class Transport {
 public:
  virtual ~Transport() = default;
  // POSTs `body` with "content-type: application/json". Never throws for network trouble.
  virtual rt::Task<PostResult> post_json(std::string url, std::string body) = 0;
};

struct HttpsOptions {
  // Covers the whole request: connect, TLS, upload and response.
  std::chrono::milliseconds total_timeout{5000};
  // Trust only this CA bundle instead of the system store (tests with their own CA).
  std::optional<std::filesystem::path> ca_file;
};

// libcurl on the blocking pool: https only, peer and host verification always on, redirects
// not followed, the response body read and discarded. Throws when libcurl cannot start.
std::shared_ptr<Transport> make_https_transport(HttpsOptions options = {});

// "404 Not Found", "500 Internal Server Error"; "<unknown status code>" after the number
// when the code has no standard reason phrase.
std::string status_text(long code);

}  // namespace halvo::telemetry
