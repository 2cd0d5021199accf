/*
 * Converts the 16-byte identifier to and from text and makes random version 4 identifiers. Parsing
 * picks the accepted wrapper by length and prefix, then parse_digits reads 32 hex digits into the
 * bytes, high nibble first.
 */
#include "halvo/telemetry/uuid.hpp"

#include <random>

#include "halvo/rt/utf8.hpp"

namespace halvo::telemetry {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens after digit 8, 12, 16 and 20 when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphenated) {
  if (s.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  Uuid u;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // In the 36-character form the hyphens sit at 8, 13, 18 and 23, the 8-4-4-4-12 grouping. digit
    // counts only hex characters, so "0f" fills byte 0 with 0x0f.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    u.bytes[digit / 2] = static_cast<std::uint8_t>(u.bytes[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return u;
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving the same 8-4-4-4-12 layout that parse_digits
    // expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

Uuid Uuid::new_v4() {
  Uuid u;
  std::random_device rd("getentropy");  // the kernel's random source, not a CPU instruction
  // Each draw supplies four bytes, lowest byte first; four draws fill all 16.
  for (std::size_t i = 0; i < u.bytes.size(); i += 4) {
    auto word = rd();
    for (std::size_t k = 0; k < 4; ++k) u.bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  // Byte 6 gets version 4 in its high nibble and byte 8 gets the variant bits 10. The text form
  // therefore reads xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx, where y is 8, 9, a or b.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
  // The "urn:uuid:" prefix is matched ignoring ASCII case; the 36 characters after it must be the
  // hyphenated form.
  if (text.size() == urn.size() + 36 && rt::iequals_ascii(text.substr(0, urn.size()), urn))
    return parse_digits(text.substr(urn.size()), true);
  return std::nullopt;
}

}  // namespace halvo::telemetry
