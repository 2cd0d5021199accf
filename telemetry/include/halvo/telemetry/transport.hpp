#pragma once
// What usage events are sent through: post a JSON body, get a status or an error text. The
// platform implements it for the real network (halvo/platform/http/telemetry_transport.hpp).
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

// "404 Not Found", "500 Internal Server Error"; "<unknown status code>" after the number
// when the code has no standard reason phrase.
std::string status_text(long code);

}  // namespace halvo::telemetry
