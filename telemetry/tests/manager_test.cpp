/*
 * Tests for the telemetry manager, run on a manual runtime with virtual time, a temporary data
 * folder and a fake transport that records each post. Each test builds a manager with `make()`,
 * drives it with `init()`, `telemetry_init_task`, `track`, `flush`, `set_consent` or `reset`, and
 * advances virtual time to fire the periodic flush task every 180 seconds. Assertions read the
 * files written under the telemetry folder, the manager's state, the posted bodies and the
 * captured log records. All managers in a test share one transport, so `posts` accumulates until a
 * test clears it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "halvo/rt/files.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/testing.hpp"
#include "halvo/rt/deadline.hpp"
#include "halvo/telemetry/manager.hpp"
#include "halvo/telemetry/storage.hpp"
#include "support/fake_transport.hpp"
#include "support/temp_dir.hpp"

using namespace halvo;
using namespace halvo::telemetry;
using namespace std::chrono_literals;
using halvo::telemetry::testing::FakeTransport;
using halvo::telemetry::testing::TempDir;
using rt::json::Value;

namespace {

constexpr const char* ENDPOINT = "https://api.test/v1/track";
constexpr const char* TELEMETRY_LOG_TARGET = "halvo_telemetry::manager";
constexpr const char* STORED_ID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

void write_raw(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

Value props(const char* json) { return Value::parse(json); }

class TelemetryTest : public ::testing::Test {
 protected:
  rt::VirtualTime vt;  // 2024-01-02T03:04:05Z
  // Manual runtime: nothing runs until `block_on`, `advance` or `run_until_idle` drives it, so
  // timer ticks happen only at explicit `advance` calls.
  rt::Runtime rt{rt::Runtime::manual()};
  TempDir dir;
  std::shared_ptr<FakeTransport> net = std::make_shared<FakeTransport>();

  // The flush tasks end with their managers; let them finish before the runtime goes.
  ~TelemetryTest() override { rt.run_until_idle(); }

  // Every manager in a test shares `net` and the temp folder, so a second `make()` sees the files
  // the first one wrote.
  std::shared_ptr<Telemetry> make(std::string endpoint = ENDPOINT) {
    return Telemetry::create(TelemetryConfig{std::move(endpoint), dir.path(), "0.1.1"}, net);
  }
  // Path inside the telemetry subfolder of the temp folder, where `anon_id` and `consent.json`
  // live.
  std::filesystem::path file(const char* name) const { return telemetry_dir(dir.path()) / name; }
  void track(Telemetry& t, const char* event, Value p = Value::object()) { rt.block_on(t.track(event, std::move(p))); }
  // Event names of one posted batch.
  std::vector<std::string> events_of(std::size_t post) const {
    std::vector<std::string> out;
    // `posts.at` throws on a missing index, so asking for a batch that was never posted fails the
    // test instead of reading garbage.
    for (const auto& e : Value::parse(net->posts.at(post).body)) out.push_back(e.at("event").get<std::string>());
    return out;
  }
  // `value()` throws when no identifier is set, so call this only after init or reset has created
  // one.
  std::string id_of(Telemetry& t) { return rt.block_on(t.state()).anon_id.value().to_string(); }
};

// Both first-launch events are queued by the init task: `install` with `os` and `version`, then
// `app_first_launch`. The debug record shows the init task passes its own `version`, which the
// payload builder replaces.
TEST_F(TelemetryTest, FirstStartCreatesTheIdentifierAndQueuesBothFirstLaunchEvents) {
  auto t = make();
  rt::LogCapture cap;
  rt.block_on(telemetry_init_task(t, "0.1.1"));
  const std::string id = id_of(*t);
  EXPECT_EQ(rt::read_file(file("anon_id")), id);
  EXPECT_FALSE(std::filesystem::exists(file("consent.json")));
  EXPECT_TRUE(rt.block_on(t->consent()));
  EXPECT_FALSE(rt.block_on(t->take_first_launch()));  // already taken by the init task
  EXPECT_TRUE(cap.contains(rt::LogLevel::debug, "halvo_telemetry::payload",
                           "telemetry: overriding caller-supplied 'version' on event 'app_first_launch'"));

  rt.block_on(t->flush());
  ASSERT_EQ(net->posts.size(), 1u);
  EXPECT_EQ(net->posts[0].url, ENDPOINT);
  // Exact wire form: keys in the order event, anonymousId, properties, timestamp; properties
  // sorted with `version` added; the timestamp is the virtual clock with three fractional digits.
  EXPECT_EQ(net->posts[0].body,
            "[{\"event\":\"install\",\"anonymousId\":\"" + id +
                "\",\"properties\":{\"os\":\"linux\",\"version\":\"0.1.1\"},\"timestamp\":\"2024-01-02T03:04:05.000Z\"},"
                "{\"event\":\"app_first_launch\",\"anonymousId\":\"" + id +
                "\",\"properties\":{\"version\":\"0.1.1\"},\"timestamp\":\"2024-01-02T03:04:05.000Z\"}]");
}

// Each case wipes the telemetry folder, writes the given files and starts a fresh manager.
// `new_id` means the stored text was absent or unparsable and a fresh identifier was written. Only
// the unreadable-id case queues the first-launch events: with consent off they are dropped, and an
// invalid consent file counts as absent, so opt-in stays true.
TEST_F(TelemetryTest, StartWithStoredFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> anon_id;
    std::optional<std::string> consent;
    bool opt_in;
    bool new_id;
    std::vector<std::string> first_events;
  };
  const std::vector<std::string> both = {"install", "app_first_launch"};
  const Case cases[] = {
      {"stored id, no consent file", std::string(STORED_ID) + "\n", std::nullopt, true, false, {}},
      {"braced upper-case id", "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}", std::nullopt, true, false, {}},
      {"stored id, consent off", std::string(STORED_ID), "{\n  \"optIn\": false\n}", false, false, {}},
      {"no id, consent off: events dropped", std::nullopt, "{\"optIn\": false}", false, true, {}},
      {"unreadable id", "not an id", std::nullopt, true, true, both},
      {"invalid consent file", std::string(STORED_ID), "{\"optIn\": \"no\"}", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(telemetry_dir(dir.path()));
    if (c.anon_id) write_raw(file("anon_id"), *c.anon_id);
    if (c.consent) write_raw(file("consent.json"), *c.consent);
    net->posts.clear();
    auto t = make();
    rt::LogCapture cap;
    rt.block_on(telemetry_init_task(t, "0.1.1"));
    EXPECT_EQ(rt.block_on(t->consent()), c.opt_in);
    const std::string id = id_of(*t);
    if (c.new_id) {
      EXPECT_NE(id, STORED_ID);
      EXPECT_EQ(rt::read_file(file("anon_id")), id);
    } else {
      EXPECT_EQ(id, STORED_ID);
      // `read_file` is compared with the optional from the case, so this also checks the file
      // still holds the bytes as written, braces and line feed included.
      EXPECT_EQ(rt::read_file(file("anon_id")), c.anon_id);  // not rewritten
    }
    // When the case wrote no consent file, the read result must equal nullopt, so start-up never
    // creates one.
    EXPECT_EQ(rt::read_file(file("consent.json")), c.consent);  // never written at start
    rt.block_on(t->flush());
    if (c.first_events.empty()) {
      EXPECT_TRUE(net->posts.empty());
    } else {
      ASSERT_EQ(net->posts.size(), 1u);
      EXPECT_EQ(events_of(0), c.first_events);
    }
    // Unreadable or invalid files must be handled quietly: no warning or error from the manager's
    // log target in any case.
    EXPECT_EQ(cap.count(rt::LogLevel::warn, TELEMETRY_LOG_TARGET) + cap.count(rt::LogLevel::error, TELEMETRY_LOG_TARGET), 0u);
  }
}

// Before `init()` consent reads true by default, but `track` drops the event with a warning; a
// later init does not bring it back, so the flush posts nothing.
TEST_F(TelemetryTest, BeforeInitEventsAreDroppedWithAWarningAndConsentReadsTrue) {
  auto t = make();
  rt::LogCapture cap;
  EXPECT_TRUE(rt.block_on(t->consent()));
  track(*t, "early");
  EXPECT_TRUE(cap.contains(rt::LogLevel::warn, TELEMETRY_LOG_TARGET, "Telemetry::track called before init(); dropping 'early'"));
  rt.block_on(t->init());
  rt.block_on(t->flush());
  EXPECT_TRUE(net->posts.empty());
}

// The error names the refused key as written (`BPM`, not lower-cased), and keys are found inside
// arrays of objects. A harmless nested object passes, so only `ok` is posted.
TEST_F(TelemetryTest, RefusedPropertiesDropTheEventWithAnErrorNamingTheKey) {
  auto t = make();
  rt.block_on(t->init());
  rt::LogCapture cap;
  track(*t, "hr_shown", props(R"({"BPM": 72})"));
  track(*t, "nested", props(R"({"data": [{"session_data": 1}]})"));
  track(*t, "ok", props(R"({"data": {"zone": 2}})"));
  EXPECT_TRUE(cap.contains(rt::LogLevel::error, TELEMETRY_LOG_TARGET,
                           "telemetry: dropping event 'hr_shown' \xE2\x80\x94 forbidden property 'BPM'"));
  EXPECT_TRUE(cap.contains(rt::LogLevel::error, TELEMETRY_LOG_TARGET,
                           "telemetry: dropping event 'nested' \xE2\x80\x94 forbidden property 'session_data'"));
  rt.block_on(t->flush());
  ASSERT_EQ(net->posts.size(), 1u);
  EXPECT_EQ(events_of(0), std::vector<std::string>{"ok"});
}

// The flush task ticks at 180 s, 360 s, 540 s and so on from init. Here the tick at 180 s sees an
// empty queue and posts nothing. The tick at 360 s sends `a` and `b` together, and the tick at 540
// s sends `c`. The ticks at 720 s and 900 s have nothing to send.
TEST_F(TelemetryTest, FlushTaskSendsOneBatchPerTickAndNothingForAnEmptyQueue) {
  auto t = make();
  rt.block_on(t->init());
  rt.advance(180s);  // empty queue at the first tick
  EXPECT_TRUE(net->posts.empty());

  track(*t, "a");
  track(*t, "b");
  rt.advance(179s);
  EXPECT_TRUE(net->posts.empty());
  rt.advance(1s);
  ASSERT_EQ(net->posts.size(), 1u);
  EXPECT_EQ(events_of(0), (std::vector<std::string>{"a", "b"}));

  track(*t, "c");
  rt.advance(180s);
  ASSERT_EQ(net->posts.size(), 2u);
  EXPECT_EQ(events_of(1), std::vector<std::string>{"c"});
  rt.advance(360s);
  EXPECT_EQ(net->posts.size(), 2u);
}

// One manager serves every case; each case scripts a single reply and tracks two events, so every
// warning reports a batch of 2.
TEST_F(TelemetryTest, DeliveryOutcomesAreLoggedAndTheBatchIsDropped) {
  struct Case {
    PostResult reply;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {PostResult::response(200), std::nullopt},
      {PostResult::response(204), std::nullopt},
      {PostResult::response(500), "telemetry: batch of 2 dropped (status=500 Internal Server Error)"},
      {PostResult::response(404), "telemetry: batch of 2 dropped (status=404 Not Found)"},
      {PostResult::response(302), "telemetry: batch of 2 dropped (status=302 Found)"},
      {PostResult::response(599), "telemetry: batch of 2 dropped (status=599 <unknown status code>)"},
      {PostResult::response(199), "telemetry: batch of 2 dropped (status=199 <unknown status code>)"},
      {PostResult::failure("Couldn't connect to server"),
       "telemetry: batch of 2 dropped (transport error): Couldn't connect to server"},
  };
  auto t = make();
  rt.block_on(t->init());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning.value_or("no warning"));
    net->posts.clear();
    net->replies = {c.reply};
    track(*t, "one");
    track(*t, "two");
    // The capture starts after the two `track` calls, so it holds only what the delivery itself
    // logged.
    rt::LogCapture cap;
    rt.advance(180s);
    ASSERT_EQ(net->posts.size(), 1u);
    if (c.warning) {
      EXPECT_EQ(cap.texts(TELEMETRY_LOG_TARGET), std::vector<std::string>{*c.warning});
      EXPECT_EQ(cap.count(rt::LogLevel::warn, TELEMETRY_LOG_TARGET), 1u);
    } else {
      EXPECT_TRUE(cap.texts(TELEMETRY_LOG_TARGET).empty());
    }
    // Not retried: the next tick sends only what came after.
    track(*t, "later");
    rt.advance(180s);
    ASSERT_EQ(net->posts.size(), 2u);
    EXPECT_EQ(events_of(1), std::vector<std::string>{"later"});
  }
}

// The session task queues `app_session` behind `before_exit` and flushes with a two-second limit.
// The hanging transport sleeps a virtual day, so only the limit ends the wait: at 1999 ms the task
// is still waiting, and at 2000 ms it returns without logging.
TEST_F(TelemetryTest, ExitFlushSendsTheSessionEventAndGivesUpAfterTwoSeconds) {
  auto t = make();
  rt.block_on(t->init());
  track(*t, "before_exit");
  net->hang = true;
  bool done = false;
  rt::LogCapture cap;
  rt.spawn([](std::shared_ptr<Telemetry> tel, bool& flag) -> rt::Task<void> {
    co_await telemetry_session_task(std::move(tel), 42);
    flag = true;
  }(t, done));
  rt.advance(1999ms);
  ASSERT_EQ(net->posts.size(), 1u);
  EXPECT_FALSE(done);
  const Value batch = Value::parse(net->posts[0].body);
  EXPECT_EQ(batch.at(1).at("event"), "app_session");
  // The properties are `duration_seconds` from the task argument plus the added `version`, in
  // sorted order.
  EXPECT_EQ(rt::json::dump(batch.at(1).at("properties")), R"({"duration_seconds":42,"version":"0.1.1"})");
  rt.advance(1ms);
  EXPECT_TRUE(done);
  EXPECT_TRUE(cap.texts(TELEMETRY_LOG_TARGET).empty());
  // The abandoned batch is gone, not put back.
  net->hang = false;
  rt.block_on(t->flush());
  EXPECT_EQ(net->posts.size(), 1u);
}

// When the post answers at once, the session task finishes without advancing virtual time at all.
TEST_F(TelemetryTest, ExitFlushThatAnswersInTimeEndsAtOnce) {
  auto t = make();
  rt.block_on(t->init());
  const auto start = rt::mono_now();
  rt.block_on(telemetry_session_task(t, 7));
  EXPECT_EQ(rt::mono_now(), start);
  ASSERT_EQ(net->posts.size(), 1u);
  EXPECT_EQ(events_of(0), std::vector<std::string>{"app_session"});
}

// Opting out writes the pretty-printed consent file, empties the queue and drops later events
// silently. Neither the 180 s tick nor an explicit flush posts anything. Opting back in rewrites
// the file and sends only events tracked after it.
TEST_F(TelemetryTest, OptOutEmptiesTheQueueAndSendsNothingUntilOptIn) {
  auto t = make();
  rt.block_on(t->init());
  track(*t, "queued_before");
  rt::LogCapture cap;
  rt.block_on(t->set_consent(false));
  EXPECT_EQ(rt::read_file(file("consent.json")), "{\n  \"optIn\": false\n}");
  EXPECT_FALSE(rt.block_on(t->consent()));
  track(*t, "while_off");
  rt.advance(180s);
  rt.block_on(t->flush());
  EXPECT_TRUE(net->posts.empty());
  EXPECT_TRUE(cap.records().empty());  // opt-out drops silently

  rt.block_on(t->set_consent(true));
  EXPECT_EQ(rt::read_file(file("consent.json")), "{\n  \"optIn\": true\n}");
  track(*t, "after_on");
  rt.block_on(t->flush());
  ASSERT_EQ(net->posts.size(), 1u);
  EXPECT_EQ(events_of(0), std::vector<std::string>{"after_on"});
}

// Reset makes a fresh identifier and writes it to disk. It deletes the consent file, so consent
// falls back to true, and it empties the queue, so `old` is never sent. It logs nothing. A manager
// started afterwards reads the new identifier from disk, so it sees no first launch.
TEST_F(TelemetryTest, ResetStartsOverWithANewIdentifierAndAnEmptyQueue) {
  auto t = make();
  rt.block_on(t->init());
  rt.block_on(t->set_consent(false));
  rt.block_on(t->set_consent(true));
  const std::string old_id = id_of(*t);
  track(*t, "old");
  rt::LogCapture cap;
  rt.block_on(t->reset());
  EXPECT_TRUE(cap.records().empty());
  const std::string new_id = id_of(*t);
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(rt::read_file(file("anon_id")), new_id);
  EXPECT_FALSE(std::filesystem::exists(file("consent.json")));
  EXPECT_TRUE(rt.block_on(t->consent()));
  track(*t, "new");
  rt.advance(180s);
  ASSERT_EQ(net->posts.size(), 1u);
  EXPECT_EQ(events_of(0), std::vector<std::string>{"new"});
  EXPECT_EQ(Value::parse(net->posts[0].body).at(0).at("anonymousId"), new_id);
  // The next start reads the new identifier: no first-launch events.
  auto next = make();
  rt.block_on(telemetry_init_task(next, "0.1.1"));
  EXPECT_EQ(id_of(*next), new_id);
  EXPECT_FALSE(rt.block_on(next->state()).first_launch);
}

// Reset on a manager that never ran init, with no telemetry folder, still writes `anon_id`. It
// leaves the state initialized, opted in, marked as a first launch and holding an identifier.
TEST_F(TelemetryTest, ResetWithoutAFolderLogsNothing) {
  auto t = make();
  rt::LogCapture cap;
  rt.block_on(t->reset());
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(std::filesystem::exists(file("anon_id")));
  const TelemetryState s = rt.block_on(t->state());
  EXPECT_TRUE(s.initialized && s.opt_in && s.first_launch && s.anon_id);
}

// Init at 0 s starts the only flush task, with ticks at 180 s and 360 s. The second init rereads
// nothing: the deleted file stays deleted, and the identifier is unchanged.
TEST_F(TelemetryTest, InitRunsOnceAndStartsOneFlushTask) {
  auto t = make();
  rt.block_on(t->init());
  const std::string id = id_of(*t);
  rt.advance(90s);
  std::filesystem::remove(file("anon_id"));
  rt.block_on(t->init());  // changes nothing, starts no second task
  EXPECT_EQ(id_of(*t), id);
  EXPECT_FALSE(std::filesystem::exists(file("anon_id")));
  rt.advance(91s);  // t = 181 s: the task's tick at 180 s has passed
  track(*t, "x");
  rt.advance(89s);  // t = 270 s: a second task started at 90 s would send now
  EXPECT_TRUE(net->posts.empty());
  rt.advance(90s);
  EXPECT_EQ(net->posts.size(), 1u);
}

// Reset alone marks the manager initialized, but a later `init()` must still start the flush task,
// or `x` would never be posted.
TEST_F(TelemetryTest, InitAfterAResetStillStartsTheFlushTask) {
  auto t = make();
  rt.block_on(t->reset());
  const std::string id = id_of(*t);
  rt.block_on(t->init());
  EXPECT_EQ(id_of(*t), id);
  track(*t, "x");
  rt.advance(180s);
  EXPECT_EQ(net->posts.size(), 1u);
}

// With an empty endpoint the 180 s tick drops the batch of 1 with a single debug record. The later
// flush finds an empty queue and logs nothing more.
TEST_F(TelemetryTest, WithoutAnEndpointNothingLeavesTheMachine) {
  auto t = make("");
  rt.block_on(t->init());
  track(*t, "a");
  rt::LogCapture cap;
  rt.advance(180s);
  rt.block_on(t->flush());
  EXPECT_TRUE(net->posts.empty());
  EXPECT_EQ(cap.count(rt::LogLevel::debug, TELEMETRY_LOG_TARGET), 1u);
  EXPECT_EQ(cap.texts(TELEMETRY_LOG_TARGET).at(0).rfind("telemetry: batch of 1 dropped", 0), 0u);
}

// A plain file sits where the telemetry folder belongs, so every save fails. The manager keeps the
// identifier and the opt-out in memory. The four storage warnings match the count the storage test
// gets for one `anon_id` save plus one consent save.
TEST_F(TelemetryTest, UnwritableFolderKeepsTheValuesInMemory) {
  write_raw(telemetry_dir(dir.path()), "a file in the way");
  auto t = make();
  rt::LogCapture cap;
  rt.block_on(telemetry_init_task(t, "0.1.1"));
  rt.block_on(t->set_consent(false));
  EXPECT_FALSE(rt.block_on(t->consent()));
  EXPECT_TRUE(rt.block_on(t->state()).anon_id.has_value());
  EXPECT_EQ(cap.count(rt::LogLevel::warn, "halvo_telemetry::storage"), 4u);
}

// Without a home there is no application-data folder: nothing is read or written, not even in
// the working folder, and the process runs on with a fresh identifier in memory.
TEST_F(TelemetryTest, WithoutAHomeNothingIsWritten) {
  // Both variables are saved and unset only around `standard_config`, then restored before any
  // assertion, so a failing check cannot leave the process environment changed.
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved_home = home ? home : "", saved_xdg = xdg ? xdg : "";
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  const TelemetryConfig c = standard_config("0.1.1");
  if (home) setenv("HOME", saved_home.c_str(), 1);
  if (xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  EXPECT_EQ(c.data_dir, std::filesystem::path());
  EXPECT_EQ(c.app_version, "0.1.1");
  EXPECT_EQ(c.endpoint, track_endpoint());
  if (!c.endpoint.empty()) {
    EXPECT_EQ(c.endpoint.rfind("https://", 0), 0u);
    // `/v1/track` is 9 characters, so this compares the endpoint's suffix.
    EXPECT_EQ(c.endpoint.substr(c.endpoint.size() - 9), "/v1/track");
  }

  const auto cwd = std::filesystem::current_path();
  // The working folder is switched to the empty temp folder, so any relative-path write would land
  // there and make `dir.names()` non-empty.
  std::filesystem::current_path(dir.path());
  {
    auto t = Telemetry::create(TelemetryConfig{ENDPOINT, c.data_dir, "0.1.1"}, net);
    rt::LogCapture cap;
    rt.block_on(telemetry_init_task(t, "0.1.1"));
    rt.block_on(t->set_consent(false));
    rt.block_on(t->reset());
    EXPECT_TRUE(rt.block_on(t->state()).anon_id.has_value());
    EXPECT_EQ(cap.count(rt::LogLevel::warn, "halvo_telemetry::storage"), 0u);
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
