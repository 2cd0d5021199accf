/*
 * Lower-cases UTF-8 text code point by code point. The input is first repaired to valid UTF-8;
 * each code point is then decoded, mapped through an ASCII fast path or a sorted table of runs,
 * and re-encoded. U+0130 is the one code point that expands to two, so it is handled before the
 * table.
 */
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "halvo/rt/utf8.hpp"

namespace halvo::telemetry::detail {
namespace {

// A run maps count code points, first, first+stride, first+2·stride and so on, each to itself plus
// delta. A run with first 0x100, count 3 and stride 2 covers 0x100, 0x102 and 0x104 but not 0x101.
// The table must be sorted by first for the binary search.
struct LowerRun {
  char32_t first;
  std::uint16_t count;
  std::int32_t delta;
  std::uint8_t stride;
};

constexpr LowerRun LOWER_RUNS[] = {
#include "lower_table.inc"
};

// Decodes one code point of valid UTF-8 at `i` and moves `i` past it.
char32_t decode(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // Only valid input reaches here, so the lead byte alone gives the length and continuation bytes
  // are not checked.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t lower_one(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // Last run starting at or before cp.
  auto it = std::upper_bound(std::begin(LOWER_RUNS), std::end(LOWER_RUNS), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  // Code points before the first run, in a run's gaps or past its end are returned unchanged.
  // delta may be negative, hence the signed 64-bit addition.
  if (it == std::begin(LOWER_RUNS)) return cp;
  const LowerRun& r = *(it - 1);
  char32_t off = cp - r.first;
  if (off % r.stride != 0 || off / r.stride >= r.count) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Repairing first keeps decode from reading past the end of a truncated sequence; "a\xFF" lowers
  // to "a" followed by U+FFFD.
  const std::string valid = rt::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    char32_t cp = decode(valid, i);
    if (cp == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" + COMBINING DOT ABOVE
      out.push_back('i');
      encode(0x0307, out);
      continue;
    }
    encode(lower_one(cp), out);
  }
  return out;
}

}  // namespace halvo::telemetry::detail
