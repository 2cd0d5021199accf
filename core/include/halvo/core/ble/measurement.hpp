#pragma once
// One Heart Rate Measurement notification (characteristic 0x2A37), parsed.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "halvo/rt/time.hpp"

namespace halvo::core {

inline constexpr std::string_view HR_MEASUREMENT_UUID = "00002a37-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view HEART_RATE_SERVICE_UUID = "0000180d-0000-1000-8000-00805f9b34fb";

// Room inline for what one notification of the default ATT MTU holds (a 20-byte value: flags, an
// 8-bit rate and nine intervals), so a measurement and the snapshots made from it pass through
// the channels without the heap; a longer notification's lists go to the heap as a vector's do.
inline constexpr std::size_t INLINE_RR_INTERVALS = 9;
inline constexpr std::size_t INLINE_RAW_BYTES = 20;
using RrIntervals = boost::container::small_vector<double, INLINE_RR_INTERVALS>;
using RawBytes = boost::container::small_vector<std::uint8_t, INLINE_RAW_BYTES>;

struct HrMeasurement {
  std::uint16_t bpm = 0;
  // Contact supported and detected (flag bits 1 and 2 both set).
  bool sensor_contact = false;
  std::optional<std::uint16_t> energy_expended;  // kJ, as sent
  // Milliseconds, in the order sent; never an empty list.
  std::optional<RrIntervals> rr_intervals;
  // The whole notification value, including bytes the parser ignored.
  RawBytes raw_bytes;
  rt::Instant timestamp{};
  // Pairs this measurement with the vitals snapshot made from it. Assigned at parse time from a
  // process-wide counter (starting at 1, so 0 means "never parsed"). Never serialised.
  std::uint64_t seq = 0;

  bool operator==(const HrMeasurement&) const = default;
};

// Too-short input yields nullopt (no log); every other value gives a measurement.
std::optional<HrMeasurement> parse_hr_measurement(std::span<const std::uint8_t> value);

}  // namespace halvo::core
