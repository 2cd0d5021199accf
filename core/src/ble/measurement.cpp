/*
 * Parses a heart-rate measurement value into an HrMeasurement, stamping it with the monotonic time
 * and a sequence number shared by all parses.
 */
#include "halvo/core/ble/measurement.hpp"

#include <atomic>

namespace halvo::core {

namespace {
// fetch_add hands each parse a distinct number, even across threads.
std::atomic<std::uint64_t> g_next_seq{1};

// Little-endian: bytes 0x34, 0x12 give 0x1234.
std::uint16_t le16(std::span<const std::uint8_t> v, std::size_t at) {
  return static_cast<std::uint16_t>(v[at] | (v[at + 1] << 8));
}
}  // namespace

std::optional<HrMeasurement> parse_hr_measurement(std::span<const std::uint8_t> value) {
  if (value.empty()) return std::nullopt;
  const std::uint8_t flags = value[0];
  const std::size_t len = value.size();
  HrMeasurement m;
  std::size_t pos;
  if (flags & 0x01) {
    if (len < 3) return std::nullopt;
    m.bpm = le16(value, 1);
    pos = 3;
  } else {
    if (len < 2) return std::nullopt;
    m.bpm = value[1];
    pos = 2;
  }
  if (flags & 0x08) {
    if (pos + 2 > len) return std::nullopt;
    m.energy_expended = le16(value, pos);
    pos += 2;
  }
  // RR values are read in byte pairs until fewer than two bytes remain, so an odd trailing byte is
  // dropped. Each value is scaled by 125/128, e.g. 1024 gives 1000.0.
  if ((flags & 0x10) && pos + 1 < len) {
    RrIntervals& rr = m.rr_intervals.emplace();
    rr.reserve((len - pos) / 2);
    for (; pos + 1 < len; pos += 2) rr.push_back(le16(value, pos) * 125.0 / 128.0);
  }
  m.sensor_contact = (flags & 0x06) == 0x06;
  m.raw_bytes.assign(value.begin(), value.end());
  m.timestamp = rt::mono_now();
  m.seq = g_next_seq.fetch_add(1, std::memory_order_relaxed);
  return m;
}

}  // namespace halvo::core
