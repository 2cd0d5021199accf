// The session commands against the real session manager, fed by the in-memory sensor through
// the link manager, the vitals loop and the session loop, in virtual time.
#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "halvo/core/session/recorder.hpp"
#include "halvo/rt/files.hpp"

namespace halvo::desktop::testing {
namespace {

// The session manager's log target, used to pick its lines out of the captured log.
constexpr std::string_view SESSION_LOG_TARGET = "halvo_core::session::manager";

class SessionCommands : public CommandsFixture {
 protected:
  fs::path sessions_dir() const { return home.app_dir() / "sessions"; }
  fs::path recovery_file() const { return sessions_dir() / "active_session.json"; }

  // The sensor must advertise before the scan so the scan can find it; the address in the payload
  // is STRAP's.
  void connect() {
    strap = sensor();
    ASSERT_TRUE(call("scan_devices").ok());
    ASSERT_EQ(call("connect_device", R"({"address":"0C:8C:DC:1A:2B:3C","name":"Polar H10"})"), Reply::null());
  }
  // Running until idle carries the reading through the link manager, the vitals loop and the
  // session loop before the test's next step.
  void beat(std::uint8_t bpm) {
    strap->notify_bpm(bpm);
    rt.run_until_idle();
  }
  // A recovery file as a crashed run leaves it.
  void leave_recovery_file(const std::string& id, int records) {
    std::vector<core::SessionRecord> recs;
    // Record i gets bpm 60 + i, so three records carry 60, 61 and 62.
    for (int i = 0; i < records; ++i) {
      core::SessionRecord r;
      r.timestamp = rt::system_now();
      r.bpm = static_cast<std::uint16_t>(60 + i);
      recs.push_back(r);
    }
    core::SessionRecorder crashed(id, rt::system_now(), recs, true);
    fs::create_directories(sessions_dir());
    ASSERT_TRUE(crashed.write_active_file(recovery_file()));
  }
  std::vector<std::string> session_files() const {
    std::vector<std::string> out;
    // The error_code overload makes a missing sessions folder give an empty list instead of
    // throwing; sorting keeps the comparison independent of directory order.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sessions_dir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static Value parsed(const Reply& r) { return Value::parse(r.text()); }

  std::shared_ptr<platform::testing::MemorySensor> strap;
};

// The four states of the held session against start, stop and recover; each row on a fresh
// application.
enum class From { none, recording, stopped, recovered };
struct Transition {
  From from;
  std::string command;
  bool active_after;
  std::string id_after;  // "new", "old", "crashed" (the recovery file's), or "" for none
  std::string label;
};
void PrintTo(const Transition& t, std::ostream* os) { *os << t.label; }

class SessionStateMachine : public SessionCommands, public ::testing::WithParamInterface<Transition> {};

TEST_P(SessionStateMachine, Transition) {
  const Transition& c = GetParam();
  connect();
  std::string old_id;
  // Recording and stopped both start a real session fed one beat; stopped then stops it, so the
  // manager still holds its identifier but is not active.
  if (c.from == From::recording || c.from == From::stopped) {
    old_id = parsed(call("start_session")).get<std::string>();
    beat(70);
    if (c.from == From::stopped) {
      ASSERT_TRUE(call("stop_session").ok());
    }
  } else if (c.from == From::recovered) {
    // A recovery file is left and recovered before the command, making the recovered session the
    // held one.
    leave_recovery_file("session_crashed_before", 2);
    old_id = "session_crashed_before";
    ASSERT_EQ(parsed(call("recover_session")).at("sessionId"), old_id);
  }
  // A second recovery file with three records and another identifier, so a recover command can be
  // told apart from the session held before.
  if (c.command == "recover_session") leave_recovery_file("session_crashed", 3);
  rt::VirtualTime::advance_clock(1s);  // a new identifier for a new start
  // Cleared so the log checks below see only the command under test.
  logs.clear();

  const Reply r = call(c.command);
  const auto state = sessions->state();
  EXPECT_EQ(state.active, c.active_after);
  // Only a stop with nothing held yields no identifier, and it answers with an error.
  if (c.id_after.empty()) {
    EXPECT_EQ(r, error("No active session"));
    EXPECT_EQ(state.session_id, std::nullopt);
  } else if (c.id_after == "new") {
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(state.session_id, parsed(r).get<std::string>());
    EXPECT_NE(state.session_id, old_id);
    EXPECT_EQ(state.record_count, 0u);
    EXPECT_TRUE(timer->state().running);
  } else if (c.id_after == "old") {
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(state.session_id, old_id);
  } else {
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(state.session_id, "session_crashed");
    EXPECT_EQ(parsed(r).at("recordCount"), 3);
  }
  if (c.from == From::recording && c.command == "start_session") {
    // The recording in progress was saved first, as a stop saves it.
    EXPECT_TRUE(fs::exists(sessions_dir() / (old_id + ".csv")));
    EXPECT_TRUE(logs.contains(rt::LogLevel::info, SESSION_LOG_TARGET, "Session stopped: " + old_id + " (1 records)"));
  }
  if (c.from == From::recording && c.command == "recover_session") {
    EXPECT_EQ(r, Reply::null()) << "a recording is never replaced by a recovery";
    EXPECT_TRUE(timer->state().running);
  }
  // A successful stop answers with the path of the held session's CSV file, even for a session
  // already stopped or recovered, and leaves the timer stopped.
  if (c.command == "stop_session" && !c.id_after.empty()) {
    EXPECT_EQ(parsed(r).at("savedPath"), (sessions_dir() / (old_id + ".csv")).string());
    EXPECT_FALSE(timer->state().running);
  }
}

// A recovered session is held but not active, and recovering again replaces it with the crashed
// one; of the four states only a recording blocks recovery.
INSTANTIATE_TEST_SUITE_P(
    AllStates, SessionStateMachine,
    ::testing::Values(Transition{From::none, "start_session", true, "new", "none_start"},
                      Transition{From::none, "stop_session", false, "", "none_stop"},
                      Transition{From::none, "recover_session", false, "crashed", "none_recover"},
                      Transition{From::recording, "start_session", true, "new", "recording_start"},
                      Transition{From::recording, "stop_session", false, "old", "recording_stop"},
                      Transition{From::recording, "recover_session", true, "old", "recording_recover"},
                      Transition{From::stopped, "start_session", true, "new", "stopped_start"},
                      Transition{From::stopped, "stop_session", false, "old", "stopped_stop"},
                      Transition{From::stopped, "recover_session", false, "crashed", "stopped_recover"},
                      Transition{From::recovered, "start_session", true, "new", "recovered_start"},
                      Transition{From::recovered, "stop_session", false, "old", "recovered_stop"},
                      Transition{From::recovered, "recover_session", false, "crashed", "recovered_recover"}),
    [](const ::testing::TestParamInfo<Transition>& i) { return i.param.label; });

TEST_F(SessionCommands, StartWhileRecordingSavesTheRunningSessionThenStartsAnew) {
  connect();
  const std::string first = parsed(call("start_session")).get<std::string>();
  beat(70);
  beat(72);
  // Same second: the saved file keeps its name and the new session gets one of its own at stop.
  const std::string second = parsed(call("start_session")).get<std::string>();
  EXPECT_EQ(second, first);
  // The new session is active with zero records in the stored csv format, and the timer restarted
  // from zero.
  EXPECT_EQ(sessions->state(), (core::SessionState{true, second, 0, core::ExportFormat::csv}));
  EXPECT_EQ(timer->state(), (core::TimerState{true, 0.0}));
  // No recovery file is left between the save and the new session's first record.
  EXPECT_FALSE(fs::exists(recovery_file()));
  // The running session is saved before its stop is logged, and both come before the new start is
  // logged.
  EXPECT_EQ(logs.texts(SESSION_LOG_TARGET),
            (std::vector<std::string>{"Session started: " + first,
                                      "Session saved to " + (sessions_dir() / (first + ".csv")).string(),
                                      "Session stopped: " + first + " (2 records)", "Session started: " + second}));
  beat(80);
  const Value stopped = parsed(call("stop_session"));
  EXPECT_EQ(stopped.at("summary").at("recordCount"), 1);
  // Stopping the second session, holding the one record from beat(80), gives it the suffixed name
  // and leaves the first file in place.
  EXPECT_EQ(session_files(), (std::vector<std::string>{first + ".csv", first + "_2.csv"})) << "both kept";
  const auto rows = rt::read_file(sessions_dir() / (first + ".csv")).value();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3) << "header and the two records of the first session";
}

TEST_F(SessionCommands, StopAnswersInTheKeyOrderAndGetSessionStateFollows) {
  EXPECT_EQ(call("get_session_state"),
            ok_json(R"({"active":false,"sessionId":null,"recordCount":0,"exportFormat":"csv"})"));
  EXPECT_EQ(call("stop_session"), error("No active session"));
  EXPECT_EQ(timer->state(), core::TimerState{}) << "a failed stop publishes nothing";
  const Reply started = call("start_session");
  const std::string id = parsed(started).get<std::string>();
  EXPECT_EQ(started.text(), "\"" + id + "\"") << "the identifier as a JSON string";
  // 2.5 seconds of virtual time between start and stop; get_timer later reports exactly this as
  // elapsedSecs 2.5.
  rt::VirtualTime::advance_clock(2500ms);
  const Reply r = call("stop_session");
  ASSERT_TRUE(r.ok());
  const auto keys = [](const rt::json::Ordered& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  // Parsed into an ordered object so the key order of the reply text is kept and can be checked.
  const auto answer = rt::json::Ordered::parse(r.text());
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"summary", "savedPath"}));
  EXPECT_EQ(keys(answer.at("summary")),
            (std::vector<std::string>{"sessionId", "startTime", "endTime", "durationSecs", "avgBpm", "maxBpm", "minBpm",
                                      "peakStress", "avgStress", "recordCount"}));
  EXPECT_EQ(answer.at("savedPath"), (sessions_dir() / (id + ".csv")).string());
  EXPECT_EQ(call("get_session_state"),
            ok_json(R"({"active":false,"sessionId":")" + id + R"(","recordCount":0,"exportFormat":"csv"})"));
  EXPECT_FALSE(timer->state().running);

