// The telemetry commands against the real telemetry manager (a recording transport in place
// of the HTTPS client).
#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/telemetry/storage.hpp"

namespace halvo::desktop::testing {
namespace {

constexpr std::string_view TELEMETRY_LOG_TARGET = "halvo_telemetry::manager";

class TelemetryCommands : public CommandsFixture {
 protected:
  fs::path consent_file() const { return halvo::telemetry::telemetry_dir(home.app_dir()) / "consent.json"; }
};

TEST_F(TelemetryCommands, PropsAreTakenAsGivenAndTheCheckDecides) {
  init_telemetry();
  tracked();
  struct Case {
    const char* payload;
    std::vector<Tracked> queued;
    std::string refused_key;  // the error line's key when the event is dropped
  };
  const std::vector<Case> cases = {
      {R"({"event":"theme_changed"})", {{"theme_changed", Value::object()}}, ""},
      {R"({"event":"theme_changed","props":null})", {{"theme_changed", Value::object()}}, ""},
      {R"({"event":"theme_changed","props":{}})", {{"theme_changed", Value::object()}}, ""},
      {R"({"event":"theme_changed","props":{"theme_id":"light"}})", {{"theme_changed", Value{{"theme_id", "light"}}}}, ""},
      {R"({"event":"","props":{}})", {{"", Value::object()}}, ""},
      {R"({"event":"x","props":{"bpm":72}})", {}, "bpm"},
      {R"({"event":"x","props":{"BPM":72}})", {}, "BPM"},
      {R"({"event":"x","props":{"step":{"heartRate":60}}})", {}, "heartRate"},
      {R"({"event":"x","props":{"steps":[{"email":"a@b"}]}})", {}, "email"},
      // Not an object: passed on as it came; the payload then carries the version alone.
      {R"({"event":"x","props":[1,2]})", {{"x", Value::object()}}, ""},
      {R"({"event":"x","props":[{"email":"a@b"}]})", {{"x", Value::object()}}, ""},
      {R"({"event":"x","props":"text"})", {{"x", Value::object()}}, ""},
      {R"({"event":"x","props":7})", {{"x", Value::object()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    logs.clear();
    EXPECT_EQ(call("telemetry_track", c.payload), Reply::null());
    EXPECT_EQ(tracked(), c.queued);
    if (!c.refused_key.empty()) {
      const std::string event = Value::parse(c.payload).at("event");
      EXPECT_TRUE(logs.contains(rt::LogLevel::error, TELEMETRY_LOG_TARGET,
                                "telemetry: dropping event '" + event + "' \u2014 forbidden property '" + c.refused_key + "'"));
    }
  }
}

TEST_F(TelemetryCommands, TrackBeforeTheFirstInitIsDroppedWithAWarning) {
  EXPECT_EQ(call("telemetry_track", R"({"event":"theme_changed"})"), Reply::null());
  EXPECT_TRUE(logs.contains(rt::LogLevel::warn, TELEMETRY_LOG_TARGET, "Telemetry::track called before init(); dropping 'theme_changed'"));
  init_telemetry();
  EXPECT_EQ(tracked(), std::vector<Tracked>{}) << "the early event is not kept for later";
}

TEST_F(TelemetryCommands, ConsentIsTrueUntilTheFirstInitReadsTheStoredChoice) {
  fs::create_directories(consent_file().parent_path());
  ASSERT_FALSE(rt::write_file_atomic(consent_file(), R"({"optIn": false})"));
  EXPECT_EQ(call("telemetry_get_consent"), ok_json("true"));
  init_telemetry();
  EXPECT_EQ(call("telemetry_get_consent"), ok_json("false"));
  EXPECT_EQ(call("telemetry_track", R"({"event":"theme_changed"})"), Reply::null());
  EXPECT_EQ(tracked(), std::vector<Tracked>{});
}

TEST_F(TelemetryCommands, SetConsentStoresItAndAppliesAtOnce) {
  init_telemetry();
  tracked();
  EXPECT_EQ(call("telemetry_track", R"({"event":"before"})"), Reply::null());
  EXPECT_EQ(call("telemetry_set_consent", R"({"optIn":false})"), Reply::null());
  EXPECT_EQ(rt::read_file(consent_file()).value_or("<none>"), "{\n  \"optIn\": false\n}");
  EXPECT_EQ(call("telemetry_get_consent"), ok_json("false"));
  EXPECT_EQ(call("telemetry_track", R"({"event":"after"})"), Reply::null());
  // Withdrawn consent also drops what was still queued.
  EXPECT_EQ(tracked(), std::vector<Tracked>{});

  EXPECT_EQ(call("telemetry_set_consent", R"({"optIn":false})"), Reply::null()) << "the same value is stored again";
  EXPECT_EQ(call("telemetry_set_consent", R"({"optIn":true})"), Reply::null());
  EXPECT_EQ(rt::read_file(consent_file()).value_or("<none>"), "{\n  \"optIn\": true\n}");
  EXPECT_EQ(call("telemetry_track", R"({"event":"again"})"), Reply::null());
  EXPECT_EQ(tracked(), (std::vector<Tracked>{{"again", Value::object()}}));
}

TEST_F(TelemetryCommands, AConsentThatCannotBeStoredStillHoldsForTheRun) {
  init_telemetry();
  // A file where the telemetry folder should be: nothing can be written under it.
  fs::remove_all(consent_file().parent_path());
  ASSERT_FALSE(rt::write_file_atomic(consent_file().parent_path(), "in the way"));
  EXPECT_EQ(call("telemetry_set_consent", R"({"optIn":false})"), Reply::null());
  EXPECT_GE(logs.count(rt::LogLevel::warn, "halvo_telemetry::storage"), 1u);
  EXPECT_EQ(call("telemetry_get_consent"), ok_json("false"));
}

}  // namespace
}  // namespace halvo::desktop::testing
