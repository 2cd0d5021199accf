#pragma once
// A small HTTPS GET over libcurl for the updater: https only (redirects too), TLS verification
// always on, a cap on the body size.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "halvo/platform/shell/result.hpp"

namespace halvo::platform::shell::detail {

struct HttpsGetOptions {
  std::optional<std::filesystem::path> ca_file;
  std::size_t max_bytes = 1 << 20;
  // Whole request; zero: none (downloads end on a stall instead).
  std::chrono::seconds timeout{60};
  std::chrono::seconds stall{60};
  std::string user_agent;
};

struct HttpsAnswer {
  long status = 0;
  std::string body;
};

// The answer of any status, or the transport's error text.
Result<HttpsAnswer> https_get(const std::string& url, const HttpsGetOptions& options);

}  // namespace halvo::platform::shell::detail
