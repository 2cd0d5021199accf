#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "halvo/rt/rt.hpp"

using namespace halvo::rt;

namespace {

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
  for (const auto& c : cases)
    if (std::isfinite(c.v)) {

      EXPECT_EQ(std::stod(json::format_double(c.v)), c.v);

    }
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
    off.replace(off.size() - 1, 1, "+00:00");
    EXPECT_EQ(rfc3339_offset(t), off);
    EXPECT_EQ(parse_rfc3339(c.z), t);
  }
  EXPECT_EQ(rfc3339_millis(base + nanoseconds(999'999'999)), "2024-01-02T03:04:05.999Z");
  EXPECT_EQ(rfc3339_millis(base), "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(format_utc(base, "%Y%m%d_%H%M%S"), "20240102_030405");
}

TEST(TimeText, ParsesOffsetsAndRefusesJunk) {
  using namespace std::chrono;
  const SystemTime base = SystemTime(seconds(1704164645));
  EXPECT_EQ(parse_rfc3339("2024-01-02T04:04:05+01:00"), base);
  EXPECT_EQ(parse_rfc3339("2024-01-01T21:34:05-05:30"), base);
  EXPECT_EQ(parse_rfc3339("2024-01-02t03:04:05z"), base);
  for (const char* bad : {"2024-01-02T03:04:05", "2024-13-02T03:04:05Z", "2023-02-29T00:00:00Z",
                          "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0100", "not a date", ""})
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z").has_value());
}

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
  EXPECT_EQ(to_valid_utf8("a\xE2\x80z"), "a\xEF\xBF\xBDz");
}

}  // namespace
