#pragma once
// Text helpers of the telemetry library: Unicode lower-casing and white-space trimming.
#include <string>
#include <string_view>

namespace halvo::telemetry::detail {

// Full Unicode lower-case mapping of the whole text, context-free (a final sigma stays σ).
// Invalid UTF-8 is replaced by U+FFFD first.
std::string unicode_lower(std::string_view text);

// Removes Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace halvo::telemetry::detail
