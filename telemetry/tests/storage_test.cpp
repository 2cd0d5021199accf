/*
 * Tests for the identifier and storage helpers. `parse_uuid` accepts a few written forms and
 * always prints back the lower-case hyphenated form. `Uuid::new_v4` yields random version-4
 * identifiers. The load and save functions read and write `anon_id` and `consent.json` under
 * `telemetry_dir` of a data folder. Loads return nothing for a missing or invalid file. Saves
 * create parent folders, write exact byte forms and log failures instead of throwing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "halvo/rt/files.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/telemetry/storage.hpp"
#include "support/temp_dir.hpp"

using namespace halvo;
using namespace halvo::telemetry;
using halvo::telemetry::testing::TempDir;

namespace {

// Canonical form that every accepted spelling must print back as.
constexpr const char* ID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

void write_raw(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Braces and the `urn:uuid:` prefix are accepted only around the hyphenated form; plain 32 digits
// are accepted bare. The prefix may be upper case, but leading white space is refused.
TEST(Uuid, AcceptedAndRefusedForms) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {ID, true},
      {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", true},
      {"0f1e2d3c4b5a49788695a4b3c2d1e0f9", true},
      {"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}", true},
      {"urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", true},
      {"URN:UUID:0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", true},
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", false},     // one digit short
      {"0f1e2d3c4-b5a-4978-8695-a4b3c2d1e0f9", false},    // hyphen in the wrong place
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg", false},    // not hex
      {"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", false},   // open brace only
      {"{0f1e2d3c4b5a49788695a4b3c2d1e0f9}", false},      // braces hold the hyphenated form only
      {"urn:uuid:0f1e2d3c4b5a49788695a4b3c2d1e0f9", false},
      {"uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", false},
      {" 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", false},   // trimming is the caller's job
      {"", false},
  };
  for (const auto& c : cases) {
    auto u = parse_uuid(c.text);
    EXPECT_EQ(u.has_value(), c.accepted) << c.text;
    if (u && c.accepted) {
      EXPECT_EQ(u->to_string(), ID) << c.text;
    }
  }
}

// In the 36-character form, index 14 holds the version digit, which must be 4, and index 19 holds
// the variant digit, which must be one of 8, 9, a or b. 64 draws must all differ.
TEST(Uuid, NewIdentifiersAreVersion4Variant1AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string s = Uuid::new_v4().to_string();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_TRUE(parse_uuid(s).has_value());
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The loader trims white space around the text, including CR and the no-break bytes, then parses
// one identifier. It returns nothing for an empty file, a second identifier, invalid UTF-8 or
// other text.
TEST(Storage, AnonIdFileVariants) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool found;
  };
  const std::string id = ID;
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"as written", id, true},
      {"final line feed", id + "\n", true},
      {"CRLF and spaces", "  " + id + " \r\n", true},
      {"no-break spaces", "\xC2\xA0" + id + "\xC2\xA0", true},
      {"upper case", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", true},
      {"braced", "{" + id + "}\n", true},
      {"urn", "urn:uuid:" + id, true},
      {"plain digits", "0f1e2d3c4b5a49788695a4b3c2d1e0f9", true},
      {"empty", "", false},
      {"two identifiers", id + "\n" + id, false},
      {"not UTF-8", id + "\xFF", false},
      {"garbage", "hello", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_raw(telemetry_dir(dir.path()) / "anon_id", *c.content);
    auto got = load_anon_id(dir.path());
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got && c.found) {
      EXPECT_EQ(got->to_string(), id) << c.name;
    }
  }
}

// Only a single JSON object whose exact key `optIn` holds a boolean counts; white space around it
// is fine and other keys are ignored. Wrong types, another key spelling, trailing text, a second
// object, a duplicate key or a leading byte-order mark all read as no stored choice.
TEST(Storage, ConsentFileVariants) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"written form false", "{\n  \"optIn\": false\n}", false},
      {"compact true", "{\"optIn\":true}", true},
      {"surrounding white space", " \n {\"optIn\": false} \n", false},
      {"extra keys", "{\"theme\": \"dark\", \"optIn\": false, \"n\": [1, 2]}", false},
      {"string value", "{\"optIn\": \"no\"}", std::nullopt},
      {"number value", "{\"optIn\": 0}", std::nullopt},
      {"null value", "{\"optIn\": null}", std::nullopt},
      {"missing key", "{\"opt_in\": false}", std::nullopt},
      {"key in other case", "{\"OptIn\": false}", std::nullopt},
      {"empty file", "", std::nullopt},
      {"broken JSON", "{\"optIn\": fal", std::nullopt},
      {"trailing text", "{\"optIn\": false} x", std::nullopt},
      {"two objects", "{\"optIn\": false}{\"optIn\": true}", std::nullopt},
      {"not an object", "[false]", std::nullopt},
      {"bare boolean", "false", std::nullopt},
      {"duplicate key", "{\"optIn\": false, \"optIn\": true}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"optIn\": false}", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_raw(telemetry_dir(dir.path()) / "consent.json", *c.content);
    EXPECT_EQ(load_consent(dir.path()), c.expected) << c.name;
  }
}

// Consent is written pretty-printed with two-space indent and no final line feed. The identifier
// is written in canonical lower-case form with no line feed, whatever form it was parsed from.
TEST(Storage, WrittenFormsAreExact) {
  TempDir dir;
  const fs::path nested = dir.path() / "a" / "b";  // parents are created
  save_consent(nested, true);
  EXPECT_EQ(rt::read_file(nested / "telemetry" / "consent.json"), "{\n  \"optIn\": true\n}");
  save_consent(nested, false);
  EXPECT_EQ(rt::read_file(nested / "telemetry" / "consent.json"), "{\n  \"optIn\": false\n}");
  EXPECT_EQ(load_consent(nested), false);

  save_anon_id(nested, *parse_uuid("0F1E2D3C4B5A49788695A4B3C2D1E0F9"));
  EXPECT_EQ(rt::read_file(nested / "telemetry" / "anon_id"), std::string(ID));
}

// A plain file takes the telemetry folder's place, so both saves fail. Four warnings result, and
// the file itself is left untouched. The third record is not checked by text.
TEST(Storage, WriteFailuresAreLoggedAndNothingThrows) {
  TempDir dir;
  write_raw(dir.path() / "telemetry", "a file where the folder belongs");
  rt::LogCapture cap;
  save_anon_id(dir.path(), *parse_uuid(ID));
  save_consent(dir.path(), false);
  const auto folder = (dir.path() / "telemetry").string();
  const auto texts = cap.texts("halvo_telemetry::storage");
  ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0].rfind("Failed to create telemetry dir " + folder + ": ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1].rfind("Failed to persist anon_id at " + folder + "/anon_id: ", 0), 0u) << texts[1];
  EXPECT_EQ(texts[3].rfind("Failed to persist consent at " + folder + "/consent.json: ", 0), 0u) << texts[3];
  EXPECT_EQ(cap.count(rt::LogLevel::warn, "halvo_telemetry::storage"), 4u);
  EXPECT_EQ(rt::read_file(dir.path() / "telemetry"), "a file where the folder belongs");
}

}  // namespace
