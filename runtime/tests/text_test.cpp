/*
 * Checks JSON number formatting, the tree and direct writers, strict parsing and typed reads, RFC
 * 3339 time text, saturating casts, UTF-8 checks, and the trimming and ASCII case helpers.
 * format_double is compared with detail::format_double_general. The direct Writer is driven by
 * replaying an Ordered tree and compared with dump and dump_pretty. Times are compared with the C
 * library's gmtime_r and strftime.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "halvo/rt/rt.hpp"

using namespace halvo::rt;

namespace {

// Whole numbers keep ".0", and exponents have no plus sign or padding. The rows show fixed
// notation up to 1e15 and down to 0.00001, and exponent form at 1e16 and at 1e-6. NaN and infinity
// are written as null.
TEST(JsonNumbers, ShortestRoundTripForm) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {72.0, "72.0"},         {0.1, "0.1"},       {-1.5, "-1.5"},    {0.0, "0.0"},
      {1e21, "1e21"},         {1e15, "1000000000000000.0"},          {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},     {0.0001, "0.0001"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {123456.789, "123456.789"}, {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_double(c.v), c.text) << c.v;
  // Only finite values are read back, because "null" does not parse as a number. std::stod must
  // return the very same double.
  for (const auto& c : cases)
    if (std::isfinite(c.v)) {

      EXPECT_EQ(std::stod(json::format_double(c.v)), c.v);

    }
}

// The whole-number and plain-decimal shortcuts of format_double against the general form: the
// boundaries where a shortcut must hand over (1e16, the smallest fixed forms, exponents), then
// a sweep of bit patterns and short decimals.
TEST(JsonNumbers, ShortcutsGiveTheGeneralBytes) {
  struct Case {
    double v;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each row is checked against both the shortcut path and the general path, so the two must agree
  // byte for byte at each boundary.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-75.0, "-75.0"},
      {9007199254740993.0, "9007199254740992.0"},  // 2^53 + 1 rounds to 2^53
      {9999999999999998.0, "9999999999999998.0"},  // the largest whole number below 1e16
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {12345678901234568.0, "1.2345678901234568e16"},  // to_chars writes it without an exponent
      {1e300, "1e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {4503599627370495.5, "4503599627370495.5"},  // the largest fraction
      {0.1, "0.1"},
      {-0.1, "-0.1"},
      {12.3, "12.3"},
      {800.78125, "800.78125"},
      {779.296875, "779.296875"},
      {-2.25, "-2.25"},
      {0.3, "0.3"},
      {0.0000125, "0.0000125"},  // seven decimals, four of them leading zeros
      {1234567.1234567, "1234567.1234567"},
      {123456789.12345679, "123456789.12345679"},  // too many digits for the division
      {0.7071067811865476, "0.7071067811865476"},
      {0.001, "0.001"},
      {0.00012, "0.00012"},
      {0.0001, "0.0001"},  // to_chars: "1e-04"
      {0.00001234, "0.00001234"},
      {0.00001, "0.00001"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::format_double(c.v), c.text);
    EXPECT_EQ(json::detail::format_double_general(c.v), c.text);
  }

  // A fixed seed lets any mismatch be reproduced.
  std::mt19937_64 rng(20261216);
  std::uniform_int_distribution<int> scale(0, 12);
  std::uniform_int_distribution<std::int64_t> mantissa(-99999999, 99999999);
  std::size_t mismatches = 0;
  for (int i = 0; i < 200000; ++i) {
    // Raw bit patterns include NaNs, infinities and subnormals. decimal is an integer of up to
    // eight digits divided by a power of ten from 10^0 to 10^12. whole is a 53-bit integer, since
    // rng()>>11 leaves 53 bits, scaled by 2^0 to 2^12.
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    const double decimal = static_cast<double>(mantissa(rng)) / std::pow(10.0, scale(rng));
    const double whole = std::ldexp(static_cast<double>(rng() >> 11), scale(rng));
    for (double x : {v, decimal, whole})
      if (json::format_double(x) != json::detail::format_double_general(x) && ++mismatches <= 5)
        ADD_FAILURE() << json::detail::format_double_general(x) << " written as " << json::format_double(x);
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(JsonWrite, KeyOrderAndReplacement) {
  json::Ordered rec;
  rec["zeta"] = 1;
  rec["alpha"] = 72.0;
  rec["name"] = std::string("bad\xff name");
  EXPECT_EQ(json::dump(rec), "{\"zeta\":1,\"alpha\":72.0,\"name\":\"bad\xEF\xBF\xBD name\"}");
  json::Value generic;
  generic["zeta"] = 1;
  generic["Alpha"] = nullptr;
  generic["alpha"] = std::nan("");
  EXPECT_EQ(json::dump(generic), "{\"Alpha\":null,\"alpha\":null,\"zeta\":1}");
  EXPECT_EQ(json::dump_pretty(json::Ordered{{"a", json::Ordered::array({1, 2})}, {"b", json::Ordered::object()}}),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(json::dump(json::Value("tab\there \x01")), "\"tab\\there \\u0001\"");
}

// Replays a tree through the direct writer, call for call.
void replay(json::Writer& w, const json::Ordered& v) {
  if (v.is_object()) {
    w.begin_object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      w.key(it.key());
      replay(w, it.value());
    }
    w.end_object();
  } else if (v.is_array()) {
    w.begin_array();
    for (const auto& e : v) replay(w, e);
    w.end_array();
  } else if (v.is_null()) {
    w.null();
  } else if (v.is_boolean()) {
    w.boolean(v.get<bool>());
  } else if (v.is_number_unsigned()) {
    w.unsigned_number(v.get<std::uint64_t>());
  } else if (v.is_number_float()) {
    w.number(v.get<double>());
  } else {
    w.string(v.get_ref<const std::string&>());
  }
}

// Both styles of the direct writer give the tree writer's bytes: commas, indents, empty
// containers at any depth, keys and strings that need escapes or replacement.
TEST(JsonWrite, DirectWriterMatchesTheTreeInBothStyles) {
  const double nan = std::nan("");
  std::vector<std::pair<const char*, json::Ordered>> cases = {
      {"empty object", json::Ordered::object()},
      {"empty array", json::Ordered::array()},
      {"scalar", json::Ordered(-0.0)},
      {"string with escapes", json::Ordered(std::string("q\"b\\s\n\r\t\b\f\x01\x1f\x7f \xc3\xa9 \xff end"))},
      {"nested empties",
       json::Ordered{{"a", json::Ordered::array()}, {"b", json::Ordered::object()},
                     {"c", json::Ordered::array({json::Ordered::array(), json::Ordered::object()})}}},
      {"arrays of arrays", json::Ordered::array({json::Ordered::array({1u, 2u}), json::Ordered::array({3u})})},
      {"objects in an array",
       json::Ordered::array({json::Ordered{{"x", nullptr}, {"y", true}}, json::Ordered{{"z", false}}})},
      {"numbers", json::Ordered{{"nan", nan}, {"big", 1e21}, {"tiny", 5e-324}, {"whole", 72.0},
                                {"max", std::numeric_limits<std::uint64_t>::max()}}},
      {"escaped key", json::Ordered{{std::string("k\"\n\xfe"), json::Ordered::array({0.1})}}},
      {"texts longer than a staged piece",
       json::Ordered{{std::string(300, 'k'), std::string(500, 'v')}, {"k", std::string(200, 'w') + "\n"}}},
  };
  // Deeper than the indent a piece stages with its separator.
  json::Ordered deep = json::Ordered::array({1u, json::Ordered::object()});
  // Each pass wraps the previous tree in an object that holds an array, so forty passes nest more
  // than eighty levels.
  for (int i = 0; i < 40; ++i) deep = json::Ordered{{"level", json::Ordered::array({deep, i % 2 == 0})}};
  cases.emplace_back("nested forty levels deep", deep);
  for (const auto& [label, tree] : cases) {
    SCOPED_TRACE(label);
    // Both outputs start with "prefix ", which checks that Writer appends to the string rather
    // than replacing it.
    std::string compact = "prefix ", pretty = "prefix ";
    json::Writer c(compact), p(pretty, json::Writer::pretty);
    replay(c, tree);
    replay(p, tree);
    EXPECT_EQ(compact, "prefix " + json::dump(tree));
    EXPECT_EQ(pretty, "prefix " + json::dump_pretty(tree));
  }
}

// The plain-text check reads eight bytes at a time: each byte that must be escaped or checked
// as UTF-8, and the bytes either side of those ranges that need neither, at every place of a
// key and a value longer than two words.
TEST(JsonWrite, EveryBytePositionOfALongText) {
  const struct {
    const char* label;
    char byte;
    const char* written;
  } bytes[] = {
      {"NUL", '\0', "\\u0000"},
      {"unit separator", '\x1f', "\\u001f"},
      {"space", ' ', " "},
      {"quote", '"', "\\\""},
      {"backslash", '\\', "\\\\"},
      {"DEL", '\x7f', "\x7f"},
      {"first high byte", '\x80', "\xEF\xBF\xBD"},
      {"last byte", '\xff', "\xEF\xBF\xBD"},
  };
  for (const auto& b : bytes) {
    // 19 bytes span two full 8-byte words and three more bytes, so each position lands at the
    // start, middle or end of a word.
    for (std::size_t at = 0; at < 19; ++at) {
      SCOPED_TRACE(std::string(b.label) + " at " + std::to_string(at));
      std::string text(19, 'x');
      text[at] = b.byte;
      // The expected text puts the escaped form of the byte after at x's and before the remaining
      // 18 - at x's.
      const std::string quoted = "\"" + std::string(at, 'x') + b.written + std::string(18 - at, 'x') + "\"";
      const json::Ordered tree{{text, text}};
      std::string out;
      {
        json::Writer w(out);
        replay(w, tree);
      }
      EXPECT_EQ(out, "{" + quoted + ":" + quoted + "}");
      // dump must give the same bytes as the direct writer.
      EXPECT_EQ(json::dump(tree), out);
    }
  }
}

// parse_strict throws DecodeError on a duplicate key at any depth, a byte-order mark, invalid
// UTF-8, trailing text, empty input and NaN. Whitespace around the value is allowed, and the same
// key may appear in sibling objects.
TEST(JsonRead, StrictParsing) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {" {\"a\":1} \n\t", true},
      {R"({"a":1,"a":2})", false},           // duplicate key
      {R"({"x":{"a":1,"a":2}})", false},     // nested duplicate
      {R"([{"a":1},{"a":2}])", true},        // same key in sibling objects
      {"\xEF\xBB\xBF{\"a\":1}", false},      // byte-order mark
      {"{\"a\":\"\xC3\x28\"}", false},       // invalid UTF-8
      {R"({"a":1} x)", false},               // trailing text
      {"", false},
      {"NaN", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {

      EXPECT_NO_THROW(json::parse_strict(c.text)) << c.text;

    }
    else EXPECT_THROW(json::parse_strict(c.text), json::DecodeError) << c.text;
  }
}

// required<T> checks both the JSON kind and the range. For uint16, it refuses 70000, 72.5, -1, the
// float 72.0 and the string "72". A double accepts the integer 72. A missing key throws for
// required, gives nullopt for optional and gives the default for or_default.
TEST(JsonRead, IntegersAreRangeChecked) {
  auto v = json::parse_strict(R"({"ok":72,"big":70000,"frac":72.5,"neg":-1,"whole":72.0,"s":"72"})");
  json::ObjectReader<json::Value> r(v);
  EXPECT_EQ(r.required<std::uint16_t>("ok"), 72);
  EXPECT_THROW(r.required<std::uint16_t>("big"), json::DecodeError);
  EXPECT_THROW(r.required<std::uint16_t>("frac"), json::DecodeError);
  EXPECT_THROW(r.required<std::uint16_t>("neg"), json::DecodeError);
  EXPECT_THROW(r.required<std::uint16_t>("whole"), json::DecodeError);
  EXPECT_THROW(r.required<std::uint16_t>("s"), json::DecodeError);
  EXPECT_EQ(r.required<std::int64_t>("neg"), -1);
  EXPECT_EQ(r.required<double>("ok"), 72.0);
  EXPECT_THROW(r.required<int>("missing"), json::DecodeError);
  EXPECT_EQ(r.optional<int>("missing"), std::nullopt);
  EXPECT_EQ(r.or_default<int>("missing", 5), 5);
}

TEST(TimeText, Rfc3339DigitCounts) {
  using namespace std::chrono;
  const SystemTime base = SystemTime(seconds(1704164645));  // 2024-01-02T03:04:05Z
  struct Case {
    std::int64_t ns;
    const char* z;
  };
  // The fraction uses the fewest groups of three digits that hold it. 0 has no fraction, 678000000
  // ns gives .678, 678900000 gives .678900, and 1000 gives .000001.
  const Case cases[] = {
      {0, "2024-01-02T03:04:05Z"},
      {678'000'000, "2024-01-02T03:04:05.678Z"},
      {678'900'000, "2024-01-02T03:04:05.678900Z"},
      {1'000, "2024-01-02T03:04:05.000001Z"},
      {1, "2024-01-02T03:04:05.000000001Z"},
      {999'999'999, "2024-01-02T03:04:05.999999999Z"},
  };
  for (const auto& c : cases) {
    auto t = base + nanoseconds(c.ns);
    EXPECT_EQ(rfc3339(t), c.z);
    std::string off = c.z;
    // The offset form differs only in that the final Z becomes +00:00.
    off.replace(off.size() - 1, 1, "+00:00");
    EXPECT_EQ(rfc3339_offset(t), off);
    EXPECT_EQ(parse_rfc3339(c.z), t);
  }
  // The milliseconds form truncates, so 999999999 ns gives .999 rather than carrying into the next
  // second.
  EXPECT_EQ(rfc3339_millis(base + nanoseconds(999'999'999)), "2024-01-02T03:04:05.999Z");
  EXPECT_EQ(rfc3339_millis(base), "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(format_utc(base, "%Y%m%d_%H%M%S"), "20240102_030405");
}

// The calendar arithmetic agrees with the C library's over the whole nanosecond range of
// SystemTime (1677 to 2262), before 1970 included, and appending keeps what the text held.
TEST(TimeText, Rfc3339DatesAgreeWithGmtime) {
  using namespace std::chrono;
  // Reference text from the C library without a fraction. The test appends the expected ".500"
  // itself.
  auto libc_text = [](std::int64_t secs) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf);
  };
  // One second inside each end, so that seconds times 1e9 plus half a second still fits in int64
  // nanoseconds.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min() / 1'000'000'000 + 1;
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  std::vector<std::int64_t> secs = {lo, hi, -1, 0, 1, -86400, -86401, 951782400 /* 2000-02-29 */,
                                    4107542399 /* 2100-02-28T23:59:59 */, -2203891200 /* 1900-02-28 */};
  // Steps of 97 days plus 3607 seconds move the time of day with each sample. Across about 1.8e10
  // seconds, this gives roughly 2200 samples.
  for (std::int64_t s = lo; s < hi - 86'400 * 97; s += 86'400 * 97 + 3'607) secs.push_back(s);
  for (std::int64_t s : secs) {
    SCOPED_TRACE(s);
    const auto t = SystemTime(seconds(s)) + nanoseconds(500'000'000);
    EXPECT_EQ(rfc3339(t), libc_text(s) + ".500Z");
    std::string appended = "at ";
    append_rfc3339_offset(appended, t);
    EXPECT_EQ(appended, "at " + libc_text(s) + ".500+00:00");
  }
  // Just before the epoch the fraction counts up from the earlier second.
  EXPECT_EQ(rfc3339(SystemTime(nanoseconds(-1))), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeText, ParsesOffsetsAndRefusesJunk) {
  using namespace std::chrono;
  const SystemTime base = SystemTime(seconds(1704164645));
  // The offset is taken away to reach UTC. 04:04:05+01:00 and 21:34:05-05:30 on the previous day
  // both give 03:04:05Z.
  EXPECT_EQ(parse_rfc3339("2024-01-02T04:04:05+01:00"), base);
  EXPECT_EQ(parse_rfc3339("2024-01-01T21:34:05-05:30"), base);
  EXPECT_EQ(parse_rfc3339("2024-01-02t03:04:05z"), base);
  // Refused inputs include a time without a zone, month 13, 29 February of 2023, a dot with no
  // digits and an offset without a colon. The leap day of 2024 below is accepted.
  for (const char* bad : {"2024-01-02T03:04:05", "2024-13-02T03:04:05Z", "2023-02-29T00:00:00Z",
                          "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0100", "not a date", ""})
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z").has_value());
}

// NaN gives 0 and values outside the range clamp to the nearest limit. Fractions are cut toward
// zero, so 72.9 gives 72.
TEST(Saturate, FloatToInteger) {
  EXPECT_EQ(saturating_cast<std::uint16_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<std::uint16_t>(-5.0), 0);
  EXPECT_EQ(saturating_cast<std::uint16_t>(70000.0), 65535);
  EXPECT_EQ(saturating_cast<std::uint16_t>(72.9), 72);
  EXPECT_EQ(saturating_cast<std::int64_t>(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_cast<std::uint64_t>(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xE2\x80\x94 \xF0\x9F\x92\x93"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));       // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));   // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x80"));       // truncated
  // The truncated two-byte sequence becomes a single replacement sequence, not one for each byte.
  EXPECT_EQ(to_valid_utf8("a\xE2\x80z"), "a\xEF\xBF\xBDz");
}

TEST(Text, TrimAndAsciiCase) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {" \t\r\n json \n", "json"},
      {"\xC2\xA0\xE3\x80\x80" "json\xE2\x80\x89\xC2\x85", "json"},  // NBSP, ideographic, thin space, NEL
      {"\xE1\x9A\x80" "a b\xE2\x80\xA8", "a b"},                      // inner space kept
      {"\xE2\x80\x8B" "json", "\xE2\x80\x8B" "json"},                 // ZERO WIDTH SPACE is no white space
      {"\xC3\xA9\xE2\x80\xAF", "\xC3\xA9"},                          // a letter of two bytes before it
      {" \xE2\x80\x8A ", ""},
  };
  // Trimming removes multi-byte white space at both ends and keeps inner space. Scanning back from
  // the end must stop at the boundary of a multi-byte letter.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
  EXPECT_EQ(trim_ascii_space(" \t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0" "a\xC2\xA0"), "\xC2\xA0" "a\xC2\xA0");  // NBSP is not ASCII
  EXPECT_EQ(trim_ascii_space(" \t "), "");
  EXPECT_EQ(ascii_lower("JSON \xC3\x89t\xC3\xA9 Z@["), "json \xC3\x89t\xC3\xA9 z@[");  // only A-Z move
  // The backtick and '{' sit just outside a to z, so ascii_upper leaves them as they are.
  EXPECT_EQ(std::string({ascii_upper('a'), ascii_upper('z'), ascii_upper('`'), ascii_upper('{'), ascii_lower('@')}), "AZ`{@");
  EXPECT_TRUE(iequals_ascii("URN:uuid:", "urn:UUID:"));
  EXPECT_FALSE(iequals_ascii("urn", "urn:"));
  // '@' and '`' differ by 0x20, as 'A' and 'a' do, but they are not letters and so do not compare
  // equal.
  EXPECT_FALSE(iequals_ascii("@", "`"));  // one below 'A' and one below 'a' are not a letter pair
}

}  // namespace
