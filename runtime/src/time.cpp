/*
 * Converts SystemTime to and from RFC 3339 text in UTC. rfc3339_millis and format_utc split the
 * time through gmtime_r and format it with fmt or strftime. rfc3339, rfc3339_offset and the append
 * functions go through append_time, which computes the civil date itself. parse_rfc3339 checks
 * every field, applies any offset, and returns nullopt on malformed input.
 */
#include "halvo/rt/time.hpp"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "clock_impl.hpp"

namespace halvo::rt {

// duration_cast truncates toward zero, so for -1.5 s both parts are negative (-1 and -0.5) and
// still add up.
double secs_f64(Duration d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = (d - whole).count();
  return static_cast<double>(whole.count()) + static_cast<double>(ns) / 1e9;
}

namespace {

struct Split {
  std::tm tm{};
  std::int64_t nanos = 0;
};

Split split(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Floors toward minus infinity. For -1.5 s, ns is -1'500'000'000, giving secs -1 and frac
  // -500'000'000, corrected to secs -2 and frac 500'000'000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  Split s;
  std::time_t tt = static_cast<std::time_t>(secs);
  gmtime_r(&tt, &s.tm);
  s.nanos = frac;
  return s;
}

std::string base(const Split& s) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                     s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so February ends a year and its leap day falls last. Check with
  // 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

namespace {

// Civil date of a day count since 1970-01-01 (proleptic Gregorian), the inverse of
// days_from_civil.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the epoch to 0000-03-01 and splits days into 146097-day eras of 400 years. For z 0: doe
  // 135080, yoe 369, doy 306, mp 10. That gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Writes exactly n digits right to left, zero-padded; any higher digits are dropped.
char* put_digits(char* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

// Without gmtime or fmt: the session files write one date per record. A nanosecond
// SystemTime spans the years 1677 to 2262, so the year always has four digits.
void append_time(std::string& out, SystemTime t, std::string_view zone) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // Uses the same floor as the fraction, so times before 1970 land on the previous day with a
  // positive time of day.
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[48];
  char* p = put_digits(buf, static_cast<std::uint64_t>(y), 4);
  *p++ = '-';
  p = put_digits(p, m, 2);
  *p++ = '-';
  p = put_digits(p, d, 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<std::uint64_t>(sod / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(sod % 60), 2);
  const auto f = static_cast<std::uint64_t>(frac);
  // A zero fraction is left out. Otherwise it takes 3, 6 or 9 digits, the fewest that lose
  // nothing: 250 ms gives ".250" and 120 µs gives ".000120".
  if (f != 0) {
    *p++ = '.';
    if (f % 1'000'000 == 0) p = put_digits(p, f / 1'000'000, 3);
    else if (f % 1'000 == 0) p = put_digits(p, f / 1'000, 6);
    else p = put_digits(p, f, 9);
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
  out += zone;
}

}  // namespace

void append_rfc3339(std::string& out, SystemTime t) { append_time(out, t, "Z"); }
void append_rfc3339_offset(std::string& out, SystemTime t) { append_time(out, t, "+00:00"); }

std::string rfc3339(SystemTime t) {
  std::string out;
  append_rfc3339(out, t);
  return out;
}
std::string rfc3339_offset(SystemTime t) {
  std::string out;
  append_rfc3339_offset(out, t);
  return out;
}
// Always three fraction digits, truncated, never rounded.
std::string rfc3339_millis(SystemTime t) {
  auto s = split(t);
  return base(s) + fmt::format(".{:03}Z", s.nanos / 1'000'000);
}

std::string format_utc(SystemTime t, const char* pattern) {
  auto s = split(t);
  char buf[256];
  // strftime returns 0 when the result would not fit in 256 bytes, which yields an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &s.tm);
  return std::string(buf, n);
}

std::optional<SystemTime> parse_rfc3339(std::string_view x) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > x.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(x[pos + i]))) return false;
      out = out * 10 + (x[pos + i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, s;
  // 20 characters is the shortest valid form, "YYYY-MM-DDThh:mm:ssZ", and the check comes before
  // the fixed-position reads.
  if (!digits(0, 4, Y) || x.size() < 20 || x[4] != '-' || !digits(5, 2, M) || x[7] != '-' || !digits(8, 2, D))
    return std::nullopt;
  if (x[10] != 'T' && x[10] != 't' && x[10] != ' ') return std::nullopt;
  if (!digits(11, 2, h) || x[13] != ':' || !digits(14, 2, m) || x[16] != ':' || !digits(17, 2, s))
    return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February allows 29 days only in years that leap() accepts.
  if (M < 1 || M > 12 || D < 1 || D > mdays[M - 1] + (M == 2 && leap(Y) ? 1 : 0)) return std::nullopt;
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < x.size() && x[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Digits past the ninth have scale 0: they are consumed but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < x.size() && std::isdigit(static_cast<unsigned char>(x[pos]))) {
      nanos += (x[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= x.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (x[pos] == 'Z' || x[pos] == 'z') {
    ++pos;
  } else if (x[pos] == '+' || x[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= x.size() || x[pos + 3] != ':' || !digits(pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted below, so "10:00:00+02:00" becomes 08:00 UTC.
    offset = (oh * 3600 + om * 60) * (x[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != x.size()) return std::nullopt;
  // Second 60 becomes 59.999999999, since nanos ends up at 999'999'999 whatever it was before.
  if (s == 60) s = 59, nanos += 999'999'999 - nanos;  // a leap second collapses onto the last one
  std::int64_t secs = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
                      m * 60 + s - offset;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs) +
                                                                       std::chrono::nanoseconds(nanos)));
}

}  // namespace halvo::rt
