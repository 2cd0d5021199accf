/*
 * Turns BleState into its wire payload and JSON, and converts Bluetooth addresses between 48-bit
 * integers, byte arrays and colon-separated hex text. BleStatePayload::assign reuses its strings,
 * so repeated updates keep their storage. The MEMBERS table fixes the JSON key order as status,
 * deviceName, address, reconnectingSecs.
 */
#include "halvo/core/ble/state.hpp"

namespace halvo::core {

std::string_view status_text(BleStatus s) {
  switch (s) {
    case BleStatus::idle: return "idle";
    case BleStatus::scanning: return "scanning";
    case BleStatus::connecting: return "connecting";
    case BleStatus::connected: return "connected";
    case BleStatus::reconnecting: return "reconnecting";
    case BleStatus::connection_lost: return "connectionLost";
  }
  // Reached only for a value outside the listed enumerators.
  return "idle";
}

BleStatePayload BleStatePayload::from_state(const BleState& s) {
  BleStatePayload p;
  p.assign(s);
  return p;
}

namespace {
void assign_text(std::optional<std::string>& to, const std::string& from) {
  // Assigning into an existing string keeps its capacity; otherwise the string is constructed.
  if (to) to->assign(from);
  else to.emplace(from);
}
}  // namespace

void BleStatePayload::assign(const BleState& s) {
  status.assign(status_text(s.status));
  if (s.has_device()) {
    assign_text(device_name, s.device_name);
    assign_text(address, s.address);
  } else {
    device_name.reset();
    address.reset();
  }
  // Cleared first, so every state other than reconnecting carries no reconnecting time.
  reconnecting_secs.reset();
  if (s.status == BleStatus::reconnecting) {
    // A `since` in the future (should not happen) counts as zero rather than negative.
    auto d = rt::mono_now() - s.since;
    reconnecting_secs = rt::secs_f64(d < rt::Duration::zero() ? rt::Duration::zero() : d);
  }
}

namespace {
template <class T>
rt::json::Ordered opt(const std::optional<T>& v) {
  return v ? rt::json::Ordered(*v) : rt::json::Ordered(nullptr);
}
}  // namespace

namespace {
using rt::json::Writer;
constexpr rt::json::Member<BleStatePayload> MEMBERS[] = {
    {"status", [](Writer& w, const BleStatePayload& p) { w.string(p.status); }},
    {"deviceName", [](Writer& w, const BleStatePayload& p) { w.optional_string(p.device_name); }},
    {"address", [](Writer& w, const BleStatePayload& p) { w.optional_string(p.address); }},
    {"reconnectingSecs", [](Writer& w, const BleStatePayload& p) { w.optional_number(p.reconnecting_secs); }},
};
}  // namespace

void write_json(Writer& w, const BleStatePayload& p) { rt::json::write_members<MEMBERS>(w, p); }

rt::json::Ordered to_json(const DiscoveredDevice& d) {
  rt::json::Ordered j = rt::json::Ordered::object();
  j["name"] = d.name;
  j["address"] = d.address;
  j["rssi"] = opt(d.rssi);
  return j;
}

rt::json::Ordered to_json(std::span<const DiscoveredDevice> list) {
  rt::json::Ordered a = rt::json::Ordered::array();
  for (const auto& d : list) a.push_back(to_json(d));
  return a;
}

// Two upper-case hex digits per byte, joined by colons; six bytes give 17 characters, e.g.
// 0A:1B:2C:3D:4E:5F.
std::string format_address(const AddressBytes& bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(17);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s.push_back(':');
    s.push_back(hex[bytes[i] >> 4]);
    s.push_back(hex[bytes[i] & 0x0F]);
  }
  return s;
}

std::string format_address(std::uint64_t addr) {
  AddressBytes b{};
  // Fills from the last byte backward, so the most significant of the low 48 bits comes first:
  // 0x0A1B2C3D4E5F gives 0A:1B:2C:3D:4E:5F. Higher bits are dropped.
  for (int i = 5; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(addr & 0xFF);
    addr >>= 8;
  }
  return format_address(b);
}

namespace {
int hex_value(char c, bool upper_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upper_only && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Requires exactly 17 characters: hex pairs at offsets 0, 3, …, 15, with a colon just before every
// pair after the first.
std::optional<AddressBytes> parse_impl(std::string_view t, bool upper_only) {
  if (t.size() != 17) return std::nullopt;
  AddressBytes b{};
  for (std::size_t i = 0; i < 6; ++i) {
    std::size_t at = i * 3;
    if (i && t[at - 1] != ':') return std::nullopt;
    int hi = hex_value(t[at], upper_only), lo = hex_value(t[at + 1], upper_only);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return b;
}
}  // namespace

// Accepts lower-case hex as well.
std::optional<AddressBytes> parse_address(std::string_view text) { return parse_impl(text, false); }

// Normalizes case, e.g. aa:bb:cc:dd:ee:ff becomes AA:BB:CC:DD:EE:FF, the form find_peripheral
// compares against.
std::optional<std::string> canonical_address(std::string_view text) {
  auto b = parse_address(text);
  if (!b) return std::nullopt;
  return format_address(*b);
}

// Accepts only upper-case hex, that is, text already in canonical form.
bool is_address_text(std::string_view text) { return parse_impl(text, true).has_value(); }

}  // namespace halvo::core
