#include "halvo/rt/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "halvo/rt/utf8.hpp"

namespace halvo::rt::json {

namespace {
// The text of append_double into `text` (at least 64 bytes); its length.
std::size_t write_double(char* text, double v) {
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
    p = std::to_chars(p, text + 64, kk - 1).ptr;
  }
  return static_cast<std::size_t>(p - text);
}
}  // namespace

void append_double(std::string& out, double v) {
  char text[64];
  out.append(text, write_double(text, v));
}

std::string format_double(double v) {
  std::string out;
  append_double(out, v);
  return out;
}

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
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();
}  // namespace

namespace {
bool is_plain(std::string_view s) {
  for (char c : s)
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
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

// A piece is staged whole: its separator then its text, and appended once. The separator is
// at most a comma, a line break and kMaxStagedIndent spaces; deeper ones go straight out.
namespace {
constexpr std::size_t kMaxStagedIndent = 64;
constexpr std::size_t kStage = 256;
constexpr std::size_t kMaxStagedText = kStage - kMaxStagedIndent - 2;
}  // namespace

std::size_t Writer::separator(char* b) {
  if (after_key_) {
    after_key_ = false;
    return 0;
  }
  std::size_t n = 0;
  if (!first_) b[n++] = ',';
  first_ = false;
  if (pretty_ && depth_ > 0) {
    const auto indent = static_cast<std::size_t>(depth_) * 2;
    if (indent > kMaxStagedIndent) {
      out_.append(b, n);
      out_ += '\n';
      out_.append(indent, ' ');
      return 0;
    }
    b[n++] = '\n';
    std::memset(b + n, ' ', indent);
    n += indent;
  }
  return n;
}

void Writer::put(std::string_view text) {
  char b[kStage];
  std::size_t n = separator(b);
  if (text.size() <= kMaxStagedText) {
    if (!text.empty()) std::memcpy(b + n, text.data(), text.size());
    out_.append(b, n + text.size());
  } else {
    out_.append(b, n);
    out_.append(text);
  }
}

void Writer::open(char c) {
  put(std::string_view(&c, 1));
  ++depth_;
  first_ = true;
}

void Writer::close(char c) {
  --depth_;
  if (pretty_ && !first_) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  out_ += c;
  first_ = false;
}

void Writer::quoted(std::string_view v, std::string_view tail) {
  if (v.size() + tail.size() + 2 <= kMaxStagedText && is_plain(v)) {
    char b[kStage];
    std::size_t n = separator(b);
    b[n++] = '"';
    if (!v.empty()) std::memcpy(b + n, v.data(), v.size());
    n += v.size();
    b[n++] = '"';
    if (!tail.empty()) std::memcpy(b + n, tail.data(), tail.size());
    out_.append(b, n + tail.size());
  } else {
    put({});
    append_string(out_, v);
    out_.append(tail);
  }
}

void Writer::key(std::string_view k) {
  quoted(k, pretty_ ? ": " : ":");
  after_key_ = true;
}

void Writer::string(std::string_view v) { quoted(v, {}); }

void Writer::number(double v) {
  char b[kStage];
  const std::size_t n = separator(b);
  out_.append(b, n + write_double(b + n, v));
}

void Writer::unsigned_number(std::uint64_t v) {
  char b[kStage];
  const std::size_t n = separator(b);
  auto r = std::to_chars(b + n, b + sizeof b, v);
  out_.append(b, static_cast<std::size_t>(r.ptr - b));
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
