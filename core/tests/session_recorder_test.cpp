/*
 * Tests for the session recorder: creating a session id, ignoring pushes after stop, summary
 * statistics, the recovery-file JSON text, decoding it back and writing it to disk. Most tests
 * build a SessionRecorder directly from an id, a start time, records and the active flag. They
 * then compare its output with literal expectations. VirtualTime pins "now" wherever the code
 * reads the clock. Helpers from session_support (at, record, tricky_sessions, TempDir,
 * CrashBeforeRename) build inputs and make the file-system failures happen on demand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>

#include "halvo/core/session/recorder.hpp"
#include "halvo/rt/testing.hpp"
#include "session_support.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace halvo::core::testing;
using namespace std::chrono_literals;

namespace {

// Fixture for the golden-byte and round-trip tests; optional fields other than raw_rr stay absent,
// so they show up as null in the encoded text.
SessionRecord golden_record() {
  SessionRecord r;
  r.timestamp = at("2026-03-01T10:15:42.501234500Z");
  r.elapsed_secs = 12.345;
  r.bpm = 72;
  r.sensor_contact = false;
  r.raw_rr = std::vector<double>{1000.0};
  r.raw_bytes = {16, 72, 0, 4};
  return r;
}

}  // namespace

TEST(SessionRecorder, IdentifierUsesUtcNotLocalTime) {
  // 00:30 on 1 March in a zone nine hours east of UTC is still 28 February in UTC.
  const char* old_tz = std::getenv("TZ");
  // The value is copied because a later setenv may overwrite the string getenv returned; it is
  // restored after the block so other tests keep their zone.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  {
    // The fixed clock means create reads exactly this instant, and the expected id drops the .25
    // fractional second.
    rt::VirtualTime vt(at("2026-02-28T15:30:00.25Z"));
    auto rec = SessionRecorder::create();
    EXPECT_EQ(rec.session_id, "session_20260228_153000");
    EXPECT_EQ(rec.start_time, at("2026-02-28T15:30:00.25Z"));
    EXPECT_TRUE(rec.active);
    EXPECT_TRUE(rec.records.empty());
    // Two creates within the same second must give equal ids, so ids are not unique per call.
    EXPECT_EQ(SessionRecorder::create().session_id, rec.session_id) << "same second, same identifier";
  }
  if (old_tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(SessionRecorder, PushAfterStopIsIgnoredAndStopRepeats) {
  // A push after stop must not add a record; the list stays at one, and a second stop returns the
  // same result as the first.
  SessionRecorder rec("s", at("2026-03-01T10:00:00Z"), {}, true);
  rec.push(record("2026-03-01T10:00:01Z", 70));
  auto first = rec.stop();
  rec.push(record("2026-03-01T10:00:02Z", 80));
  EXPECT_EQ(rec.records.size(), 1u);
  EXPECT_FALSE(rec.active);
  EXPECT_EQ(rec.stop(), first);
}

TEST(SessionSummary, Table) {
  const auto start = at("2026-03-01T10:00:00Z");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<SessionRecord> records;
    std::function<void(const SessionSummary&)> check;
  };
  // Each case builds an active recorder from its records and checks only the summary fields it is
  // about.
  const std::vector<Case> cases = {
      {"empty",
       {},
       [&](const SessionSummary& s) {
         // With no records the end time falls back to the start time, and numbers are zero. The
         // stress values are absent optionals rather than zero.
         EXPECT_EQ(s.end_time, start);
         EXPECT_EQ(s.duration_secs, 0.0);
         EXPECT_EQ(s.avg_bpm, 0.0);
         EXPECT_EQ(s.max_bpm, 0);
         EXPECT_EQ(s.min_bpm, 0);
         EXPECT_FALSE(s.peak_stress);
         EXPECT_FALSE(s.avg_stress);
         EXPECT_EQ(s.record_count, 0u);
       }},
      {"bpm 60, 0, 90 all count",
       {record("2026-03-01T10:00:01Z", 60), record("2026-03-01T10:00:02Z", 0), record("2026-03-01T10:00:03Z", 90)},
       [](const SessionSummary& s) {
         // A bpm of 0 is counted like any other value: (60 + 0 + 90) / 3 = 50, and the minimum
         // becomes 0.
         EXPECT_EQ(s.avg_bpm, 50.0);
         EXPECT_EQ(s.max_bpm, 90);
         EXPECT_EQ(s.min_bpm, 0);
         EXPECT_EQ(s.record_count, 3u);
       }},
      {"one record: min = max",
       {record("2026-03-01T10:00:01Z", 65535)},
       [](const SessionSummary& s) {
         // The largest bpm value comes through unchanged in the maximum, the minimum and the
         // average alike.
         EXPECT_EQ(s.max_bpm, 65535);
         EXPECT_EQ(s.min_bpm, 65535);
         EXPECT_EQ(s.avg_bpm, 65535.0);
       }},
      {"stress absent, 40, absent, 60",
       {record("2026-03-01T10:00:01Z", 70), record("2026-03-01T10:00:02Z", 70, 40.0),
        record("2026-03-01T10:00:03Z", 70), record("2026-03-01T10:00:04Z", 70, 60.0)},
       [](const SessionSummary& s) {
         // Absent stress values are left out of the average: (40 + 60) / 2 = 50, not 100 / 4 = 25.
         EXPECT_EQ(s.avg_stress, 50.0);
         EXPECT_EQ(s.peak_stress, 60.0);
       }},
      {"NaN stress never becomes the peak",
       {record("2026-03-01T10:00:01Z", 70, nan), record("2026-03-01T10:00:02Z", 70, 30.0)},
       [](const SessionSummary& s) { EXPECT_EQ(s.peak_stress, 30.0); }},
      {"milliseconds truncated: 59.9999 s gives 59.999",
       {record("2026-03-01T10:00:59.9999Z", 70)},
       [](const SessionSummary& s) { EXPECT_EQ(s.duration_secs, 59.999); }},
      {"end is the last appended, not the latest; clock went backwards",
       {record("2026-03-01T10:00:05Z", 70), record("2026-03-01T09:59:58.5005Z", 70)},
       [](const SessionSummary& s) {
         // The end time is taken from the last record pushed. So 09:59:58.5005 minus the 10:00:00
         // start is −1.4995 s, which is cut to whole milliseconds toward zero as −1.499.
         EXPECT_EQ(s.end_time, at("2026-03-01T09:59:58.5005Z"));
         EXPECT_EQ(s.duration_secs, -1.499);
       }},
  };
  // SCOPED_TRACE names the failing case, since all cases share the same assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecorder rec("sid", start, c.records, true);
    auto s = rec.summary();
    EXPECT_EQ(s.session_id, "sid");
    EXPECT_EQ(s.start_time, start);
    c.check(s);
  }
}

// Summary keys come out camelCase in field order. Absent stress values are written as null, and a
// zero duration keeps its decimal point as 0.0.
TEST(SessionSummary, JsonKeysInDeclarationOrderWithNulls) {
  SessionRecorder rec("session_20260301_101530", at("2026-03-01T10:15:30Z"), {}, true);
  EXPECT_EQ(rt::json::text_of(rec.summary()),
            R"({"sessionId":"session_20260301_101530","startTime":"2026-03-01T10:15:30Z",)"
            R"("endTime":"2026-03-01T10:15:30Z","durationSecs":0.0,"avgBpm":0.0,"maxBpm":0,"minBpm":0,)"
            R"("peakStress":null,"avgStress":null,"recordCount":0})");
}

// The top-level keys here are snake_case and the record keys camelCase. Both sets are in
// alphabetical order. Absent optionals are null, and the timestamp keeps all nine fractional
// digits.
TEST(RecoveryFile, OneRecordGoldenBytes) {
  SessionRecorder rec("session_20260301_101530", at("2026-03-01T10:15:30Z"), {golden_record()}, true);
  EXPECT_EQ(rec.encode_active(),
            R"({"records":[{"bpm":72,"elapsedSecs":12.345,"energyExpended":null,"pnn50":null,)"
            R"("rawBytes":[16,72,0,4],"rawRr":[1000.0],"rmssd":null,"sdnn":null,"sensorContact":false,)"
            R"("stress":null,"timestamp":"2026-03-01T10:15:42.501234500Z"}],)"
            R"("session_id":"session_20260301_101530","start_time":"2026-03-01T10:15:30Z"})");
}

// The recovery file is written directly; its bytes are those of the sorted JSON tree it
// replaced.
TEST(RecoveryFile, DirectTextIsTheTreeText) {
  // The tree gets its keys in the order session_id, start_time, records, but the golden text puts
  // records first. Equality therefore depends on dump ordering the keys itself.
  for (const auto& c : tricky_sessions()) {
    SCOPED_TRACE(c.label);
    SessionRecorder rec(c.id, c.start, c.records, true);
    rt::json::Value recs = rt::json::Value::array();
    for (const auto& r : rec.records) recs.push_back(record_tree<rt::json::Value>(r));
    rt::json::Value tree = rt::json::Value::object();
    tree["session_id"] = rec.session_id;
    tree["start_time"] = rt::rfc3339(rec.start_time);
    tree["records"] = std::move(recs);
    EXPECT_EQ(rec.encode_active(), rt::json::dump(tree));
  }
}

// Infinity and NaN both have no JSON number form; each must be written as null rather than failing
// the encode.
TEST(RecoveryFile, NonFiniteValuesBecomeNull) {
  auto r = golden_record();
  r.stress = std::numeric_limits<double>::infinity();
  r.rmssd = std::numeric_limits<double>::quiet_NaN();
  SessionRecorder rec("s", at("2026-03-01T10:15:30Z"), {r}, true);
  auto text = rec.encode_active();
  EXPECT_NE(text.find(R"("rmssd":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("stress":null)"), std::string::npos) << text;
}

// Record a fills every optional field, including the edge values 1e-7 and 0.0, while b has no
// raw_rr and an empty byte list. The decoded records must compare equal field by field.
TEST(RecoveryFile, RoundTripKeepsEveryField) {
  auto a = golden_record();
  a.sensor_contact = true;
  a.energy_expended = 65535;
  a.raw_rr = std::vector<double>{812.0, 790.54, 0.1};
  a.raw_bytes = {0, 255};
  a.stress = 41.25;
  a.rmssd = 38.5;
  a.sdnn = 1e-7;
  a.pnn50 = 0.0;
  auto b = golden_record();
  b.raw_rr.reset();
  b.raw_bytes.clear();
  b.timestamp = at("2026-03-01T10:15:43Z");
  SessionRecorder rec("session_x", at("2026-03-01T10:15:30.123Z"), {a, b}, true);
  auto back = SessionRecorder::decode_active(rec.encode_active());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value().session_id, "session_x");
  // A start time with milliseconds (.123) must survive the text round trip exactly.
  EXPECT_EQ(back.value().start_time, rec.start_time);
  EXPECT_EQ(back.value().records, rec.records);
  // A decoded recorder always comes back inactive, whatever the encoded session was.
  EXPECT_FALSE(back.value().active);
}

TEST(RecoveryFile, DecodeTable) {
  // The pinned clock supplies the default start time used when the file lacks a valid one.
  rt::VirtualTime vt(at("2026-05-05T05:05:05Z"));
  const std::string rec_ok =
      R"({"timestamp":"2026-03-01T10:15:42Z","elapsedSecs":1,"bpm":72,"sensorContact":true,"rawBytes":[0,72]})";
  // Builds a record carrying timestamp, elapsedSecs and sensorContact, so each failing case adds
  // only the fields under test.
  auto with_record = [](std::string fields) {
    return R"({"records":[{"timestamp":"2026-03-01T10:15:42Z","elapsedSecs":1.5,"sensorContact":true,)" + fields +
           "}]}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const SessionRecorder&)> ok;  // empty: must fail
    const char* error_part = "";
  };
  // In the unknown-keys case, rec_ok is cut before its closing brace so that stress and an unknown
  // key can be added to one record.
  const std::vector<Case> cases = {
      {"empty records: defaults", R"({"records":[]})",
       [](const SessionRecorder& r) {
         // Missing top-level id and start time take the defaults "recovered" and the current
         // (virtual) time instead of failing.
         EXPECT_EQ(r.session_id, "recovered");
         EXPECT_EQ(r.start_time, at("2026-05-05T05:05:05Z"));
         EXPECT_TRUE(r.records.empty());
         EXPECT_FALSE(r.active);
       }},
      {"start time with +01:00 converted to UTC",
       R"({"session_id":"a","start_time":"2026-03-01T11:15:30+01:00","records":[]})",
       [](const SessionRecorder& r) {
         EXPECT_EQ(r.session_id, "a");
         EXPECT_EQ(r.start_time, at("2026-03-01T10:15:30Z"));
       }},
      {"empty identifier stays empty", R"({"session_id":"","records":[]})",
       [](const SessionRecorder& r) { EXPECT_EQ(r.session_id, ""); }},
      {"identifier not a text", R"({"session_id":7,"start_time":"yesterday","records":[]})",
       [](const SessionRecorder& r) {
         // Wrong types at top level also fall back to the defaults. Wrong types inside a record,
         // by contrast, fail the whole decode, as the cases below show.
         EXPECT_EQ(r.session_id, "recovered");
         EXPECT_EQ(r.start_time, at("2026-05-05T05:05:05Z"));
       }},
      {"unknown keys ignored, stress null and missing are absent",
       R"({"extra":1,"records":[)" + rec_ok.substr(0, rec_ok.size() - 1) + R"(,"stress":null,"color":"red"},)" +
           rec_ok + "]}",
       [](const SessionRecorder& r) {
         ASSERT_EQ(r.records.size(), 2u);
         EXPECT_FALSE(r.records[0].stress);
         EXPECT_FALSE(r.records[1].stress);
         // An integer elapsedSecs of 1 is accepted as the number 1.0.
         EXPECT_EQ(r.records[0].elapsed_secs, 1.0);
         EXPECT_EQ(r.records[0].raw_bytes, (std::vector<std::uint8_t>{0, 72}));
       }},
      {"records missing", R"({"session_id":"a"})", nullptr, "null, expected a sequence"},
      {"records an object", R"({"records":{}})", nullptr, "expected a sequence"},
      {"top level an array", R"([])", nullptr, "expected a map"},
      {"record lacks rawBytes", with_record(R"("bpm":60)"), nullptr, "missing field `rawBytes`"},
      {"record lacks bpm", with_record(R"("rawBytes":[])"), nullptr, "missing field `bpm`"},
      {"bpm 70000 refused", with_record(R"("bpm":70000,"rawBytes":[])"), nullptr, "out of range"},
      {"bpm 72.5 refused", with_record(R"("bpm":72.5,"rawBytes":[])"), nullptr, "expected an integer"},
      {"bpm negative refused", with_record(R"("bpm":-1,"rawBytes":[])"), nullptr, "out of range"},
      {"byte 256 refused", with_record(R"("bpm":60,"rawBytes":[1,256])"), nullptr, "out of range"},
      {"energy 70000 refused", with_record(R"("bpm":60,"rawBytes":[],"energyExpended":70000)"), nullptr,
       "out of range"},
      {"rawRr holding text refused", with_record(R"("bpm":60,"rawBytes":[],"rawRr":["800"])"), nullptr,
       "expected a number"},
      {"contact as a number refused", R"({"records":[{"timestamp":"2026-03-01T10:15:42Z","elapsedSecs":1,"bpm":1,)"
                                      R"("sensorContact":1,"rawBytes":[]}]})",
       nullptr, "expected a boolean"},
      {"bad record timestamp", R"({"records":[{"timestamp":"10:15","elapsedSecs":1,"bpm":1,"sensorContact":true,)"
                               R"("rawBytes":[]}]})",
       nullptr, "invalid date-time"},
      {"one bad record among good ones", R"({"records":[)" + rec_ok + R"(,{"bpm":1}]})", nullptr, "in record 1"},
      {"empty text", "", nullptr, "syntax error"},
      {"invalid UTF-8", "{\"session_id\":\"\xff\",\"records\":[]}", nullptr, "UTF-8"},
      {"duplicate key refused", R"({"records":[],"records":[]})", nullptr, "duplicate field `records`"},
  };
  // Failure cases only require that the error message contains the listed fragment, such as the
  // record index or field name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SessionRecorder::decode_active(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      c.ok(r.value());
    } else {
      // ASSERT stops this case before r.error() is read on a success.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

// The −02:00 offset adds two hours, so 12:00 local is stored as 14:00 UTC.
TEST(RecoveryFile, RecordTimestampOffsetIsConvertedToUtc) {
  auto r = SessionRecorder::decode_active(
      R"({"records":[{"timestamp":"2026-03-01T12:00:00-02:00","elapsedSecs":0,"bpm":60,"sensorContact":false,)"
      R"("rawBytes":[]}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().records.at(0).timestamp, at("2026-03-01T14:00:00Z"));
}

TEST(RecoveryFile, WriteCreatesFoldersAndLoadReadsBack) {
  TempDir dir;
  // The folders a and b do not exist yet; the write must create them.
  auto path = dir / "a" / "b" / "active_session.json";
  SessionRecorder rec("session_1", at("2026-03-01T10:15:30Z"), {golden_record()}, true);
  ASSERT_TRUE(rec.write_active_file(path));
  // The file holds exactly the encode_active text, with nothing added.
  EXPECT_EQ(read(path), rec.encode_active());
  auto back = SessionRecorder::load_active_file(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value().records, rec.records);
}

TEST(RecoveryFile, CrashBeforeRenameLeavesPreviousFileWhole) {
  TempDir dir;
  auto path = dir / "active_session.json";
  SessionRecorder rec("session_1", at("2026-03-01T10:15:30Z"), {golden_record()}, true);
  ASSERT_TRUE(rec.write_active_file(path));
  const auto before = read(path);
  // This push makes the next write differ from the file already on disk.
  rec.push(golden_record());
  {
    // While this guard exists, the write fails after the temporary file is written and before it
    // is renamed over the target.
    CrashBeforeRename crash;
    EXPECT_FALSE(rec.write_active_file(path));
  }
  // The old content is still whole, and only the target file remains in the folder.
  EXPECT_EQ(read(path), before);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"active_session.json"}) << "no temporary file left behind";
}

TEST(RecoveryFile, FileSystemErrorsAreReported) {
  TempDir dir;
  // "plain" is a regular file, so using it as a folder in the next path must fail.
  write(dir / "plain", "x");
  SessionRecorder rec("s", at("2026-03-01T10:15:30Z"), {}, true);
  auto w = rec.write_active_file(dir / "plain" / "active_session.json");
  ASSERT_FALSE(w);
  EXPECT_FALSE(w.error().empty());

  auto missing = SessionRecorder::load_active_file(dir / "missing.json");
  ASSERT_FALSE(missing);
  // The message for a missing file carries the operating system's text rather than a generic
  // failure.
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  // Loading a path that is a directory must also fail with a non-empty message.
  auto folder = SessionRecorder::load_active_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().empty());
}
