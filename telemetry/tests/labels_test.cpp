#include <gtest/gtest.h>

#include "halvo/telemetry/labels.hpp"
#include "text.hpp"

using namespace halvo::telemetry;

namespace {

struct LabelCase {
  const char* input;
  const char* label;
};

TEST(Labels, DeviceKind) {
  const LabelCase cases[] = {
      {"Polar H10 A1B2C3", "chest_strap"},
      {"TICKR X 1234", "chest_strap"},
      {"HRM-Pro:123", "chest_strap"},
      {"hRm-dual", "chest_strap"},
      {"Scosche Rhythm+", "chest_strap"},
      {"Garmin HRM-Dual", "chest_strap"},  // both lists: the strap list wins
      {"Chest Strap", "chest_strap"},
      {"Strap", "unknown"},  // the strap word needs its leading space
      {"Apple Watch", "smartwatch"},
      {"Fenix 7", "smartwatch"},
      {"Mi Smart Band 8", "smartwatch"},
      {"Headband", "smartwatch"},
      {"Galaxy Wear", "smartwatch"},
      {"Forerunner 265", "smartwatch"},
      {"Unknown Device", "unknown"},
      {"", "unknown"},
      {"Polar Verity Sense", "unknown"},
      // Full Unicode lower-casing: KELVIN SIGN lowers to "k", FULLWIDTH letters do not become ASCII.
      {"\xE2\x84\xAA" "ICKR", "unknown"},           // "KICKR": not a listed name
      {"TIC\xE2\x84\xAA" "R 2", "chest_strap"},     // TIC + Kelvin + R = "tickr"
      {"SCOSCHE\xE2\x84\xAA", "chest_strap"},
      {"\xEF\xBC\xA8\xEF\xBC\xB2\xEF\xBC\xAD", "unknown"},  // fullwidth "HRM"
      // U+0130 lowers to "i" plus a combining dot, which breaks the word.
      {"F\xC4\xB0TB\xC4\xB0T", "unknown"},
      {"FITBIT CHARGE", "smartwatch"},
      {"Polar\xFFH", "unknown"},           // invalid UTF-8 does not join "polar" and "h"
      {"POLAR H\xFF", "chest_strap"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_device_kind(c.input), c.label) << c.input;
}

TEST(Labels, BleError) {
  const LabelCase cases[] = {
      {"No adapter. Scan first.", "no_adapter"},
      {"No BLE adapter found", "no_adapter"},
      {"NO ADAPTER", "no_adapter"},
      {"Device with address AA:BB:CC:DD:EE:FF not found. Try scanning again.", "device_not_found"},
      {"Connection aborted", "aborted"},
      {"Connection failed", "connection_failed"},
      {"CONNECTION FAILED: timeout", "connection_failed"},
      {"State channel closed unexpectedly", "unknown"},
      {"Failed to get peripherals: org.bluez.Error.NotReady", "unknown"},
      {"", "unknown"},
      // First match wins: "not found" comes before "aborted".
      {"Adapter not found, aborted", "device_not_found"},
      {"No adapter: connection aborted", "no_adapter"},
      {"Connection \xE2\x84\xAA aborted", "aborted"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ble_error(c.input), c.label) << c.input;
}

TEST(Labels, UnicodeLowerCase) {
  const LabelCase cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xE2\x84\xAA", "k"},                           // KELVIN SIGN
      {"\xE2\x84\xAB", "\xC3\xA5"},                    // ANGSTROM SIGN -> a with ring
      {"\xC4\xB0", "i\xCC\x87"},                       // I WITH DOT ABOVE -> i + combining dot
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // German umlauts
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},        // Greek capitals
      {"\xD0\x96", "\xD0\xB6"},                        // Cyrillic ZHE
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},        // DESERET CAPITAL LONG I (4 bytes)
      {"\xC3\x9F", "\xC3\x9F"},                        // sharp s has no lower form of its own
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},              // invalid byte -> U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(detail::unicode_lower(c.input), c.label) << c.input;
}

}  // namespace
