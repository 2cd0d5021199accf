#pragma once
// JSON rules shared by every format the program writes or reads.
//  - Records with declared fields are built as `Ordered` (insertion order is key order).
//  - Generic values are `Value` (keys in ascending byte order).
//  - Floats: shortest round-trip digits, a whole value keeps ".0", non-finite is null.
//  - Writing never throws: invalid UTF-8 becomes U+FFFD.
//  - Strict reading: no BOM, no duplicate keys, valid UTF-8, only white space after the value.
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace halvo::rt::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Shortest round-trip text of a finite double in the program's JSON form ("72.0", "0.1", "1e21",
// "1.5e-7"); "null" when not finite.
std::string format_double(double v);

// The same appended to `out`, without building a text of its own.
void append_double(std::string& out, double v);
// `raw` as a JSON string (quotes, escapes, invalid UTF-8 replaced), appended to `out`.
void append_string(std::string& out, std::string_view raw);

// JSON written straight into a string, in exactly the forms of `dump` (compact) or
// `dump_pretty` (`Writer::pretty`), for fixed-shape records written often, where building a tree
// would cost most of the time. Members come out in the order they are written. Pieces are
// gathered in the writer: `out` holds every top-level value once it is complete, and the rest
// after `flush()` or the writer's end.
class Writer {
 public:
  enum Style { compact, pretty };
  explicit Writer(std::string& out, Style style = compact) : out_(out), pretty_(style == pretty) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { flush(); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void null() { put("null"); }
  void boolean(bool v) { v ? put("true") : put("false"); }
  void number(double v);
  void unsigned_number(std::uint64_t v);
  void string(std::string_view v);
  // The value, or null when absent.
  void optional_string(const std::optional<std::string>& v) { v ? string(std::string_view(*v)) : null(); }
  void optional_number(const std::optional<double>& v) { v ? number(*v) : null(); }
  void optional_unsigned(const std::optional<std::uint64_t>& v) { v ? unsigned_number(*v) : null(); }
  // Moves what the writer holds to `out`.
  void flush();

 private:
  static constexpr std::size_t BUFFER_SIZE = 512;
  // The separator due before the next value: a comma, and in the pretty style a line break
  // and indent. Inline with room(): every piece takes both.
  void separator() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) {
      *room(1) = ',';
      ++len_;
    }
    first_ = false;
    if (pretty_ && depth_ > 0) line_break(depth_);
  }
  // The separator, then `text`.
  void put(std::string_view text);
  // `n` (at most BUFFER_SIZE) free bytes at the buffer's end, flushing first when they do not fit.
  char* room(std::size_t n) {
    if (len_ + n > BUFFER_SIZE) flush();
    return buf_ + len_;
  }
  void raw(std::string_view text);
  void line_break(int depth);
  // `v` as a JSON string, then `tail`.
  void quoted(std::string_view v, std::string_view tail);
  void open(char c);
  void close(char c);  // an empty container stays "{}" or "[]", as the tree writer writes it
  std::string& out_;
  bool pretty_;
  bool first_ = true;
  bool after_key_ = false;  // the value follows on the key's line, without a comma
  int depth_ = 0;
  std::size_t len_ = 0;
  char buf_[BUFFER_SIZE];
};

// One member of a record written from a table: its key and the writer of its value. The table
// states a record's key order once, so forms made from it (a sorted one) cannot drift apart.
template <class T>
struct Member {
  std::string_view key;
  void (*write)(Writer&, const T&);
};

namespace detail {
template <const auto& Table, std::size_t I, class T>
void write_member(Writer& w, const T& v) {
  constexpr auto write = Table[I].write;
  w.key(Table[I].key);
  write(w, v);
}
}  // namespace detail

