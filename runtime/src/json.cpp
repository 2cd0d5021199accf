#include "halvo/rt/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "halvo/rt/utf8.hpp"

namespace halvo::rt::json {

namespace {
// The longest text of a double: a sign, "0.0000" and 17 digits, or 17 digits, a point and an
// exponent of four characters.
constexpr std::size_t MAX_DOUBLE_TEXT = 32;

// The text of append_double into `text` (at least MAX_DOUBLE_TEXT bytes), from the shortest digits
// in scientific form; its length. Every double takes this path or gives its bytes.
std::size_t write_double_general(char* text, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(text, "null", 4);
    return 4;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  // "d.ddde+XX": the digits without the point, then the exponent.
  char digit_buf[32];
  std::size_t length = 0;
  std::size_t pos = 0;
  for (; pos < sci.size() && sci[pos] != 'e'; ++pos)
    if (sci[pos] != '.' && length < sizeof digit_buf) digit_buf[length++] = sci[pos];
  ++pos;
  const bool exp_neg = pos < sci.size() && sci[pos] == '-';
  if (pos < sci.size() && (sci[pos] == '-' || sci[pos] == '+')) ++pos;
  int exp10 = 0;
  for (; pos < sci.size(); ++pos) exp10 = exp10 * 10 + (sci[pos] - '0');
  if (exp_neg) exp10 = -exp10;
  // Strip trailing zeros of the mantissa ("0e+00" keeps one digit).
  while (length > 1 && digit_buf[length - 1] == '0') --length;
  const std::string_view digits(digit_buf, length);
  const int len = static_cast<int>(length);
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  // At most a sign, 17 digits, 5 zeros and an exponent.
  char* p = text;
  auto put = [&](std::string_view part) {
    std::memcpy(p, part.data(), part.size());
    p += part.size();
  };
  auto zeros = [&](int n) {
    std::memset(p, '0', static_cast<std::size_t>(n));
    p += n;
  };
  if (neg) *p++ = '-';
  if (digits == "0") {
    put("0.0");
  } else if (kk >= len && kk <= 16) {
    put(digits);
    zeros(kk - len);
    put(".0");
  } else if (kk > 0 && kk <= 16) {
    put(digits.substr(0, static_cast<std::size_t>(kk)));
    *p++ = '.';
    put(digits.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    put("0.");
    zeros(-kk);
    put(digits);
  } else {
    *p++ = digits[0];
    if (len > 1) {
      *p++ = '.';
      put(digits.substr(1));
    }
    *p++ = 'e';
    p = std::to_chars(p, text + MAX_DOUBLE_TEXT, kk - 1).ptr;
  }
  return static_cast<std::size_t>(p - text);
}

// The same bytes, most values without the reformatting: a whole number below 1e16 is its integer
// digits and ".0"; a short fraction is found by division; a shortest form of std::to_chars with a point and no exponent is already ours
// (it picks that form only from 1e-4 up, and only for a fraction, which is below 2^52).
std::size_t write_double(char* text, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(text, "null", 4);
    return 4;
  }
  const double a = std::fabs(v);
  if (a < 1e16 && v == std::trunc(v)) {
    char* p = text;
    if (std::signbit(v)) *p++ = '-';  // "-0.0" too
    p = std::to_chars(p, text + MAX_DOUBLE_TEXT, static_cast<std::uint64_t>(a)).ptr;
    std::memcpy(p, ".0", 2);
    return static_cast<std::size_t>(p + 2 - text);
  }
  // A fraction of seven decimals or fewer puts a*10^7 within a few units in its last place of a
  // whole number; most computed values are far from one and skip the search.
  const double x7 = a * 1e7;
  const bool few_decimals =
      x7 >= 1e15 || std::fabs(x7 - static_cast<double>(static_cast<std::uint64_t>(x7 + 0.5))) <= x7 * 0x1p-48;
  if (a >= 1e-5 && few_decimals) {
    // A fraction of few decimals, such as a parsed interval: the fewest decimals k for which
    // m / 10^k reads back as `a` (that division rounds as the text is read) give the shortest
    // digits. The bound on m keeps one such m per k.
    double scale = 1.0;
    for (int k = 1; k <= 7; ++k) {
      scale *= 10.0;
      const double x = a * scale;
      if (x >= 1e15) break;
      // Rounded by truncation (nearbyint is a library call): it can miss only where x is near
      // a half, where no m reads back as `a`.
      const auto m = static_cast<std::uint64_t>(x + 0.5);
      if (static_cast<double>(m) / scale != a) continue;
      char digits[24];
      const auto len = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
      char* p = text;
      if (v < 0) *p++ = '-';
      if (len > k) {
        std::memcpy(p, digits, static_cast<std::size_t>(len - k));
        p += len - k;
      } else {
        *p++ = '0';
      }
      *p++ = '.';
      if (len < k) {
        std::memset(p, '0', static_cast<std::size_t>(k - len));
        p += k - len;
      }
      const int frac = len < k ? len : k;
      std::memcpy(p, digits + len - frac, static_cast<std::size_t>(frac));
      return static_cast<std::size_t>(p + frac - text);
    }
  }
  const auto r = std::to_chars(text, text + MAX_DOUBLE_TEXT, v);
  const auto n = static_cast<std::size_t>(r.ptr - text);
  bool point = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == 'e') return write_double_general(text, v);
    point = point || text[i] == '.';
  }
  return point ? n : write_double_general(text, v);
}
}  // namespace

