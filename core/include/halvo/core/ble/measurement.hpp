#pragma once
// One Heart Rate Measurement notification (characteristic 0x2A37), parsed.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "halvo/rt/time.hpp"

namespace halvo::core {

inline constexpr std::string_view HR_MEASUREMENT_UUID = "00002a37-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view HEART_RATE_SERVICE_UUID = "0000180d-0000-1000-8000-00805f9b34fb";

struct HrMeasurement {
  std::uint16_t bpm = 0;
  // Contact supported and detected (flag bits 1 and 2 both set).
  bool sensor_contact = false;
  std::optional<std::uint16_t> energy_expended;  // kJ, as sent
  // Milliseconds, in the order sent; never an empty list.
  std::optional<std::vector<double>> rr_intervals;
  // The whole notification value, including bytes the parser ignored.
  std::vector<std::uint8_t> raw_bytes;
  rt::Instant timestamp{};
  // Pairs this measurement with the vitals snapshot made from it. Assigned at parse time from a
  // process-wide counter (starting at 1, so 0 means "never parsed"). Never serialised.
  std::uint64_t seq = 0;

  bool operator==(const HrMeasurement&) const = default;
};

// Too-short input yields nullopt (no log); every other value gives a measurement.
std::optional<HrMeasurement> parse_hr_measurement(std::span<const std::uint8_t> value);

}  // namespace halvo::core
