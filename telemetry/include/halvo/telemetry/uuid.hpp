#pragma once
// The anonymous installation identifier: a 128-bit UUID.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::telemetry {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated lower-case form, 36 characters ("0f1e2d3c-...").
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;

  // A random version 4, variant 1 identifier from the operating system's random source.
  static Uuid new_v4();
};

// Accepts the hyphenated form, 32 plain hex digits, the hyphenated form in braces and the
// hyphenated form after "urn:uuid:", hex digits in either case. Nothing else, no white space.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace halvo::telemetry
