// The calling convention of the command table: exact names, arguments decoded by key in the
// table's order before a body runs, the framework's argument error otherwise.
#include <gtest/gtest.h>

#include <set>

#include "commands/decode.hpp"
#include "commands_fixture.hpp"

namespace halvo::desktop::testing {
namespace {

using platform::shell::Bytes;
using platform::shell::Payload;

// Builds the framework's argument error text from the key, the command and a detail.
std::string invalid(const std::string& key, const std::string& command, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}
// For example missing("name", "connect_device") gives "invalid args `name` for command
// `connect_device`: command connect_device missing required key name".
std::string missing(const std::string& key, const std::string& command) {
  return invalid(key, command, "command " + command + " missing required key " + key);
}

class Decoding : public CommandsFixture {};

TEST_F(Decoding, TheTableHoldsThe32NamesOnce) {
  // The set removes duplicates, so a size of 32 means every name appears once, and each must be
  // registered in the app's command table.
  const auto names = command_names();
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 32u);
  for (auto name : names) EXPECT_TRUE(app.ipc().commands().contains(name)) << name;
}

TEST_F(Decoding, NamesMatchExactly) {
  // Case, surrounding spaces, a hyphen, a newline and the empty name all miss: the lookup trims
  // and folds nothing.
  for (const char* name : {"Get_timer", "get_timer ", " get_timer", "get-timer", "GET_TIMER", "get_timer\n", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name), error(std::string("Command ") + name + " not found"));
  }
}

