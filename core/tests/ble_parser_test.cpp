/*
 * These tests drive parse_hr_measurement with byte strings. The flags byte's bit 0 picks an 8-bit
 * or a 16-bit little-endian rate. Contact counts only when bits 1 and 2 are both set. Bit 3 adds a
 * 16-bit energy value and bit 4 adds RR intervals in 1/1024-second units, turned into
 * milliseconds. Each accepted value also carries its raw bytes, a timestamp from the virtual clock
 * and a sequence number.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "halvo/core/ble/measurement.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace std::chrono_literals;

namespace {

// Absent RR means no whole interval was read: a set RR flag with zero or one byte still gives
// nullopt, not an empty list.
struct Expected {
  std::uint16_t bpm;
  bool contact;
  std::optional<std::uint16_t> energy;
  std::optional<RrIntervals> rr;
};

struct Case {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::optional<Expected> want;  // nullopt: the value yields no measurement
};

// Worked numbers: 0x2C,0x01 is 0x012C = 300 bpm; energy 0x34,0x12 = 4660; RR 0x00,0x04 = 1024
// units = 1000 ms; one unit is 1000/1024 = 0.9765625 ms. A rate or energy value cut short refuses
// the whole measurement, while a trailing odd RR byte is dropped. In the every-flag case, 0xFF
// gives rate 300, contact, energy 1 and RR 512 units = 500 ms, and the final 0x7F is dropped.
const std::vector<Case> CASES = {
    {"empty", {}, std::nullopt},
    {"flags only", {0x00}, std::nullopt},
    {"16-bit rate missing its high byte", {0x01, 0x48}, std::nullopt},
    {"8-bit rate", {0x00, 0x48}, Expected{72, false, {}, {}}},
    {"16-bit rate", {0x01, 0x48, 0x00}, Expected{72, false, {}, {}}},
    {"16-bit rate above 255", {0x01, 0x2C, 0x01}, Expected{300, false, {}, {}}},
    {"zero rate is kept", {0x00, 0x00}, Expected{0, false, {}, {}}},
    {"contact supported and detected", {0x06, 0x48}, Expected{72, true, {}, {}}},
    {"contact status 1 (not supported)", {0x02, 0x48}, Expected{72, false, {}, {}}},
    {"contact supported, not detected", {0x04, 0x48}, Expected{72, false, {}, {}}},
    {"energy flag with one energy byte", {0x08, 0x48, 0x10}, std::nullopt},
    {"energy after 16-bit rate", {0x09, 0x48, 0x00, 0x34, 0x12}, Expected{72, false, 4660, {}}},
    {"energy cut by the 16-bit rate", {0x09, 0x48, 0x00, 0x34}, std::nullopt},
    {"RR flag without RR bytes", {0x10, 0x48}, Expected{72, false, {}, {}}},
    {"RR flag with one stray byte", {0x10, 0x48, 0x00}, Expected{72, false, {}, {}}},
    {"one RR with contact", {0x16, 0x48, 0x00, 0x04}, Expected{72, true, {}, RrIntervals{1000.0}}},
    {"trailing odd RR byte ignored", {0x10, 0x48, 0x00, 0x04, 0x01}, Expected{72, false, {}, RrIntervals{1000.0}}},
    {"two RR in order", {0x10, 0x48, 0x00, 0x02, 0x00, 0x04}, Expected{72, false, {}, RrIntervals{500.0, 1000.0}}},
    {"smallest RR unit", {0x10, 0x48, 0x01, 0x00}, Expected{72, false, {}, RrIntervals{0.9765625}}},
    {"largest RR", {0x10, 0x48, 0xFF, 0xFF}, Expected{72, false, {}, RrIntervals{65535 * 125.0 / 128.0}}},
    {"RR after energy", {0x18, 0x48, 0xE8, 0x03, 0x00, 0x04}, Expected{72, false, 1000, RrIntervals{1000.0}}},
    {"energy without RR flag keeps the rest unread", {0x08, 0x48, 0xE8, 0x03, 0x00, 0x04}, Expected{72, false, 1000, {}}},
    // Past the inline room of a measurement's lists: kept whole, in order.
    {"twelve RR, more than a default MTU carries",
     {0x10, 0x48, 0x00, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x04, 0x04, 0x04, 0x05, 0x04,
      0x06, 0x04, 0x07, 0x04, 0x08, 0x04, 0x09, 0x04, 0x0A, 0x04, 0x0B, 0x04},
     Expected{72, false, {}, RrIntervals{1000.0, 1000.9765625, 1001.953125, 1002.9296875, 1003.90625, 1004.8828125,
                                         1005.859375, 1006.8359375, 1007.8125, 1008.7890625, 1009.765625, 1010.7421875}}},
    {"reserved bits only", {0xE0, 0x48}, Expected{72, false, {}, {}}},
    {"every flag, 16-bit rate", {0xFF, 0x2C, 0x01, 0x01, 0x00, 0x00, 0x02, 0x7F},
     Expected{300, true, 1, RrIntervals{500.0}}},
};

// The virtual clock is frozen, so each timestamp must equal mono_now() at the time of the check.
TEST(HrMeasurementParser, Vectors) {
  rt::VirtualTime vt;
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    auto m = parse_hr_measurement(c.bytes);
    ASSERT_EQ(m.has_value(), c.want.has_value());
    if (!m) continue;
    EXPECT_EQ(m->bpm, c.want->bpm);
    EXPECT_EQ(m->sensor_contact, c.want->contact);
    EXPECT_EQ(m->energy_expended, c.want->energy);
    EXPECT_EQ(m->rr_intervals, c.want->rr);
    EXPECT_EQ(m->raw_bytes, RawBytes(c.bytes.begin(), c.bytes.end()));
    EXPECT_EQ(m->timestamp, rt::mono_now());
  }
}

TEST(HrMeasurementParser, TimestampAndSequenceAreTakenPerParse) {
  rt::VirtualTime vt;
  const std::vector<std::uint8_t> v{0x00, 0x48};
  auto a = parse_hr_measurement(v);
  rt::VirtualTime::advance_clock(1500ms);
  // A lone 16-bit flag with no rate bytes is refused, between two accepted parses.
  auto none = parse_hr_measurement(std::vector<std::uint8_t>{0x01});
  auto b = parse_hr_measurement(v);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(none);
  EXPECT_EQ(b->timestamp - a->timestamp, 1500ms);
  // Numbering does not start at zero.
  EXPECT_NE(a->seq, 0u);
  // A refused value consumes no number, so consecutive measurements are consecutive.
  EXPECT_EQ(b->seq, a->seq + 1);
}

}  // namespace
