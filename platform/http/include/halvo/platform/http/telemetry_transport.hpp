#pragma once
// Usage events over the HTTPS client: telemetry's Transport for the real network.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "halvo/telemetry/manager.hpp"
#include "halvo/telemetry/transport.hpp"

namespace halvo::platform::http {

struct TransportOptions {
  // Covers the whole request: connect, TLS, upload and response.
  std::chrono::milliseconds total_timeout = telemetry::REQUEST_TIMEOUT;
  // Trust only this CA bundle instead of the system store (tests with their own CA).
  std::optional<std::filesystem::path> ca_file;
};

// On the blocking pool: https only, verification always on, redirects not followed, the
// response body read and discarded; a transfer whose caller stopped waiting is aborted. Throws
// when libcurl cannot start.
std::shared_ptr<telemetry::Transport> make_telemetry_transport(TransportOptions options = {});

}  // namespace halvo::platform::http