// Each row: a command, a payload, and either the argument error or (empty) "the body ran",
// which shows as an answer that is no argument error.
TEST_F(Decoding, ArgumentShapes) {
  struct Case {
    std::string command;
    Payload payload;
    std::string argument_error;  // empty: the body ran
  };
  // Parses the text into a JSON payload; the bytes payload below is the other kind a call can
  // carry.
  auto j = [](const char* text) -> Payload { return Value::parse(text); };
  const Bytes bytes{1, 2, 3};
  // Keys are decoded in the table's order, so only the first failing key is reported, whatever the
  // later keys hold.
  const std::vector<Case> cases = {
      // No arguments: nothing is read, any payload will do.
      {"get_timer", j("{}"), ""},
      {"get_timer", j(R"({"running":"yes","extra":[1]})"), ""},
      {"get_timer", j("null"), ""},
      {"get_timer", j("[1,2]"), ""},
      {"get_timer", bytes, ""},
      {"get_ble_state", j("{}"), ""},
      {"get_monitor_state", j(R"({"x":1})"), ""},
      {"get_session_state", j("7"), ""},
      {"list_sessions", j("{}"), ""},
      {"get_overlay_state", j("{}"), ""},
      {"telemetry_get_consent", j("{}"), ""},
      {"toggle_overlay", j("[1]"), ""},
      {"is_overlay_visible", j("null"), ""},
      {"reload_desktop_overlay", bytes, ""},
      {"get_overlay_size", j(R"({"width":"x"})"), ""},
      {"reset_overlay_size", j("{}"), ""},
      // Two strings, decoded in order: the first failure names its key.
      {"connect_device", j("{}"), missing("address", "connect_device")},
      {"connect_device", j(R"({"address":"AA"})"), missing("name", "connect_device")},
      {"connect_device", j(R"({"name":"Strap"})"), missing("address", "connect_device")},
      {"connect_device", j(R"({"address":null,"name":"Strap"})"),
       invalid("address", "connect_device", "invalid type: null, expected a string")},
      {"connect_device", j(R"({"address":42,"name":"Strap"})"),
       invalid("address", "connect_device", "invalid type: integer `42`, expected a string")},
      {"connect_device", j(R"({"address":"AA","name":false})"),
       invalid("name", "connect_device", "invalid type: boolean `false`, expected a string")},
      {"connect_device", j(R"({"address":["AA"],"name":{}})"),
       invalid("address", "connect_device", "invalid type: sequence, expected a string")},
      {"connect_device", j(R"(["AA","Strap"])"), missing("address", "connect_device")},
      {"connect_device", j("null"), missing("address", "connect_device")},
      {"connect_device", bytes,
       invalid("address", "connect_device",
               "command connect_device expected a value for key address but the IPC call used a bytes payload")},
      {"connect_device", j(R"({"address":"AA","name":"Strap","extra":1})"), ""},
      {"export_session", j(R"({"path":"/tmp/x.csv"})"), missing("format", "export_session")},
      {"export_session", j(R"({"format":"csv"})"), missing("path", "export_session")},
      {"export_session", j(R"({"format":1.5,"path":"/tmp/x"})"),
       invalid("format", "export_session", "invalid type: floating point `1.5`, expected a string")},
      {"export_session", j(R"({"format":"csv","path":"/tmp/x.csv"})"), ""},
      {"set_export_format", j(R"({"format":{}})"),
       invalid("format", "set_export_format", "invalid type: map, expected a string")},
      {"set_export_format", j(R"({"format":"csv"})"), ""},
      {"reveal_session_folder", j("{}"), missing("path", "reveal_session_folder")},
      {"reveal_session_folder", j(R"({"path":""})"), ""},
      {"import_overlay", j(R"({"path":7})"), invalid("path", "import_overlay", "invalid type: integer `7`, expected a string")},
      {"import_overlay", j(R"({"path":"/nonexistent"})"), ""},
      {"delete_overlay", j(R"({"Name":"neon"})"), missing("name", "delete_overlay")},
      {"delete_overlay", j(R"({"name":"neon"})"), ""},
      {"set_active_overlay_desktop", j(R"({"name":null})"),
       invalid("name", "set_active_overlay_desktop", "invalid type: null, expected a string")},
      {"set_active_overlay_desktop", j(R"({"name":""})"), ""},
      {"set_active_overlay_obs", j(R"({"name":true})"),
       invalid("name", "set_active_overlay_obs", "invalid type: boolean `true`, expected a string")},
      {"set_active_overlay_obs", j(R"({"name":"neon"})"), ""},
      // Unsigned 32-bit whole numbers, the width first.
      {"set_overlay_size", j(R"({"height":1})"), missing("width", "set_overlay_size")},
      {"set_overlay_size", j(R"({"width":1.5,"height":"x"})"),
       invalid("width", "set_overlay_size", "invalid type: floating point `1.5`, expected an integer")},
      {"set_overlay_size", j(R"({"width":1,"height":-1})"),
       invalid("height", "set_overlay_size", "invalid value: integer `-1` out of range")},
      {"set_overlay_size", j(R"({"width":1,"height":1})"), ""},
      // A settings record, read by its own decoder.
      {"update_app_settings", j("{}"), missing("next", "update_app_settings")},
      {"update_app_settings", j(R"({"next":{"autoUpdateMode":"Silent"}})"),
       invalid("next", "update_app_settings",
               "unknown variant `Silent`, expected `notify` or `install` at key `autoUpdateMode`")},
      {"update_app_settings", j(R"({"next":{}})"), ""},
      // `props` is optional: missing and null are both absent; any other value is taken.
      {"telemetry_track", j("{}"), missing("event", "telemetry_track")},
      {"telemetry_track", j(R"({"event":3})"), invalid("event", "telemetry_track", "invalid type: integer `3`, expected a string")},
      {"telemetry_track", j(R"({"event":"theme_changed"})"), ""},
      {"telemetry_track", j(R"({"event":"theme_changed","props":null})"), ""},
      {"telemetry_track", j(R"({"event":"theme_changed","props":[1]})"), ""},
      {"telemetry_track", j(R"({"event":"theme_changed","props":"x"})"), ""},
      {"telemetry_track", bytes,
       invalid("event", "telemetry_track",
               "command telemetry_track expected a value for key event but the IPC call used a bytes payload")},
      // Booleans only from JSON booleans.
      {"telemetry_set_consent", j("{}"), missing("optIn", "telemetry_set_consent")},
      {"telemetry_set_consent", j(R"({"optin":true})"), missing("optIn", "telemetry_set_consent")},
      {"telemetry_set_consent", j(R"({"optIn":"false"})"),
       invalid("optIn", "telemetry_set_consent", "invalid type: string \"false\", expected a boolean")},
      {"telemetry_set_consent", j(R"({"optIn":0})"),
       invalid("optIn", "telemetry_set_consent", "invalid type: integer `0`, expected a boolean")},
      {"telemetry_set_consent", j(R"({"optIn":null})"),
       invalid("optIn", "telemetry_set_consent", "invalid type: null, expected a boolean")},
      {"telemetry_set_consent", j(R"({"optIn":true})"), ""},
  };
  for (const auto& c : cases) {
    // A bytes payload cannot be dumped as JSON, so the trace shows a marker instead.
    const std::string shown =
        std::holds_alternative<Bytes>(c.payload) ? "<bytes>" : std::get<Value>(c.payload).dump();
    SCOPED_TRACE(c.command + " " + shown);
    const Reply r = rt.block_on(app.invoke({"main", "halvo://localhost/"}, c.command, c.payload));
    if (c.argument_error.empty()) {
      // Bodies may fail for their own reasons, such as importing a missing path; only an answer
      // starting with "invalid args" counts as an argument error.
      EXPECT_TRUE(r.ok() || r.text().rfind("invalid args", 0) != 0) << r.text();
    } else {
      EXPECT_EQ(r, error(c.argument_error));
    }
  }
}