  const Value listed = parsed(call("list_sessions"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("sessionId"), id);
  EXPECT_EQ(listed[0].at("format"), "csv");
  // The timer stays stopped at the elapsed time of the session.
  EXPECT_EQ(call("get_timer").text(), R"({"running":false,"elapsedSecs":2.5})");
}

TEST_F(SessionCommands, ExportFormats) {
  struct Case {
    std::string format;
    std::string answer_error;  // empty: null
    const char* stored;        // export_format.txt afterwards
    bool published;
  };
  // Matching ignores letter case but not surrounding spaces, and the stored value is lower case.
  // The format starts as csv, so JSON is a change; a format equal to the current one writes and
  // publishes nothing, so the file keeps json until Csv changes it.
  const std::vector<Case> cases = {
      {"JSON", "", "json", true},
      {"json", "", "json", false},  // already the format: nothing written or published
      {" csv", "Unknown format:  csv", "json", false},
      {"csv ", "Unknown format: csv ", "json", false},
      {"xml", "Unknown format: xml", "json", false},
      {"", "Unknown format: ", "json", false},
      {"Csv", "", "csv", true},
  };
  // Subscribed and marked before the loop so has_changed reflects only each row's command.
  auto rx = sessions->subscribe();
  rx.borrow_and_mark();
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.format + "'");
    const Value payload = {{"format", c.format}};
    EXPECT_EQ(call("set_export_format", payload), c.answer_error.empty() ? Reply::null() : error(c.answer_error));
    EXPECT_EQ(rt::read_file(home.app_dir() / "export_format.txt").value_or("<none>"), c.stored);
    EXPECT_EQ(rx.has_changed(), c.published);
    rx.borrow_and_mark();
  }
  // Only the two real changes are logged.
  EXPECT_EQ(logs.texts(SESSION_LOG_TARGET),
            (std::vector<std::string>{"Export format set to: json", "Export format set to: csv"}));
}

