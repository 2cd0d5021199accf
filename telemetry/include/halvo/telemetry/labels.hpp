#pragma once
// Short labels that connection usage events carry instead of device names and error texts.
#include <string_view>

namespace halvo::telemetry {

// "chest_strap", "smartwatch" or "unknown", from the device name.
std::string_view classify_device_kind(std::string_view device_name);

// "no_adapter", "device_not_found", "aborted", "connection_failed" or "unknown", from a
// connect or scan error text.
std::string_view classify_ble_error(std::string_view error_text);

}  // namespace halvo::telemetry
