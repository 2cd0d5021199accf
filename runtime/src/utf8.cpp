/*
 * Validates UTF-8, and repairs it by putting U+FFFD in place of each maximal invalid subpart. It
 * also trims Unicode or ASCII white space from both ends and offers ASCII-only case helpers.
 * seq_len is the validity check that both is_valid_utf8 and to_valid_utf8 rely on; decode, used by
 * trimming, assumes valid input.
 */
#include "halvo/rt/utf8.hpp"

#include <algorithm>
#include <array>

namespace halvo::rt {
namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid (with `bad` set to the
// number of bytes that form the maximal invalid subpart).
std::size_t seq_len(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // The second-byte bounds refuse overlong forms (after E0 and F0), surrogates (after ED) and code
  // points above U+10FFFF (after F4). C0, C1, F5 and above, and lone continuation bytes return 0
  // with bad 1.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return 0;
    // bad counts the lead byte and each valid continuation. So E2 82 followed by 'A' fails at 'A'
    // with bad 2: one U+FFFD replaces both bytes, and 'A' is kept.
    bad = k + 1;
  }
  return n;
}

// Decodes one code point of valid UTF-8 at `i` and moves `i` past it.
char32_t decode(std::string_view s, std::size_t& i) {
  // Reads len bytes without checking them or the end of the string.
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t cp) {
  constexpr std::array<char32_t, 9> singles = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return std::find(singles.begin(), singles.end(), cp) != singles.end();
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    std::size_t n = seq_len(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // Each replacement turns one or more bytes into three, so the output can outgrow the input.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    std::size_t n = seq_len(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte of the last code point. For "a" followed
    // by E3 80 80, start moves from 3 to 1, and decode reads U+3000, which is white space, so end
    // becomes 1.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_white_space(decode(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Only A-Z and a-z change; every other byte, including those of multibyte UTF-8, stays as it is.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace halvo::rt