TEST_F(SessionCommands, ExportSessionKeepsItsPathRules) {
  // Before any session has been started, export fails for lack of data.
  EXPECT_EQ(call("export_session", Value{{"format", "csv"}, {"path", (home.root() / "x.csv").string()}}),
            error("No session data available"));
  call("start_session");
  ASSERT_TRUE(call("stop_session").ok());
  const fs::path target = home.root() / "out.json";
  EXPECT_EQ(call("export_session", Value{{"format", "json"}, {"path", target.string()}}), Reply::null());
  EXPECT_TRUE(Value::parse(rt::read_file(target).value()).contains("summary"));
  // Unlike set_export_format, export_session matches the format name case-sensitively.
  EXPECT_EQ(call("export_session", Value{{"format", "JSON"}, {"path", target.string()}}), error("Unknown format: JSON"));
  EXPECT_EQ(call("export_session", Value{{"format", "csv"}, {"path", "relative.csv"}}),
            error("Export path must be absolute: relative.csv"));
  // A path that is a symlink is refused, and the file it points to keeps its earlier JSON content.
  fs::create_symlink(target, home.root() / "link.csv");
  EXPECT_FALSE(call("export_session", Value{{"format", "csv"}, {"path", (home.root() / "link.csv").string()}}).ok());
  EXPECT_TRUE(Value::parse(rt::read_file(target).value()).contains("summary")) << "not written through the link";
}

