/*
 * These tests cover the link-state records. BleStatePayload must give golden JSON for each state,
 * and assigning in place must match a fresh conversion. The reconnecting seconds are worked out at
 * conversion time from the lost instant and the virtual clock. The file also checks the JSON array
 * of discovered devices and the formatting and parsing of address text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvo/core/ble/state.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace std::chrono_literals;

namespace {

// After 2.5 s of virtual time since lost_at, reconnectingSecs reads 2.5. Keys always come in the
// order status, deviceName, address, reconnectingSecs, and absent values are written as null.
TEST(BleStatePayload, GoldenJsonOfEveryState) {
  rt::VirtualTime vt;
  const rt::Instant lost_at = rt::mono_now();
  rt::VirtualTime::advance_clock(2500ms);
  struct Case {
    BleState state;
    const char* json;
  } cases[] = {
      {BleState::idle(), R"({"status":"idle","deviceName":null,"address":null,"reconnectingSecs":null})"},
      {BleState::scanning(), R"({"status":"scanning","deviceName":null,"address":null,"reconnectingSecs":null})"},
      {BleState::connecting(), R"({"status":"connecting","deviceName":null,"address":null,"reconnectingSecs":null})"},
      {BleState::connected("Chest Strap", "0C:8C:DC:1A:2B:3C"),
       R"({"status":"connected","deviceName":"Chest Strap","address":"0C:8C:DC:1A:2B:3C","reconnectingSecs":null})"},
      {BleState::reconnecting("Strap", "AA:BB:CC:DD:EE:FF", lost_at),
       R"({"status":"reconnecting","deviceName":"Strap","address":"AA:BB:CC:DD:EE:FF","reconnectingSecs":2.5})"},
      {BleState::connection_lost("Strap", "AA:BB:CC:DD:EE:FF"),
       R"({"status":"connectionLost","deviceName":"Strap","address":"AA:BB:CC:DD:EE:FF","reconnectingSecs":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(rt::json::text_of(BleStatePayload::from_state(c.state)), c.json);
  }
}

// Assigning in place over any earlier state gives what a fresh conversion gives: members the
// new state lacks are cleared, not left over from the old one.
TEST(BleStatePayload, AssignOverAnyEarlierStateIsAFreshConversion) {
  rt::VirtualTime vt;
  const rt::Instant lost_at = rt::mono_now();
  rt::VirtualTime::advance_clock(2500ms);
  const std::vector<BleState> states = {
      BleState::idle(),
      BleState::connecting(),
      BleState::connected("A Strap With A Long Device Name", "0C:8C:DC:1A:2B:3C"),
      BleState::reconnecting("Strap", "AA:BB:CC:DD:EE:FF", lost_at),
      BleState::connection_lost("", "AA:BB:CC:DD:EE:FF"),
  };
  // All 25 ordered pairs are tried, including each state onto itself.
  for (const auto& from : states) {
    for (const auto& to : states) {
      SCOPED_TRACE(std::string(status_text(from.status)) + " -> " + std::string(status_text(to.status)));
      auto p = BleStatePayload::from_state(from);
      p.assign(to);
      EXPECT_EQ(p, BleStatePayload::from_state(to));
    }
  }
}

// The state stores only the lost instant, so each conversion gives a fresh reading: 0 at first,
// then 1234567891 ns = 1.234567891 s.
TEST(BleStatePayload, ReconnectingSecondsGrowBetweenConversions) {
  rt::VirtualTime vt;
  const auto s = BleState::reconnecting("Strap", "AA:BB:CC:DD:EE:FF", rt::mono_now());
  auto first = BleStatePayload::from_state(s);
  rt::VirtualTime::advance_clock(1234567891ns);
  auto second = BleStatePayload::from_state(s);
  ASSERT_TRUE(first.reconnecting_secs && second.reconnecting_secs);
  EXPECT_EQ(*first.reconnecting_secs, 0.0);
  EXPECT_DOUBLE_EQ(*second.reconnecting_secs, 1.234567891);
}

// A missing RSSI is written as null, and an empty list as "[]".
TEST(DiscoveredDevice, JsonArrayInScanOrder) {
  const std::vector<DiscoveredDevice> list = {
      {"Chest Strap", "0C:8C:DC:1A:2B:3C", std::int16_t{-67}},
      {std::string(UNKNOWN_DEVICE_NAME), "00:00:00:00:00:01", std::nullopt},
  };
  EXPECT_EQ(rt::json::dump(to_json(list)),
            R"([{"name":"Chest Strap","address":"0C:8C:DC:1A:2B:3C","rssi":-67},)"
            R"({"name":"Unknown Device","address":"00:00:00:00:00:01","rssi":null}])");
  EXPECT_EQ(rt::json::dump(to_json(std::vector<DiscoveredDevice>{})), "[]");
}

// format_address takes 6 bytes or an integer, of which it uses only the low 48 bits. So
// 0xFFFF000000000001 gives 00:00:00:00:00:01.
TEST(AddressText, FormatAndParse) {
  EXPECT_EQ(format_address(AddressBytes{0x0C, 0x8C, 0xDC, 0x1A, 0x2B, 0x3C}), "0C:8C:DC:1A:2B:3C");
  EXPECT_EQ(format_address(std::uint64_t{0x0C8CDC1A2B3C}), "0C:8C:DC:1A:2B:3C");
  EXPECT_EQ(format_address(std::uint64_t{0xFFFF000000000001}), "00:00:00:00:00:01");  // only 48 bits

  struct Case {
    const char* text;
    std::optional<std::string> canonical;
    bool exact;
  } cases[] = {
      {"0C:8C:DC:1A:2B:3C", "0C:8C:DC:1A:2B:3C", true},
      {"0c:8c:dc:1a:2b:3c", "0C:8C:DC:1A:2B:3C", false},
      {"0C-8C-DC-1A-2B-3C", std::nullopt, false},
      {"0C:8C:DC:1A:2B", std::nullopt, false},
      {"0C:8C:DC:1A:2B:3C:", std::nullopt, false},
      {"0C:8C:DC:1A:2B:3G", std::nullopt, false},
      {"C:8C:DC:1A:2B:3C0", std::nullopt, false},
      {"", std::nullopt, false},
  };
  // canonical_address also takes lowercase hex and returns it in uppercase. is_address_text
  // accepts only the exact uppercase colon form. Both reject dashes, five or seven groups, non-hex
  // digits and misplaced colons.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonical_address(c.text), c.canonical);
    EXPECT_EQ(is_address_text(c.text), c.exact);
  }
}

}  // namespace
