#pragma once
// The sensor link state, its interface/overlay view, scan results and the address text.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/rt/json.hpp"
#include "halvo/rt/time.hpp"

namespace halvo::core {

enum class BleStatus { idle, scanning, connecting, connected, reconnecting, connection_lost };

// "idle", "scanning", "connecting", "connected", "reconnecting", "connectionLost".
std::string_view status_text(BleStatus s);

// One value of the link-state channel. `device_name` and `address` are set only for
// connected, reconnecting and connection_lost; `since` only for reconnecting (the instant the
// first reconnect attempt of the outage began).
struct BleState {
  BleStatus status = BleStatus::idle;
  std::string device_name;
  std::string address;
  rt::Instant since{};

  static BleState idle() { return {}; }
  static BleState scanning() { return {BleStatus::scanning, {}, {}, {}}; }
  static BleState connecting() { return {BleStatus::connecting, {}, {}, {}}; }
  static BleState connected(std::string name, std::string address) {
    return {BleStatus::connected, std::move(name), std::move(address), {}};
  }
  static BleState reconnecting(std::string name, std::string address, rt::Instant since) {
    return {BleStatus::reconnecting, std::move(name), std::move(address), since};
  }
  static BleState connection_lost(std::string name, std::string address) {
    return {BleStatus::connection_lost, std::move(name), std::move(address), {}};
  }

  bool has_device() const {
    return status == BleStatus::connected || status == BleStatus::reconnecting ||
           status == BleStatus::connection_lost;
  }
  // The states in which the live vitals are kept.
  bool is_linked() const { return status == BleStatus::connected || status == BleStatus::reconnecting; }

  bool operator==(const BleState&) const = default;
};

struct BleStatePayload {
  std::string status;
  std::optional<std::string> device_name;
  std::optional<std::string> address;
  std::optional<double> reconnecting_secs;  // seconds since `since`, at conversion time

  // Reads the monotonic clock for reconnecting states.
  static BleStatePayload from_state(const BleState& s);
  // The same into this payload, reusing its texts' storage (the monitor publishes often).
  void assign(const BleState& s);

  bool operator==(const BleStatePayload&) const = default;
};

// {"status","deviceName","address","reconnectingSecs"}, nulls included.
void write_json(rt::json::Writer& w, const BleStatePayload& p);

inline constexpr std::string_view UNKNOWN_DEVICE_NAME = "Unknown Device";

struct DiscoveredDevice {
  std::string name;
  std::string address;
  std::optional<std::int16_t> rssi;

  bool operator==(const DiscoveredDevice&) const = default;
};

// {"name","address","rssi"}.
rt::json::Ordered to_json(const DiscoveredDevice& d);
// A JSON array in the given order.
rt::json::Ordered to_json(std::span<const DiscoveredDevice> list);

// Address text: six two-digit upper-case hex bytes joined by colons, most significant first
// ("0C:8C:DC:1A:2B:3C"). Addresses are compared as this text, byte for byte.
using AddressBytes = std::array<std::uint8_t, 6>;  // most significant byte first

std::string format_address(const AddressBytes& bytes);
// The low 48 bits of `addr`.
std::string format_address(std::uint64_t addr);
// Accepts hex digits of either case; nullopt unless exactly six colon-separated pairs.
std::optional<AddressBytes> parse_address(std::string_view text);
// The address text of `text` (either case accepted), or nullopt.
std::optional<std::string> canonical_address(std::string_view text);
// True only for the exact canonical form (upper case).
bool is_address_text(std::string_view text);

}  // namespace halvo::core
