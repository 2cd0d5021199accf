/*
 * Maps free-form device names and BLE error messages to a small fixed set of labels by substring
 * search over the Unicode-lower-cased text, so letter case and forms like KELVIN SIGN do not
 * matter. Each list is checked in order and the first hit decides, so entry order is part of the
 * result.
 */
#include "halvo/telemetry/labels.hpp"

#include <array>
#include <string>

#include "text.hpp"

namespace halvo::telemetry {
namespace {

template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& needles) {
  for (auto n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string_view classify_device_kind(std::string_view device_name) {
  // The strap list wins: "Garmin HRM-Dual" is a strap although it names a watch maker.
  static constexpr std::array<std::string_view, 5> straps = {"polar h", "hrm", "tickr", "scosche", " strap"};
  static constexpr std::array<std::string_view, 14> watches = {
      "watch", "band", "fenix", "venu", "vivoactive", "forerunner", "apple",
      "wear", "amazfit", "huawei", "instinct", "epix", "garmin", "fitbit"};
  const std::string lowered = detail::unicode_lower(device_name);
  if (contains_any(lowered, straps)) return "chest_strap";
  if (contains_any(lowered, watches)) return "smartwatch";
  return "unknown";
}

std::string_view classify_ble_error(std::string_view error_text) {
  struct Rule {
    std::string_view needle;
    std::string_view label;
  };
  // Both adapter needles are needed, as "no ble adapter" does not contain "no adapter". Order
  // decides mixed texts: "Adapter not found, aborted" yields "device_not_found".
  static constexpr std::array<Rule, 5> rules = {{
      {"no adapter", "no_adapter"},
      {"no ble adapter", "no_adapter"},
      {"not found", "device_not_found"},
      {"aborted", "aborted"},
      {"connection failed", "connection_failed"},
  }};
  const std::string lowered = detail::unicode_lower(error_text);
  for (const auto& r : rules)
    if (lowered.find(r.needle) != std::string::npos) return r.label;
  return "unknown";
}

}  // namespace halvo::telemetry