TEST_F(SessionCommands, RevealShowsOnlyFilesOfTheSessionsFolder) {
  call("start_session");
  const std::string saved = parsed(call("stop_session")).at("savedPath").get<std::string>();
  ASSERT_FALSE(rt::write_file_atomic(home.root() / "outside.csv", "x"));
  fs::create_symlink(home.root() / "outside.csv", sessions_dir() / "escape.csv");
  // Lexically under the sessions folder, but the .. components lead outside it.
  const std::string dotted = (sessions_dir() / ".." / ".." / ".." / "outside.csv").string();
  const std::string missing = (sessions_dir() / "missing.csv").string();
  struct Case {
    std::string path;
    std::string error;  // empty: revealed
    fs::path revealed;
  };
  const std::string outside = "not inside the sessions folder";
  // A . component still reveals the saved file's plain path; the outside file, a symlink leaving
  // the folder, a dotted escape and the folder itself are refused, while a missing file and an
  // empty path report the system error text.
  const std::vector<Case> cases = {
      {saved, "", fs::path(saved)},
      {(sessions_dir() / "." / fs::path(saved).filename()).string(), "", fs::path(saved)},
      {(home.root() / "outside.csv").string(), "Failed to reveal " + (home.root() / "outside.csv").string() + ": " + outside, {}},
      {(sessions_dir() / "escape.csv").string(), "Failed to reveal " + (sessions_dir() / "escape.csv").string() + ": " + outside, {}},
      {dotted, "Failed to reveal " + dotted + ": " + outside, {}},
      {sessions_dir().string(), "Failed to reveal " + sessions_dir().string() + ": " + outside, {}},
      {missing, "Failed to reveal " + missing + ": No such file or directory", {}},
      {"", "Failed to reveal : Invalid argument", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    opener->revealed.clear();
    EXPECT_EQ(call("reveal_session_folder", Value{{"path", c.path}}), c.error.empty() ? Reply::null() : error(c.error));
    EXPECT_EQ(opener->revealed, c.error.empty() ? std::vector<fs::path>{c.revealed} : std::vector<fs::path>{});
  }
  // A failure of the opener itself is passed back, its text appended to the reveal message.
  opener->reveal_failure = "org.freedesktop.DBus.Error.ServiceUnknown: no file manager";
  EXPECT_EQ(call("reveal_session_folder", Value{{"path", saved}}),
            error("Failed to reveal " + saved + ": org.freedesktop.DBus.Error.ServiceUnknown: no file manager"));
}

}  // namespace
}  // namespace halvo::desktop::testing
