#pragma once
// The program's one HTTPS client, on libcurl: https only (redirects too), peer and host
// verification always on, a time limit on every request, redirects not followed unless asked.
// `perform` blocks: callers run it on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halvo/rt/result.hpp"

namespace halvo::platform::http {

struct Request {
  std::string url;
  std::optional<std::string> post_body;  // POST with this body; none: GET
  std::vector<std::string> headers;      // "name: value"
};

struct Options {
  // Trust only this CA bundle instead of the system store (tests with their own CA).
  std::optional<std::filesystem::path> ca_file;
  // The whole request: connect, TLS, upload and answer. Zero: none (then `stall` ends it).
  std::chrono::milliseconds timeout{5000};
  // Connecting alone; zero: libcurl's own limit.
  std::chrono::milliseconds connect_timeout{0};
  // Fails when less than a byte a second arrives for this long; zero: never.
  std::chrono::seconds stall{0};
  // Redirects followed (https only); zero: a redirect is an answer like any other.
  long max_redirects = 0;
  // Keeps up to this many bytes of the body (a longer one fails); none: read and discarded.
  std::optional<std::size_t> keep_body;
  std::string user_agent;  // empty: none sent
  // Once set, the transfer ends at its next progress check (the caller stopped waiting).
  std::shared_ptr<const std::atomic<bool>> abandoned;
};

struct Response {
  long status = 0;
  std::string body;  // empty unless kept
};

struct Failure {
  std::string reason;  // libcurl's text for the error, or ours ("the answer is larger than 8 bytes")
  std::string detail;  // libcurl's own words about this transfer; may be empty
};

// An answer of any status, or why none came.
struct Outcome {
  std::optional<Response> response;
  Failure failure;  // when there is no response
  explicit operator bool() const { return response.has_value(); }
};

// Starts libcurl once per process; the error text when it cannot start.
rt::Status start();

Outcome perform(const Request& request, const Options& options);

}  // namespace halvo::platform::http
