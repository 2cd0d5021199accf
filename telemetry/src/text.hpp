#pragma once
// Text helpers of the telemetry library: Unicode lower-casing.
#include <string>
#include <string_view>

namespace halvo::telemetry::detail {

// Full Unicode lower-case mapping of the whole text, context-free (a final sigma stays σ).
// Invalid UTF-8 is replaced by U+FFFD first.
std::string unicode_lower(std::string_view text);

}  // namespace halvo::telemetry::detail