void append_double(std::string& out, double v) {
  char text[MAX_DOUBLE_TEXT];
  out.append(text, write_double(text, v));
}

std::string format_double(double v) {
  std::string out;
  append_double(out, v);
  return out;
}

namespace detail {
std::string format_double_general(double v) {
  char text[MAX_DOUBLE_TEXT];
  return std::string(text, write_double_general(text, v));
}
}  // namespace detail

namespace {
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Runs without escapes are appended whole: most texts (keys, names, dates) have none.
void escape_valid(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        static const char* hex = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Bytes that are neither escaped nor checked as UTF-8: printable ASCII but '"' and '\\'.
constexpr auto PLAIN = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();
}  // namespace

namespace {
// Eight bytes at a time: no byte below 0x20 or from 0x80, none a quote or a backslash.
bool is_plain(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const auto has_zero = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    const std::uint64_t bad = ((w - ones * 0x20) & ~w) | w | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
    if (bad & highs) return false;
  }
  for (; i < s.size(); ++i)
    if (!PLAIN[static_cast<unsigned char>(s[i])]) return false;
  return true;
}
}  // namespace

void append_string(std::string& out, std::string_view raw) {
  if (is_plain(raw)) {  // keys, dates, most names: one pass, one copy
    out += '"';
    out.append(raw);
    out += '"';
  } else if (is_valid_utf8(raw)) {
    escape_valid(out, raw);
  } else {
    escape_valid(out, to_valid_utf8(raw));
  }
}

// Pieces go into the writer's buffer, which reaches `out_` in one append when it fills or a
// top-level value ends: a record is many short pieces, and an append of each costs more than
// its bytes.
void Writer::flush() {
  if (len_ == 0) return;
  out_.append(buf_, len_);
  len_ = 0;
}

void Writer::raw(std::string_view text) {
  if (text.size() > BUFFER_SIZE) {
    flush();
    out_.append(text);
    return;
  }
  if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
  len_ += text.size();
}

void Writer::line_break(int depth) {
  *room(1) = '\n';
  ++len_;
  for (auto left = static_cast<std::size_t>(depth) * 2; left > 0;) {
    if (len_ == BUFFER_SIZE) flush();
    const std::size_t k = std::min(left, BUFFER_SIZE - len_);
    std::memset(buf_ + len_, ' ', k);
    len_ += k;
    left -= k;
  }
}

void Writer::put(std::string_view text) {
  separator();
  raw(text);
  if (depth_ == 0) flush();
}

void Writer::open(char c) {
  separator();
  raw(std::string_view(&c, 1));
  ++depth_;
  first_ = true;
}