// `v` as an object of the members of `Table` (a constexpr array of Member<T>), in its order.
// The table is a template argument so that each writer is a direct call the compiler inlines,
// as if the keys were written one by one: the live records are written per notification.
template <const auto& Table, class T>
void write_members(Writer& w, const T& v) {
  w.begin_object();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (detail::write_member<Table, I>(w, v), ...);
  }(std::make_index_sequence<std::size(Table)>{});
  w.end_object();
}

// The compact text of a record through its `write_json(Writer&, const T&)`, found by
// argument-dependent lookup.
template <class T>
std::string text_of(const T& v) {
  std::string out;
  {
    Writer w(out);
    write_json(w, v);
  }
  return out;
}

// Compact text.
std::string dump(const Value& v);
std::string dump(const Ordered& v);
// Pretty text with a two-space indent.
std::string dump_pretty(const Value& v);
std::string dump_pretty(const Ordered& v);

namespace detail {
// The double's text without the shortcuts of `format_double`, which must give the same bytes.
std::string format_double_general(double v);
}  // namespace detail

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `text` strictly (see above). Throws DecodeError.
Value parse_strict(std::string_view text);
Ordered parse_strict_ordered(std::string_view text);

// Human-readable type name for error texts ("string", "integer", "float", ...).
std::string type_name(const Value& v);
std::string type_name(const Ordered& v);

namespace detail {
template <class J>
[[noreturn]] void bad_type(const J& v, std::string_view expected, std::string_view key) {
  std::string msg = "invalid type: " + type_name(v) + ", expected " + std::string(expected);
  if (!key.empty()) msg += " at key `" + std::string(key) + "`";
  throw DecodeError(msg);
}
}  // namespace detail

// Converts a JSON value to T, strictly: integers must be integers within T's range (72.5 and
// 70000 are refused for uint16_t), floats accept any number, strings and bools their own kind.
template <class T, class J>
T as(const J& v, std::string_view key = {}) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) detail::bad_type(v, "a boolean", key);
    return v.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw DecodeError("invalid value: integer `" + std::to_string(u) + "` out of range" +
                          (key.empty() ? std::string() : " at key `" + std::string(key) + "`"));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.template get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0)
          throw DecodeError("invalid value: integer `" + std::to_string(i) + "` out of range" +
                            (key.empty() ? std::string() : " at key `" + std::string(key) + "`"));
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          throw DecodeError("invalid value: integer `" + std::to_string(i) + "` out of range" +
                            (key.empty() ? std::string() : " at key `" + std::string(key) + "`"));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          throw DecodeError("invalid value: integer `" + std::to_string(i) + "` out of range" +
                            (key.empty() ? std::string() : " at key `" + std::string(key) + "`"));
      }
      return static_cast<T>(i);
    }
    detail::bad_type(v, "an integer", key);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) detail::bad_type(v, "a number", key);
    return v.template get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) detail::bad_type(v, "a string", key);
    return v.template get<std::string>();
  } else {
    static_assert(sizeof(T) == 0, "no strict conversion for this type");
  }
}

// Reads the members of one JSON object by exact key.
template <class J>
class ObjectReader {
 public:
  explicit ObjectReader(const J& obj, std::string_view what = "object") : obj_(obj) {
    if (!obj.is_object()) detail::bad_type(obj, std::string(what), {});
  }
  bool has(std::string_view key) const { return obj_.find(std::string(key)) != obj_.end(); }
  const J* find(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
  }
  // Missing key: refused with "missing field `key`".
  template <class T>
  T required(std::string_view key) const {
    const J* v = find(key);
    if (!v) throw DecodeError("missing field `" + std::string(key) + "`");
    return as<T>(*v, key);
  }
  // Missing key or null: nullopt.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const J* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return as<T>(*v, key);
  }
  // Missing key: the default.
  template <class T>
  T or_default(std::string_view key, T def) const {
    const J* v = find(key);
    if (!v) return def;
    return as<T>(*v, key);
  }
  const J& raw() const { return obj_; }

 private:
  const J& obj_;
};

}  // namespace halvo::rt::json