TEST_F(Decoding, AFailedArgumentLeavesTheBodyUnrun) {
  init_telemetry();
  tracked();
  // A connect that never ran tracks nothing and publishes no connecting state.
  auto rx = ble->state_receiver();
  EXPECT_EQ(call("connect_device", R"({"address":"0C:8C:DC:1A:2B:3C"})"), error(missing("name", "connect_device")));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tracked(), std::vector<Tracked>{});
  EXPECT_EQ(call("telemetry_set_consent", R"({"optIn":"false"})").ok(), false);
  // Consent still reads true: the body that would have turned it off never ran.
  EXPECT_TRUE(rt.block_on(telemetry->consent()));
}

// Widths and heights are unsigned 32-bit whole numbers, refused in every other form.
TEST(DecodingU32, WholeNumbersInRangeOnly) {
  using commands::u32;
  rt::Runtime runtime{rt::Runtime::manual()};
  platform::shell::testing::FakeApp app;
  std::vector<std::uint32_t> seen;
  auto probe = [&seen](commands::AppHandle&, std::uint32_t w, std::uint32_t h) -> commands::Task<Reply> {
    seen = {w, h};
    co_return Reply::null();
  };
  // Registers the probe on a fresh FakeApp with the same decoders, width then height, so only
  // decoding is exercised.
  app.ipc().commands().add("set_overlay_size", commands::command(probe, u32("width"), u32("height")));
  struct Case {
    const char* payload;
    std::string error;  // empty: decoded
    std::vector<std::uint32_t> values;
  };
  const auto bad_width = [](const std::string& detail) { return invalid("width", "set_overlay_size", detail); };
  // A -0 is taken as 0, while 150.0 and 1e2 are refused as floating point though whole; 4294967296
  // is one past the largest unsigned 32-bit value.
  const std::vector<Case> cases = {
      {R"({"width":150,"height":150})", "", {150, 150}},
      {R"({"width":0,"height":4294967295})", "", {0, 4294967295u}},
      {R"({"width":-0,"height":1})", "", {0, 1}},
      {R"({"width":150.0,"height":1})", bad_width("invalid type: floating point `150.0`, expected an integer"), {}},
      {R"({"width":1e2,"height":1})", bad_width("invalid type: floating point `100.0`, expected an integer"), {}},
      {R"({"width":1.5,"height":1})", bad_width("invalid type: floating point `1.5`, expected an integer"), {}},
      {R"({"width":-1,"height":1})", bad_width("invalid value: integer `-1` out of range"), {}},
      {R"({"width":4294967296,"height":1})", bad_width("invalid value: integer `4294967296` out of range"), {}},
      {R"({"width":"150","height":1})", bad_width("invalid type: string \"150\", expected an integer"), {}},
      {R"({"width":null,"height":1})", bad_width("invalid type: null, expected an integer"), {}},
      {R"({"width":true,"height":1})", bad_width("invalid type: boolean `true`, expected an integer"), {}},
      {R"({"height":1})", missing("width", "set_overlay_size"), {}},
      // The width comes first: a bad height is not looked at while the width is wrong.
      {R"({"width":-1,"height":"x"})", bad_width("invalid value: integer `-1` out of range"), {}},
      {R"({"width":1,"height":1.5})",
       invalid("height", "set_overlay_size", "invalid type: floating point `1.5`, expected an integer"), {}},
      {R"({"width":1})", missing("height", "set_overlay_size"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Cleared per case so a value from an earlier case cannot pass for this one.
    seen.clear();
    const Reply r =
        runtime.block_on(app.invoke({"main", "halvo://localhost/"}, "set_overlay_size", Value::parse(c.payload)));
    if (c.error.empty()) {
      EXPECT_EQ(r, Reply::null());
    } else {
      EXPECT_EQ(r, error(c.error));
    }
    EXPECT_EQ(seen, c.values);
  }
}

}  // namespace
}  // namespace halvo::desktop::testing
