/*
 * Drives SessionManager end to end in virtual time through Rig, which stands in for the Bluetooth
 * side. The test pushes measurements and their vitals snapshots over broadcast channels and the
 * link state over a watch, then runs the manual runtime until idle so the manager's loop has
 * consumed them. Recording, periodic and link-loss flushes to the recovery file, stop and save,
 * discard, recovery of a crashed run, export and the format setting are checked through files on
 * disk, the published state, the timer and captured log lines. Records pair a measurement with the
 * snapshot carrying the same sequence number, and the lag tests check this when either receiver
 * overflows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

#include "halvo/core/session/manager.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/testing.hpp"
#include "session_support.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace halvo::core::testing;
using namespace std::chrono_literals;

namespace {

using rt::LogLevel;

// The manager with stand-ins for the Bluetooth side: the test sends the measurements, their
// vitals snapshots and the link state itself, in virtual time.
struct Rig {
  // The capacities bound the two broadcast channels, so a small one lets a test make a receiver
  // lag. The receivers subscribe in the initializer list, which relies on hr_tx and vitals_tx
  // being declared before hr_rx and vitals_rx, since members are built in declaration order.
  explicit Rig(std::size_t hr_capacity = 256, std::size_t vitals_capacity = 256)
      : hr_tx(rt::Broadcast<HrMeasurement>::channel(hr_capacity)),
        vitals_tx(rt::Broadcast<VitalsSnapshot>::channel(vitals_capacity)),
        hr_rx(hr_tx.subscribe()),
        vitals_rx(vitals_tx.subscribe()) {
    // The link state starts idle.
    auto [tx, rx] = rt::Watch<BleState>::channel(BleState::idle());
    ble_tx = std::move(tx);
    ble_rx = std::move(rx);
    // Both paths sit in the temporary folder. Nothing is created there yet.
    config.sessions_dir = dir / "sessions";
    config.export_format_file = dir / "export_format.txt";
  }

  // Builds the manager and starts its loop.
  SessionManager& make() {
    // The receivers are moved into the manager, so make can only be called once per Rig. probe
    // subscribes to the manager's published state.
    mgr = std::make_shared<SessionManager>(std::move(hr_rx), std::move(vitals_rx), std::move(ble_rx), processor, timer,
                                           config);
    probe = mgr->subscribe();
    // The loop coroutine holds its own shared_ptr copy and sets loop_ended when session_task
    // returns, which is how the input-closing test sees the loop end. Running until idle lets the
    // loop start before the test acts.
    runtime.spawn([](std::shared_ptr<SessionManager> m, bool& done) -> rt::Task<void> {
      co_await session_task(std::move(m));
      done = true;
    }(mgr, loop_ended));
    runtime.run_until_idle();
    return *mgr;
  }

  template <class T>
  T run(rt::Task<T> t) {
    return runtime.block_on(std::move(t));
  }

  HrMeasurement measurement(std::uint16_t bpm) {
    HrMeasurement m;
    m.bpm = bpm;
    m.sensor_contact = true;
    m.raw_bytes = {0x06, static_cast<std::uint8_t>(bpm)};
    // Timestamp from the virtual monotonic clock. seq rises from 1 and is the key that pairs a
    // measurement with its snapshot.
    m.timestamp = rt::mono_now();
    m.seq = next_seq++;
    return m;
  }
  static VitalsSnapshot snapshot_for(const HrMeasurement& m, double stress) {
    VitalsSnapshot v;
    v.bpm = 1;  // never copied into a record: the measurement's own fields are
    v.stress = stress;
    // Only the sequence number ties this snapshot to its measurement.
    v.seq = m.seq;
    return v;
  }
  // One measurement and its snapshot (stress = bpm / 2), then the loop runs.
  void feed(std::uint16_t bpm) {
    auto m = measurement(bpm);
    hr_tx.send(m);
    // Stress is half the bpm, so feed(70) records stress 35.
    vitals_tx.send(snapshot_for(m, bpm / 2.0));
    runtime.run_until_idle();
  }
  void link(BleState s) {
    ble_tx.send(std::move(s));
    runtime.run_until_idle();
  }

  // Whether a state was published since the last call.
  bool published() {
    // Marking after the read makes each call report only publishes since the previous call.
    bool changed = probe.has_changed();
    probe.borrow_and_mark();
    return changed;
  }
  fs::path active_file() const { return config.sessions_dir / "active_session.json"; }
  std::size_t flushed_records() const {
    // An absent or unreadable recovery file counts as zero records.
    auto r = SessionRecorder::load_active_file(active_file());
    return r ? r.value().records.size() : 0;
  }
  // A recovery file as an earlier, crashed run would have left it.
  void leave_recovery_file(const std::string& id, int records) {
    std::vector<SessionRecord> recs;
    // Record i is stamped at second i after 08:00 with bpm 60 + i. The single-digit seconds field
    // limits this helper to fewer than ten records.
    for (int i = 0; i < records; ++i) recs.push_back(record("2026-02-01T08:00:0" + std::to_string(i) + "Z", 60 + i));
    SessionRecorder r(id, at("2026-02-01T07:59:59Z"), recs, true);
    fs::create_directories(config.sessions_dir);
    ASSERT_TRUE(r.write_active_file(active_file()));
  }

  // The virtual clock starts at 10:15:30, which is why a session started at once is named
  // session_20260301_101530.
  rt::VirtualTime vt{at("2026-03-01T10:15:30Z")};
  // The manual runtime does work only when the test advances or runs it.
  rt::Runtime runtime{rt::Runtime::manual()};
  TempDir dir;
  SessionConfig config;
  rt::Broadcast<HrMeasurement>::Sender hr_tx;
  rt::Broadcast<VitalsSnapshot>::Sender vitals_tx;
  rt::Watch<BleState>::Sender ble_tx;
  SessionManager::HrReceiver hr_rx;
  SessionManager::VitalsReceiver vitals_rx;
  SessionManager::BleReceiver ble_rx;
  // The processor is only reset by the manager; its own input is never fed.
  rt::Broadcast<HrMeasurement>::Sender unused_hr = rt::Broadcast<HrMeasurement>::channel(1);
  std::shared_ptr<VitalsProcessor> processor = std::make_shared<VitalsProcessor>(unused_hr.subscribe());
  std::shared_ptr<Timer> timer = std::make_shared<Timer>();
  std::shared_ptr<SessionManager> mgr;
  SessionManager::StateReceiver probe;
  std::uint64_t next_seq = 1;
  bool loop_ended = false;
};

}  // namespace

// While not recording, measurements are consumed but cause no publish, no folder and no log, even
// 61 s later, past the flush interval.
TEST(SessionManager, NothingIsRecordedOrPublishedWhileNotRecording) {
  Rig rig;
  auto& m = rig.make();
  rt::LogCapture cap;
  rig.feed(70);
  EXPECT_FALSE(rig.published());
  // State fields in order: active, session identifier, record count, export format.
  EXPECT_EQ(m.state(), (SessionState{false, std::nullopt, 0, ExportFormat::csv}));
  rig.runtime.advance(61s);
  rig.feed(71);
  EXPECT_FALSE(rig.published());
  EXPECT_FALSE(fs::exists(rig.config.sessions_dir)) << "no folder, no file";
  EXPECT_TRUE(cap.texts(SESSION_LOG_TARGET).empty());
}

TEST(SessionManager, RecordsEachMeasurementWithItsOwnVitals) {
  Rig rig;
  auto& m = rig.make();
  auto id = rig.run(m.start());
  EXPECT_EQ(id, "session_20260301_101530");
  EXPECT_TRUE(rig.published());
  // Start sets the timer running from zero.
  EXPECT_EQ(rig.timer->state(), (TimerState{true, 0.0}));

  // After 2.5 s the record is stamped 10:15:32.5 with elapsed 2.5. Energy and RR come from the
  // measurement and the metrics from the snapshot, while the snapshot's own raw_rr of 1.0 and bpm
  // of 1 are left out.
  rig.runtime.advance(2500ms);
  auto meas = rig.measurement(72);
  meas.energy_expended = 9;
  meas.rr_intervals = RrIntervals{812.0, 790.5};
  auto snap = Rig::snapshot_for(meas, 41.5);
  snap.rmssd = 30.0;
  snap.sdnn = 40.0;
  snap.pnn50 = 5.0;
  snap.raw_rr = RrIntervals{1.0};
  rig.hr_tx.send(meas);
  rig.vitals_tx.send(snap);
  rig.runtime.run_until_idle();

  EXPECT_TRUE(rig.published());
  EXPECT_EQ(m.state(), (SessionState{true, id, 1, ExportFormat::csv}));
  rig.feed(80);
  EXPECT_TRUE(rig.published());
  EXPECT_EQ(m.state().record_count, 2u);

  auto stopped = rig.run(m.stop());
  ASSERT_TRUE(stopped);
  const auto& sum = stopped.value().summary;
  EXPECT_EQ(sum.record_count, 2u);
  // Both records fall at 10:15:32.5, since feed(80) does not advance time. feed(80) gives stress
  // 40, so the peak stays 41.5.
  EXPECT_EQ(sum.end_time, at("2026-03-01T10:15:32.5Z"));
  EXPECT_EQ(sum.peak_stress, 41.5);

  SessionRecord want;
  want.timestamp = at("2026-03-01T10:15:32.5Z");
  want.elapsed_secs = 2.5;
  want.bpm = 72;
  want.sensor_contact = true;
  want.energy_expended = 9;
  want.raw_rr = std::vector<double>{812.0, 790.5};
  want.raw_bytes.assign(meas.raw_bytes.begin(), meas.raw_bytes.end());
  want.stress = 41.5;
  want.rmssd = 30.0;
  want.sdnn = 40.0;
  want.pnn50 = 5.0;
  ASSERT_TRUE(stopped.value().saved_path);
  const std::string text = read(*stopped.value().saved_path);
  // Skips the header line and compares only the first data row.
  EXPECT_EQ(text.substr(text.find('\n') + 1, csv_row(want).size()), csv_row(want));
}

TEST(SessionManager, FlushesAtSixtyAndOneHundredTwentySecondsNotAtStart) {
  Rig rig;
  auto& m = rig.make();
  (void)rig.run(m.start());
  // Starting writes no recovery file.
  EXPECT_FALSE(fs::exists(rig.active_file()));
  std::vector<std::pair<int, std::size_t>> flushes;  // (second, records in the file)
  std::size_t last = 0;
  // One measurement per second. The file first holds 60 records at second 60, then 120 at second
  // 120, and nothing changes in between or up to 150.
  for (int s = 1; s <= 150; ++s) {
    rig.runtime.advance(1s);
    rig.feed(60);
    if (auto n = rig.flushed_records(); n != last) {
      flushes.emplace_back(s, n);
      last = n;
    }
  }
  EXPECT_EQ(flushes, (std::vector<std::pair<int, std::size_t>>{{60, 60}, {120, 120}}));
}

TEST(SessionManager, ConnectionLostFlushesOnlyWhileRecording) {
  Rig rig;
  auto& m = rig.make();
  rt::LogCapture cap;
  // Link loss before any recording writes and logs nothing.
  rig.link(BleState::connection_lost("Strap", "0C:8C:DC:1A:2B:3C"));
  EXPECT_FALSE(fs::exists(rig.active_file()));
  EXPECT_TRUE(cap.texts(SESSION_LOG_TARGET).empty());

  (void)rig.run(m.start());
  rig.feed(70);
  rig.feed(71);
  // Connected, reconnecting and idle never flush, and only connection_lost does.
  for (auto s : {BleState::connected("Strap", "0C:8C:DC:1A:2B:3C"),
                 BleState::reconnecting("Strap", "0C:8C:DC:1A:2B:3C", rt::mono_now()), BleState::idle()}) {
    rig.link(s);
    EXPECT_FALSE(fs::exists(rig.active_file())) << status_text(s.status);
  }
  rig.link(BleState::connection_lost("Strap", "0C:8C:DC:1A:2B:3C"));
  // The link-loss flush writes both records and the loop keeps running.
  EXPECT_TRUE(cap.contains(LogLevel::info, SESSION_LOG_TARGET, "BLE connection lost \u2014 flushing session for crash recovery"));
  EXPECT_EQ(rig.flushed_records(), 2u);
  EXPECT_FALSE(rig.loop_ended) << "the recording goes on";
  rig.feed(72);
  EXPECT_EQ(m.state().record_count, 3u);

  // The flush restarted the 60-second clock.
  rig.runtime.advance(59s);
  rig.feed(73);
  EXPECT_EQ(rig.flushed_records(), 2u);
  rig.runtime.advance(1s);
  rig.feed(74);
  EXPECT_EQ(rig.flushed_records(), 5u);

  (void)rig.run(m.stop());
  cap.clear();
  // After stop, a link loss flushes and logs nothing.
  rig.link(BleState::connection_lost("Strap", "0C:8C:DC:1A:2B:3C"));
  EXPECT_FALSE(fs::exists(rig.active_file())) << "stopped: nothing is flushed";
  EXPECT_TRUE(cap.texts(SESSION_LOG_TARGET).empty());
}

// An orderly exit (a signal) writes what is recording now, and only while it records.
TEST(SessionManager, FlushForRecoveryOnlyWhileRecording) {
  Rig rig;
  auto& m = rig.make();
  // Returns false and writes nothing while not recording, both before start and after stop.
  EXPECT_FALSE(rig.run(m.flush_for_recovery()));
  EXPECT_FALSE(fs::exists(rig.active_file()));
  (void)rig.run(m.start());
  rig.feed(70);
  rig.feed(71);
  EXPECT_TRUE(rig.run(m.flush_for_recovery()));
  EXPECT_EQ(rig.flushed_records(), 2u);
  (void)rig.run(m.stop());
  EXPECT_FALSE(rig.run(m.flush_for_recovery()));
  EXPECT_FALSE(fs::exists(rig.active_file()));
}

TEST(SessionManager, CrashDuringFlushKeepsThePreviousRecoveryFile) {
  Rig rig;
  auto& m = rig.make();
  (void)rig.run(m.start());
  // The link-loss flush leaves a one-record file. 60 s later the periodic flush fails inside the
  // crash guard: one warning is logged, the file keeps its old bytes and recording goes on.
  rig.feed(70);
  rig.link(BleState::connection_lost("Strap", "0C:8C:DC:1A:2B:3C"));
  const auto before = read(rig.active_file());
  rt::LogCapture cap;
  {
    CrashBeforeRename crash;
    rig.runtime.advance(60s);
    rig.feed(71);
  }
  EXPECT_EQ(cap.count(LogLevel::warn, SESSION_LOG_TARGET), 1u);
  EXPECT_EQ(cap.texts(SESSION_LOG_TARGET).at(0).rfind("Failed to flush session: ", 0), 0u);
  EXPECT_EQ(read(rig.active_file()), before);
  EXPECT_EQ(m.state().record_count, 2u) << "recording continues";
  // The next attempt waits for the next interval.
  rig.runtime.advance(59s);
  rig.feed(72);
  EXPECT_EQ(read(rig.active_file()), before);
  rig.runtime.advance(1s);
  rig.feed(73);
  EXPECT_EQ(rig.flushed_records(), 4u);
}

TEST(SessionManager, StartDuringRecordingDiscardsItAndResetsEverything) {
  Rig rig;
  auto& m = rig.make();
  auto first = rig.run(m.start());
  rig.feed(70);
  rig.link(BleState::connection_lost("Strap", "0C:8C:DC:1A:2B:3C"));
  ASSERT_TRUE(fs::exists(rig.active_file()));
  // Puts RR data into the processor's window so the restart can be seen to clear it.
  rig.run([](VitalsProcessor& p) -> rt::Task<void> {
    auto st = co_await p.state().lock();
    std::vector<double> rr{800.0, 810.0};
    st->rr_window.push(rt::mono_now(), rr);
  }(*rig.processor));
  // 400 ms keeps the clock in the same second, so the restart reuses the identifier. It also
  // deletes the old recovery file and resets the count, the timer and the RR window.
  rig.runtime.advance(400ms);

  auto second = rig.run(m.start());
  EXPECT_EQ(second, first) << "same second, same identifier";
  EXPECT_FALSE(fs::exists(rig.active_file()));
  EXPECT_EQ(m.state(), (SessionState{true, second, 0, ExportFormat::csv}));
  EXPECT_EQ(rig.timer->state(), (TimerState{true, 0.0}));
  auto window = rig.run([](VitalsProcessor& p) -> rt::Task<std::size_t> {
    auto st = co_await p.state().lock();
    co_return st->rr_window.len();
  }(*rig.processor));
  EXPECT_EQ(window, 0u);

  // One second later the identifier moves to 101531.
  rig.runtime.advance(1s);
  EXPECT_EQ(rig.run(m.start()), "session_20260301_101531");
  auto stopped = rig.run(m.stop());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped.value().summary.record_count, 0u);
  EXPECT_EQ(stopped.value().saved_path, (rig.config.sessions_dir / "session_20260301_101531.csv").string());
  // Only the last session's CSV exists. The two replaced sessions left neither a saved file nor a
  // recovery file.
  EXPECT_EQ(rig.dir.names(), (std::vector<std::string>{"sessions"}));
  EXPECT_EQ(fs::directory_iterator(rig.config.sessions_dir)->path().filename(), "session_20260301_101531.csv")
      << "the discarded sessions left no file";
}

TEST(SessionManager, DiscardDropsOnlyARecordingInProgress) {
  Rig rig;
  auto& m = rig.make();
  // Nothing is held before any start.
  EXPECT_FALSE(rig.run(m.discard_recording())) << "nothing held";

  rig.run(m.start());
  rig.feed(70);
  rig.link(BleState::connection_lost("Strap", "0C:8C:DC:1A:2B:3C"));
  ASSERT_TRUE(fs::exists(rig.active_file()));
  rig.runtime.advance(2s);
  // Clears the publish flag so the discard's own publish can be seen.
  rig.published();
  EXPECT_TRUE(rig.run(m.discard_recording()));
  EXPECT_TRUE(rig.published());
  EXPECT_EQ(m.state(), (SessionState{false, std::nullopt, 0, ExportFormat::csv}));
  EXPECT_FALSE(rig.timer->state().running);
  EXPECT_FALSE(fs::exists(rig.active_file()));
  // Stop now finds nothing, and later intervals write no recovery file.
  EXPECT_EQ(rig.run(m.stop()).error(), "No active session") << "nothing is left to save";
  rig.runtime.advance(61s);
  rig.feed(71);
  EXPECT_FALSE(fs::exists(rig.active_file())) << "no later flush brings it back";
  EXPECT_TRUE(fs::is_empty(rig.config.sessions_dir));

  // A stopped session is no recording: it stays held.
  rig.run(m.start());
  ASSERT_TRUE(rig.run(m.stop()));
  EXPECT_FALSE(rig.run(m.discard_recording()));
  EXPECT_NE(m.state().session_id, std::nullopt);
}

TEST(SessionManager, StopTwiceAndStopWithoutSession) {
  Rig rig;
  auto& m = rig.make();
  // Marked first, so the failed stop can be shown to publish nothing.
  rig.probe.borrow_and_mark();
  auto none = rig.run(m.stop());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No active session");
  EXPECT_FALSE(rig.published());
  EXPECT_EQ(rig.timer->state(), (TimerState{false, 0.0}));

  rt::LogCapture cap;
  auto id = rig.run(m.start());
  rig.feed(70);
  rig.link(BleState::connection_lost("Strap", "0C:8C:DC:1A:2B:3C"));
  // After 3 s of recording the timer stops at 3.0. The recovery file from the link loss is deleted
  // once the save succeeds.
  rig.runtime.advance(3s);
  auto first = rig.run(m.stop());
  ASSERT_TRUE(first);
  const auto path = (rig.config.sessions_dir / (id + ".csv")).string();
  EXPECT_EQ(first.value().saved_path, path);
  EXPECT_FALSE(fs::exists(rig.active_file())) << "deleted after the save";
  EXPECT_EQ(rig.timer->state(), (TimerState{false, 3.0}));
  EXPECT_EQ(m.state(), (SessionState{false, id, 1, ExportFormat::csv}));
  EXPECT_TRUE(cap.contains(LogLevel::info, SESSION_LOG_TARGET, "Session saved to " + path));
  EXPECT_TRUE(cap.contains(LogLevel::info, SESSION_LOG_TARGET, "Session stopped: " + id + " (1 records)"));

  // Fed after stop, so it is not recorded.
  rig.feed(71);  // not recording any more
  fs::remove(path);
  rig.published();
  // A second stop returns the same result and rewrites the same file with two lines, header plus
  // one record. It also publishes, and the timer then reads 0.0.
  auto second = rig.run(m.stop());
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value(), first.value());
  const auto again = read(path);
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 2) << "written again under the same name";
  EXPECT_EQ(rig.timer->state(), (TimerState{false, 0.0}));
  EXPECT_TRUE(rig.published());

  // With the other format the second stop writes the other file beside it.
  ASSERT_TRUE(rig.run(m.set_export_format("json")));
  auto third = rig.run(m.stop());
  EXPECT_EQ(third.value().saved_path, (rig.config.sessions_dir / (id + ".json")).string());
  EXPECT_EQ(m.list_sessions().size(), 2u);
}

TEST(SessionManager, TwoSessionsInOneSecondKeepTheirOwnFiles) {
  Rig rig;
  auto& m = rig.make();
  auto id = rig.run(m.start());
  rig.feed(70);
  auto first = rig.run(m.stop());
  // Restarting within the same second reuses the identifier, so the second save gets the _2
  // suffix. The first CSV must not contain the second session's bpm 80.
  EXPECT_EQ(rig.run(m.start()), id);
  rig.feed(80);
  rig.feed(81);
  auto second = rig.run(m.stop());
  ASSERT_TRUE(first.value().saved_path && second.value().saved_path);
  EXPECT_EQ(*first.value().saved_path, (rig.config.sessions_dir / (id + ".csv")).string());
  EXPECT_EQ(*second.value().saved_path, (rig.config.sessions_dir / (id + "_2.csv")).string());
  EXPECT_EQ(read(*first.value().saved_path).find(",80,"), std::string::npos) << "the first file is untouched";
  // A second stop of the second session replaces its own file, not the first one's.
  EXPECT_EQ(rig.run(m.stop()).value().saved_path, second.value().saved_path);
  EXPECT_EQ(m.list_sessions().size(), 2u);
}

TEST(SessionManager, FailedSaveStillStopsAndKeepsTheRecords) {
  Rig rig;
  auto& m = rig.make();
  (void)rig.run(m.start());
  rig.feed(70);
  // A file where the sessions folder should be: nothing can be written there.
  write(rig.dir / "blocker", "");
  fs::rename(rig.dir / "blocker", rig.config.sessions_dir);
  rt::LogCapture cap;
  auto stopped = rig.run(m.stop());
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped.value().saved_path);
  EXPECT_EQ(stopped.value().summary.record_count, 1u);
  EXPECT_FALSE(rig.timer->state().running);
  EXPECT_FALSE(m.state().active);
  EXPECT_EQ(cap.count(LogLevel::warn, SESSION_LOG_TARGET), 2u) << "the save and the fallback flush both failed";
  EXPECT_TRUE(cap.contains(LogLevel::info, SESSION_LOG_TARGET, "Session stopped: " + m.state().session_id.value() + " (1 records)"));

  // The records are still there for an export.
  auto out = (rig.dir / "export.json").string();
  ASSERT_TRUE(rig.run(m.export_session("json", out)));
  EXPECT_NE(read(out).find("\"recordCount\": 1"), std::string::npos);
}

TEST(SessionManager, RecoverMatrix) {
  // Each case gets a fresh Rig with its loop running. arrange prepares files or a session, the
  // publish flag and log capture are reset, recover runs once, and check inspects its summary, the
  // published state, the log and the files.
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::function<void(Rig&, const std::optional<SessionSummary>&, const rt::LogCapture&)> check;
  };
  const std::vector<Case> cases = {
      {"no recovery file: null, nothing published or logged", [](Rig&) {},
       [](Rig& rig, const auto& got, const auto& cap) {
         EXPECT_FALSE(got);
         EXPECT_FALSE(rig.published());
         EXPECT_TRUE(cap.texts(SESSION_LOG_TARGET).empty());
       }},
      {"two records: saved, deleted, summary answered",
       [](Rig& rig) { rig.leave_recovery_file("session_20260201_075959", 2); },
       [](Rig& rig, const auto& got, const auto& cap) {
         ASSERT_TRUE(got);
         EXPECT_EQ(got->session_id, "session_20260201_075959");
         EXPECT_EQ(got->record_count, 2u);
         EXPECT_EQ(got->start_time, at("2026-02-01T07:59:59Z"));
         EXPECT_TRUE(rig.published());
         EXPECT_EQ(rig.mgr->state(), (SessionState{false, std::string("session_20260201_075959"), 2, ExportFormat::csv}));
         auto file = rig.config.sessions_dir / "session_20260201_075959.csv";
         const auto text = read(file);
         // Header plus two records.
         EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
         EXPECT_FALSE(fs::exists(rig.active_file()));
         EXPECT_TRUE(cap.contains(LogLevel::info, SESSION_LOG_TARGET, "Recovered session: session_20260201_075959 (2 records)"));
         // The recovery file was deleted, so nothing is left to recover.
         EXPECT_FALSE(rig.run(rig.mgr->recover())) << "a second recover finds nothing";
       }},
      {"empty records: deleted without a log",
       [](Rig& rig) { rig.leave_recovery_file("session_x", 0); },
       [](Rig& rig, const auto& got, const auto& cap) {
         EXPECT_FALSE(got);
         EXPECT_FALSE(fs::exists(rig.active_file()));
         EXPECT_FALSE(rig.published());
         EXPECT_TRUE(cap.texts(SESSION_LOG_TARGET).empty());
       }},
      {"not JSON: warning, deleted",
       [](Rig& rig) {
         fs::create_directories(rig.config.sessions_dir);
         // Truncated JSON that cannot be parsed.
         write(rig.active_file(), "{\"records\":[");
       },
       [](Rig& rig, const auto& got, const auto& cap) {
         EXPECT_FALSE(got);
         EXPECT_FALSE(fs::exists(rig.active_file()));
         ASSERT_EQ(cap.count(LogLevel::warn, SESSION_LOG_TARGET), 1u);
         EXPECT_EQ(cap.texts(SESSION_LOG_TARGET).at(0).rfind("Failed to recover session: ", 0), 0u);
         EXPECT_FALSE(rig.published());
       }},
      {"while recording: null, the live recording and the file untouched",
       [](Rig& rig) {
         (void)rig.run(rig.mgr->start());
         rig.feed(70);
         // While a one-record session is live, recover changes nothing, and the three-record file
         // stays as written.
         rig.leave_recovery_file("session_old", 3);
         rig.published();
       },
       [](Rig& rig, const auto& got, const auto&) {
         EXPECT_FALSE(got);
         EXPECT_FALSE(rig.published());
         EXPECT_TRUE(rig.mgr->state().active);
         EXPECT_EQ(rig.mgr->state().record_count, 1u);
         EXPECT_EQ(rig.flushed_records(), 3u);
       }},
      {"identifier of an existing file: saved beside it, nothing overwritten",
       [](Rig& rig) {
         rig.leave_recovery_file("recovered", 1);
         // recovered.csv is taken, so the recovered session lands in recovered_2.csv.
         write(rig.config.sessions_dir / "recovered.csv", "earlier");
       },
       [](Rig& rig, const auto& got, const auto&) {
         ASSERT_TRUE(got);
         EXPECT_EQ(read(rig.config.sessions_dir / "recovered.csv"), "earlier");
         EXPECT_TRUE(fs::exists(rig.config.sessions_dir / "recovered_2.csv"));
         EXPECT_FALSE(fs::exists(rig.active_file()));
       }},
      {"identifier that is no plain file name: refused, recovery file kept",
       [](Rig& rig) { rig.leave_recovery_file("../escape", 2); },
       [](Rig& rig, const auto& got, const auto& cap) {
         // The name cannot be saved, yet the summary is still returned and the recovery file kept.
         // A later stop fails to save again and leaves both records in the recovery file.
         ASSERT_TRUE(got);
         EXPECT_EQ(got->session_id, "../escape");
         EXPECT_EQ(cap.count(LogLevel::warn, SESSION_LOG_TARGET), 1u);
         EXPECT_TRUE(fs::exists(rig.active_file()));
         EXPECT_FALSE(fs::exists(rig.dir / "escape.csv"));
         EXPECT_EQ(rig.dir.names(), (std::vector<std::string>{"sessions"}));
         // A stop keeps failing to save it, and leaves the whole session in the recovery file.
         auto stopped = rig.run(rig.mgr->stop());
         EXPECT_FALSE(stopped.value().saved_path);
         EXPECT_EQ(rig.flushed_records(), 2u);
       }},
      {"replaces a stopped session, in the current format",
       [](Rig& rig) {
         // The recovered session replaces the held stopped one and is saved in the current json
         // format.
         ASSERT_TRUE(rig.run(rig.mgr->set_export_format("json")));
         (void)rig.run(rig.mgr->start());
         rig.feed(70);
         (void)rig.run(rig.mgr->stop());
         rig.leave_recovery_file("session_older", 2);
       },
       [](Rig& rig, const auto& got, const auto&) {
         ASSERT_TRUE(got);
         EXPECT_EQ(rig.mgr->state(), (SessionState{false, std::string("session_older"), 2, ExportFormat::json}));
         EXPECT_TRUE(fs::exists(rig.config.sessions_dir / "session_older.json"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.make();
    c.arrange(rig);
    // Drops publishes caused by arrange.
    rig.published();
    rt::LogCapture cap;
    auto got = rig.run(rig.mgr->recover());
    c.check(rig, got, cap);
  }
}

TEST(SessionManager, ExportWritesTheHeldRecordingOnly) {
  Rig rig;
  auto& m = rig.make();
  auto out = rig.dir / "out.csv";
  // Nothing is held yet, so there is nothing to export.
  auto none = rig.run(m.export_session("csv", out.string()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No session data available");

  // Recovery leaves a held two-record session to export.
  rig.leave_recovery_file("session_20260201_075959", 2);
  ASSERT_TRUE(rig.run(m.recover()));
  rig.published();
  rt::LogCapture cap;
  struct Case {
    std::string format;
    fs::path path;
    const char* error;  // empty: success
  };
  fs::create_directory(rig.dir / "folder");
  write(rig.dir / "target.csv", "x");
  fs::create_symlink(rig.dir / "target.csv", rig.dir / "link.csv");
  // "JSON" is refused here, although set_export_format accepts it further down. A relative path, a
  // folder, a symlink and a missing parent folder are refused. A name without an extension is
  // written as given, and an existing regular file is overwritten.
  const std::vector<Case> cases = {
      {"JSON", rig.dir / "a.json", "Unknown format: JSON"},
      {"xml", rig.dir / "a.xml", "Unknown format: xml"},
      {"csv", "relative.csv", "Export path must be absolute: relative.csv"},
      {"csv", rig.dir / "folder", "not a regular file"},
      {"csv", rig.dir / "link.csv", "not a regular file"},
      {"csv", rig.dir / "missing" / "a.csv", "Failed to create file: "},
      {"csv", rig.dir / "a.csv", ""},
      {"json", rig.dir / "b", ""},
      {"csv", rig.dir / "target.csv", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.path.string());
    auto s = rig.run(m.export_session(c.format, c.path.string()));
    if (*c.error) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
    } else {
      ASSERT_TRUE(s) << s.error();
    }
  }
  // Header plus the two recovered records.
  const auto csv = read(rig.dir / "a.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);
  // The file named b holds JSON even though it has no extension.
  EXPECT_EQ(read(rig.dir / "b").substr(0, 14), "{\n  \"summary\":");
  EXPECT_NE(read(rig.dir / "target.csv"), "x");
  // The refused symlink is still a symlink.
  EXPECT_TRUE(fs::is_symlink(rig.dir / "link.csv"));
  EXPECT_FALSE(fs::exists(rig.dir / "relative.csv"));
  // Exports neither publish nor log.
  EXPECT_FALSE(rig.published());
  EXPECT_TRUE(cap.texts(SESSION_LOG_TARGET).empty());
}

TEST(SessionManager, ExportFormatChoice) {
  Rig rig;
  // The stored " JSON \n" is trimmed and read as json when the manager is built.
  write(*rig.config.export_format_file, " JSON \n");
  auto& m = rig.make();
  EXPECT_EQ(m.state().export_format, ExportFormat::json);

  rt::LogCapture cap;
  // With the file removed, setting the format already in force is shown to write and publish
  // nothing.
  fs::remove(*rig.config.export_format_file);
  ASSERT_TRUE(rig.run(m.set_export_format("JSON")));
  EXPECT_FALSE(rig.published()) << "already json: nothing published";
  EXPECT_FALSE(fs::exists(*rig.config.export_format_file)) << "nor written";
  EXPECT_TRUE(cap.texts(SESSION_LOG_TARGET).empty());

  // The leading space is refused and kept in the message, hence the two spaces.
  auto bad = rig.run(m.set_export_format(" csv"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Unknown format:  csv");
  EXPECT_EQ(m.state().export_format, ExportFormat::json);

  // Mixed case is accepted, then stored and logged in lowercase.
  ASSERT_TRUE(rig.run(m.set_export_format("Csv")));
  EXPECT_TRUE(rig.published());
  EXPECT_EQ(m.state().export_format, ExportFormat::csv);
  EXPECT_EQ(read(*rig.config.export_format_file), "csv");
  EXPECT_TRUE(cap.contains(LogLevel::info, SESSION_LOG_TARGET, "Export format set to: csv"));

  // Without an application-data folder the choice still holds for the run.
  Rig bare;
  // With no file path, the choice is kept in memory only.
  bare.config.export_format_file.reset();
  auto& b = bare.make();
  ASSERT_TRUE(bare.run(b.set_export_format("json")));
  EXPECT_EQ(b.state().export_format, ExportFormat::json);
}

TEST(SessionManager, PairingBySequenceSurvivesLagOnEitherSide) {
  // stress = seq * 10 marks which snapshot a record was paired with.
  auto send_pairs = [](Rig& rig, int n, bool measurements_first) {
    // All n measurements are built first, fixing their sequence numbers. All snapshots then go
    // either before or after all measurements, so one receiver fills while the other waits.
    std::vector<HrMeasurement> ms;
    for (int i = 0; i < n; ++i) ms.push_back(rig.measurement(static_cast<std::uint16_t>(60 + i)));
    auto snaps = [&] {
      for (const auto& m : ms) rig.vitals_tx.send(Rig::snapshot_for(m, static_cast<double>(m.seq) * 10));
    };
    if (!measurements_first) snaps();
    for (const auto& m : ms) rig.hr_tx.send(m);
    if (measurements_first) snaps();
  };
  // Stops the session and reads (bpm, stress) from the saved CSV's third and eighth columns,
  // skipping the header. Splitting on commas works because these records have an empty RR field.
  auto recorded = [](Rig& rig) {
    auto stopped = rig.run(rig.mgr->stop());
    std::vector<std::pair<int, double>> out;  // (bpm, stress)
    auto text = read(*stopped.value().saved_path);
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::string cell;
      std::istringstream ls(line);
      while (std::getline(ls, cell, ',')) f.push_back(cell);
      out.emplace_back(std::stoi(f.at(2)), std::stod(f.at(7)));
    }
    return out;
  };

  struct Lag {
    const char* name;
    std::size_t hr_capacity, vitals_capacity;
    bool measurements_first;
    const char* warning;
  };
  // With capacity 4 and six sends, the lagging receiver loses seq 1 and 2. Lost measurements make
  // the manager drain snapshots 1 and 2 unused, and lost snapshots leave measurements 1 and 2
  // unpaired. Either way the records are bpm 62 to 65 with stress 30 to 60, ten times seq.
  for (const auto& c : std::vector<Lag>{
           {"measurement receiver lags by 2", 4, 256, true, "HR broadcast lagged by 2 \u2014 draining vitals to resync"},
           {"vitals receiver lags by 2", 256, 4, false, "Vitals broadcast lagged by 2 \u2014 desync"}}) {
    SCOPED_TRACE(c.name);
    Rig rig(c.hr_capacity, c.vitals_capacity);
    rig.make();
    (void)rig.run(rig.mgr->start());
    rt::LogCapture cap;
    send_pairs(rig, 6, c.measurements_first);
    rig.runtime.run_until_idle();
    EXPECT_TRUE(cap.contains(LogLevel::warn, SESSION_LOG_TARGET, c.warning));
    EXPECT_EQ(recorded(rig), (std::vector<std::pair<int, double>>{{62, 30.0}, {63, 40.0}, {64, 50.0}, {65, 60.0}}));
  }
  {
    SCOPED_TRACE("one snapshot missing in the middle");
    Rig rig;
    rig.make();
    (void)rig.run(rig.mgr->start());
    // The middle snapshot is never sent. b is dropped, and c is still paired with its own snapshot
    // rather than with a's.
    auto a = rig.measurement(60), b = rig.measurement(61), c = rig.measurement(62);
    for (const auto& m : {a, b, c}) rig.hr_tx.send(m);
    rig.vitals_tx.send(Rig::snapshot_for(a, 10));
    rig.vitals_tx.send(Rig::snapshot_for(c, 30));
    rig.runtime.run_until_idle();
    EXPECT_EQ(recorded(rig), (std::vector<std::pair<int, double>>{{60, 10.0}, {62, 30.0}}));
  }
}

TEST(SessionManager, LinkIsFollowedWhileWaitingForALostSnapshot) {
  Rig rig;
  auto& m = rig.make();
  (void)rig.run(m.start());
  rig.feed(70);
  // The orphan leaves the loop waiting for a snapshot that never comes. The link-loss flush must
  // still happen with the one paired record, and the next measurement is paired while the orphan
  // is dropped.
  auto orphan = rig.measurement(71);  // its snapshot never comes
  rig.hr_tx.send(orphan);
  rig.runtime.run_until_idle();
  rt::LogCapture cap;
  rig.link(BleState::connection_lost("Strap", "0C:8C:DC:1A:2B:3C"));
  EXPECT_TRUE(cap.contains(LogLevel::info, SESSION_LOG_TARGET, "BLE connection lost \u2014 flushing session for crash recovery"));
  EXPECT_EQ(rig.flushed_records(), 1u);
  rig.feed(72);
  EXPECT_EQ(m.state().record_count, 2u) << "the orphan is dropped, the next measurement paired";
}

TEST(SessionManager, StateAndStopResultJson) {
  // A missing identifier is null, and the format is written in lowercase.
  EXPECT_EQ(rt::json::dump(to_json(SessionState{})),
            R"({"active":false,"sessionId":null,"recordCount":0,"exportFormat":"csv"})");
  EXPECT_EQ(rt::json::dump(to_json(SessionState{true, std::string("session_1"), 3, ExportFormat::json})),
            R"({"active":true,"sessionId":"session_1","recordCount":3,"exportFormat":"json"})");
  StopSessionResult r;
  r.summary.session_id = "s";
  auto text = rt::json::text_of(r);
  // A missing saved path is written as null after the summary.
  EXPECT_EQ(text.rfind(R"({"summary":{"sessionId":"s",)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("recordCount":0},"savedPath":null})"), std::string::npos) << text;
}

TEST(SessionManager, LoopEndsWhenAnInputCloses) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> close;
    const char* line;
  };
  // Closing any input ends the loop with an info line, and dropping a sender closes its channel.
  // In the vitals case a measurement is sent first, so the close arrives while it awaits its
  // snapshot.
  const std::vector<Case> cases = {
      {"measurements", [](Rig& rig) { rig.hr_tx = {}; }, "HR broadcast closed \u2014 stopping session manager"},
      {"vitals",
       [](Rig& rig) {
         rig.hr_tx.send(rig.measurement(70));
         rig.vitals_tx = {};
       },
       "Vitals broadcast closed \u2014 stopping session manager"},
      {"link state",
       [](Rig& rig) { auto gone = std::move(rig.ble_tx); },
       "BLE state channel closed \u2014 stopping session manager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.make();
    (void)rig.run(rig.mgr->start());
    rt::LogCapture cap;
    c.close(rig);
    rig.runtime.run_until_idle();
    EXPECT_TRUE(rig.loop_ended);
    EXPECT_TRUE(cap.contains(LogLevel::info, SESSION_LOG_TARGET, c.line)) << ::testing::PrintToString(cap.texts(SESSION_LOG_TARGET));
    // The operations keep working.
    auto stopped = rig.run(rig.mgr->stop());
    // Manager operations still work after the loop has ended.
    EXPECT_TRUE(stopped);
  }
}
