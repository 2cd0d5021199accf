// The bridge's texts: what a page sends is decoded into a call, or refused with a text that
// says what was wrong, under the call's id whenever the id can still be read.
#include <gtest/gtest.h>

#include "halvo/platform/shell/page_message.hpp"

using namespace halvo::platform::shell;
using Json = halvo::rt::json::Value;

namespace {

struct Refusal {
  const char* text;
  std::optional<std::string> id;
  std::string error;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.text; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithTheReasonUnderTheIdWhenItCanBeRead) {
  const auto& c = GetParam();
  PageMessage m = decode_page_message(c.text);
  ASSERT_TRUE(m.refusal.has_value()) << c.text;
  EXPECT_EQ(*m.refusal, c.error) << c.text;
  EXPECT_EQ(m.id, c.id) << c.text;
}

const std::string LONE = ", which is no character; it is refused, not replaced";

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        // The text JSON.stringify writes for a broken UTF-16 string, in either half.
        Refusal{R"({"id":7,"cmd":"import_overlay","args":{"path":"/tmp/a\ud800x.zip"}})", "7",
                "invalid args `path` for command `import_overlay`: the text holds a lone UTF-16 surrogate \\ud800" + LONE},
        Refusal{R"({"id":8,"cmd":"connect_device","args":{"address":"A","name":"\udc00"}})", "8",
                "invalid args `name` for command `connect_device`: the text holds a lone UTF-16 surrogate \\udc00" + LONE},
        Refusal{R"({"id":9,"cmd":"telemetry_track","args":{"event":"e","props":{"k":["ok","\ud83d"]}}})", "9",
                "invalid args `props` for command `telemetry_track`: the text holds a lone UTF-16 surrogate \\ud83d" + LONE},
        Refusal{R"({"id":10,"cmd":"x","args":{"ok":"\ud800\ud800"}})", "10",
                "invalid args `ok` for command `x`: the text holds a lone UTF-16 surrogate \\ud800" + LONE},
        // Where no argument can be named.
        Refusal{R"({"id":11,"cmd":"get_\ud800","args":{}})", "11",
                "unreadable page call: a text holds a lone UTF-16 surrogate, which is no character"},
        Refusal{R"({"id":12,"cmd":"x","args":{"\ud800":1}})", "12",
                "unreadable page call: a text holds a lone UTF-16 surrogate, which is no character"},
        // Broken JSON: the id is read when it comes before the break.
        Refusal{R"({"id":13,"cmd":"get_timer","args":{)", "13",
                "unreadable page call: parse error at line 1, column 36: syntax error while parsing object key - unexpected end "
                "of input; expected string literal"},
        Refusal{R"({"id":"a-1","cmd":"get_timer" "args":{}})", R"("a-1")",
                "unreadable page call: parse error at line 1, column 36: syntax error while parsing object - unexpected string "
                "literal; expected '}'"},
        Refusal{R"({"cmd":"get_timer","args":{,"id":3})", std::nullopt,
                "unreadable page call: parse error at line 1, column 28: syntax error while parsing object key - unexpected ','; "
                "expected string literal"},
        Refusal{"", std::nullopt,
                "unreadable page call: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
                "input; expected '[', '{', or a literal"},
        Refusal{R"({"id":14,"cmd":"a","cmd":"b"})", "14", "unreadable page call: duplicate field `cmd`"},
        // Well-formed JSON of the wrong shape.
        Refusal{R"([1,"get_timer"])", std::nullopt, "unreadable page call: the message is not a JSON object"},
        Refusal{R"({"id":15,"args":{}})", "15", "unreadable page call: `cmd` must be the name of a command, as a text"},
        Refusal{R"({"id":16,"cmd":7})", "16", "unreadable page call: `cmd` must be the name of a command, as a text"},
        Refusal{R"({"id":17,"cmd":"x","bytes":[1,256]})", "17",
                "unreadable page call: `bytes` must be a list of numbers from 0 to 255"},
        Refusal{R"({"id":18,"cmd":"x","bytes":"AQI="})", "18",
                "unreadable page call: `bytes` must be a list of numbers from 0 to 255"}));

TEST(PageMessage, ReadsAWellFormedCallWithItsTextUnchanged) {
  // A surrogate pair is one character, and stays that character.
  PageMessage m = decode_page_message(R"({"id":3,"cmd":"import_overlay","args":{"path":"/tmp/\ud83d\ude00.zip"}})");
  ASSERT_FALSE(m.refusal.has_value()) << *m.refusal;
  EXPECT_EQ(m.id, "3");
  EXPECT_EQ(m.name, "import_overlay");
  EXPECT_EQ(std::get<Json>(m.payload).at("path").get<std::string>(), "/tmp/\xF0\x9F\x98\x80.zip");

  PageMessage bytes = decode_page_message(R"({"id":4,"cmd":"upload","bytes":[0,1,255]})");
  ASSERT_FALSE(bytes.refusal.has_value());
  EXPECT_EQ(std::get<Bytes>(bytes.payload), (Bytes{0, 1, 255}));

  // No arguments at all is an empty object, as the page sends for a call without any.
  PageMessage bare = decode_page_message(R"({"id":5,"cmd":"get_timer"})");
  ASSERT_FALSE(bare.refusal.has_value());
  EXPECT_EQ(std::get<Json>(bare.payload), Json::object());
}

TEST(PageMessage, AnswersCarryTheIdTheyWereAskedWith) {
  EXPECT_EQ(page_reply_text("7", Reply::raw_json(R"({"running":false})")), R"({"id":7,"reply":{"ok":true,"value":{"running":false}}})");
  EXPECT_EQ(page_reply_text(R"("a-1")", Reply::error("No \"active\" session")),
            R"({"id":"a-1","reply":{"ok":false,"value":"No \"active\" session"}})");
  EXPECT_EQ(page_reply_text(std::nullopt, Reply::error("x")), R"({"id":null,"reply":{"ok":false,"value":"x"}})");
  // The answer is JSON the page can read back, whatever the error text holds.
  auto back = halvo::rt::json::parse_strict(page_reply_text("1", Reply::error("line\nbreak \x01")));
  EXPECT_EQ(back.at("reply").at("value").get<std::string>(), "line\nbreak \x01");
}

}  // namespace