void Writer::close(char c) {
  --depth_;
  if (pretty_ && !first_) line_break(depth_);
  raw(std::string_view(&c, 1));
  first_ = false;
  if (depth_ == 0) flush();
}

void Writer::quoted(std::string_view v, std::string_view tail) {
  separator();
  if (v.size() + tail.size() + 2 <= BUFFER_SIZE && is_plain(v)) {
    char* b = room(v.size() + tail.size() + 2);
    b[0] = '"';
    if (!v.empty()) std::memcpy(b + 1, v.data(), v.size());
    b[v.size() + 1] = '"';
    // The tail is a key's ": " or ":", copied without a call.
    for (std::size_t i = 0; i < tail.size(); ++i) b[v.size() + 2 + i] = tail[i];
    len_ += v.size() + tail.size() + 2;
  } else {
    flush();
    append_string(out_, v);
    out_.append(tail);
  }
  if (depth_ == 0) flush();
}

void Writer::key(std::string_view k) {
  quoted(k, pretty_ ? std::string_view(": ") : std::string_view(":"));
  after_key_ = true;
}

void Writer::string(std::string_view v) { quoted(v, {}); }

void Writer::number(double v) {
  separator();
  len_ += write_double(room(MAX_DOUBLE_TEXT), v);
  if (depth_ == 0) flush();
}

void Writer::unsigned_number(std::uint64_t v) {
  separator();
  char* b = room(20);  // the digits of 2^64 - 1
  len_ += static_cast<std::size_t>(std::to_chars(b, b + 20, v).ptr - b);
  if (depth_ == 0) flush();
}

namespace {

void write_string(std::string& out, std::string_view raw) { append_string(out, raw); }

template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::detail::value_t::null: out += "null"; break;
    case nlohmann::detail::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::detail::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case nlohmann::detail::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case nlohmann::detail::value_t::number_float: out += format_double(v.template get<double>()); break;
    case nlohmann::detail::value_t::string: write_string(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::detail::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case nlohmann::detail::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
    case nlohmann::detail::value_t::binary:
    case nlohmann::detail::value_t::discarded: out += "null"; break;
  }
}

template <class J>
J parse_impl(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    throw DecodeError("expected value at line 1 column 1 (byte-order mark)");
  if (!is_valid_utf8(text)) throw DecodeError("invalid UTF-8");
  std::vector<std::set<std::string>> keys;
  std::string dup;
  typename J::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, J& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) {
      keys.emplace_back();
    } else if (ev == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (ev == E::key) {
      const auto& k = parsed.template get_ref<const std::string&>();
      if (!keys.empty() && !keys.back().insert(k).second && dup.empty()) dup = k;
    }
    return true;
  };
  J out;
  try {
    out = J::parse(text.begin(), text.end(), cb, true, false);
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    if (auto p = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && p != std::string::npos)
      msg = msg.substr(p + 2);
    throw DecodeError(msg);
  }
  if (!dup.empty()) throw DecodeError("duplicate field `" + dup + "`");
  return out;
}

template <class J>
std::string type_name_impl(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::detail::value_t::number_integer: return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
    case nlohmann::detail::value_t::number_unsigned: return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
    case nlohmann::detail::value_t::number_float: return "floating point `" + format_double(v.template get<double>()) + "`";
    case nlohmann::detail::value_t::string: return "string " + dump(Value(v.template get<std::string>()));
    case nlohmann::detail::value_t::array: return "sequence";
    case nlohmann::detail::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string dump(const Value& v) {
  std::string out;
  write(out, v, -1, 0);
  return out;
}
std::string dump(const Ordered& v) {
  std::string out;
  write(out, v, -1, 0);
  return out;
}
std::string dump_pretty(const Value& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}
std::string dump_pretty(const Ordered& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}

Value parse_strict(std::string_view text) { return parse_impl<Value>(text); }
Ordered parse_strict_ordered(std::string_view text) { return parse_impl<Ordered>(text); }
std::string type_name(const Value& v) { return type_name_impl(v); }
std::string type_name(const Ordered& v) { return type_name_impl(v); }

}  // namespace halvo::rt::json
