// Semantic versions: their reading and their precedence.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "halvo/platform/shell/os/updater.hpp"
#include "updater_parts.hpp"

namespace halvo::platform::shell {

using updater_parts::split;

namespace {

// An empty string is not all digits, so an empty identifier never counts as numeric.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned long long> number(std::string_view s) {
  // Leading zeros are refused ("01"), while "0" alone passes. from_chars reports overflow past
  // unsigned long long, e.g. "99999999999999999999", and that also yields nullopt.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace updater_parts {

// Every separator ends a piece, including one at either end: "" gives one empty piece, and "a..b"
// gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

}  // namespace updater_parts

std::optional<Version> parse_version(std::string_view text) {
  // A single leading 'v' or 'V' is dropped, so "v1.2.3" parses like "1.2.3".
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata after the first '+' is validated and then dropped. It never reaches Version, so
  // it never affects precedence.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    for (std::string_view id : split(build, '.'))
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
        return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  std::string_view pre;
  // The pre-release starts at the first remaining '-' and may hold more dashes. For example,
  // "1.2.3-rc-1.2" gives core "1.2.3" and identifiers "rc-1" and "2".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty()) {
    for (std::string_view id : split(pre, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-'; }))
        return std::nullopt;
      // Numeric identifiers may not have leading zeros: "0" passes, "01" fails, and "0a" passes as
      // alphanumeric.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // parse_version refuses leading zeros, so a longer digit string is the larger number ("10"
      // after "9"). Digit strings of equal length compare as text.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers come first
    } else if (x != y) {
      // Alphanumeric identifiers compare byte by byte in ASCII order, so "beta" is after "alpha"
      // and "RC" is before "rc".
      return x < y ? -1 : 1;
    }
  }
  // When all shared identifiers match, the shorter list comes first: 1.0.0-alpha before
  // 1.0.0-alpha.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace halvo::platform::shell
