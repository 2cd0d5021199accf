/*
 * SessionManager keeps an optional recorder, the last flush time and the export format inside the
 * `inner_` async lock. After each change it publishes a SessionState snapshot on a watch channel.
 * session_task pairs each heart-rate measurement with the vitals snapshot of the same sequence
 * number and passes the pair to record. It also follows the BLE link state and flushes when the
 * connection is lost. A flush has two steps. begin_flush encodes the records while inner is held
 * and takes `file_lock_`. finish_flush then writes the file on a blocking thread, usually after
 * inner has been released. Holding the file guard keeps writes and deletions of the recovery file
 * in order.
 */
#include "halvo/core/session/manager.hpp"

#include <sys/stat.h>

#include <system_error>

#include "halvo/rt/files.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/wait.hpp"

namespace halvo::core {

namespace fs = std::filesystem;
namespace json = rt::json;

// A missing session id is written as JSON null, not left out, so the key is always present.
json::Ordered to_json(const SessionState& s) {
  json::Ordered o = json::Ordered::object();
  o["active"] = s.active;
  o["sessionId"] = s.session_id ? json::Ordered(*s.session_id) : json::Ordered(nullptr);
  o["recordCount"] = s.record_count;
  o["exportFormat"] = to_string(s.export_format);
  return o;
}

void write_json(json::Writer& w, const StopSessionResult& r) {
  w.begin_object();
  w.key("summary");
  write_json(w, r.summary);
  w.key("savedPath");
  w.optional_string(r.saved_path);
  w.end_object();
}

// If the app data path cannot be resolved, both paths keep their defaults; export_format_path is
// only consulted when the directory exists.
SessionConfig SessionConfig::from_environment() {
  SessionConfig c;
  if (auto dir = rt::app_data_path(SESSIONS_DIR)) {
    c.sessions_dir = *dir;
    c.export_format_file = export_format_path();
  }
  return c;
}

// The target constructor takes the config by rvalue reference, so std::move only binds a reference
// here. load_export_format still reads an intact file path, and nothing is moved until config_ is
// initialized.
SessionManager::SessionManager(HrReceiver hr_rx, VitalsReceiver vitals_rx, BleReceiver ble_rx,
                               std::shared_ptr<VitalsProcessor> vitals, std::shared_ptr<Timer> timer,
                               SessionConfig config)
    : SessionManager(std::move(hr_rx), std::move(vitals_rx), std::move(ble_rx), std::move(vitals), std::move(timer),
                     std::move(config), load_export_format(config.export_format_file)) {}

SessionManager::SessionManager(HrReceiver hr_rx, VitalsReceiver vitals_rx, BleReceiver ble_rx,
                               std::shared_ptr<VitalsProcessor> vitals, std::shared_ptr<Timer> timer,
                               SessionConfig&& config, ExportFormat format)
    : config_(std::move(config)),
      hr_rx_(std::move(hr_rx)),
      vitals_rx_(std::move(vitals_rx)),
      ble_rx_(std::move(ble_rx)),
      vitals_(std::move(vitals)),
      timer_(std::move(timer)),
      inner_(Inner{std::nullopt, rt::mono_now(), format}) {
  // The first published state is inactive, with no id, zero records and the loaded format, so
  // subscribers learn the format before any session starts.
  auto [tx, rx] = rt::Watch<SessionState>::channel(SessionState{false, std::nullopt, 0, format});
  state_tx_ = std::move(tx);
  state_rx_ = std::move(rx);
}

fs::path SessionManager::active_file_path() const { return config_.sessions_dir / ACTIVE_SESSION_FILE; }

std::vector<SessionFileInfo> SessionManager::list_sessions() const { return core::list_sessions(config_.sessions_dir); }

// With no recorder, only the format is set and the other fields keep SessionState's defaults. A
// stopped recorder still reports its id and record count.
void SessionManager::publish_state(const Inner& in) {
  SessionState s;
  s.export_format = in.export_format;
  if (in.recorder) {
    s.active = in.recorder->active;
    s.session_id = in.recorder->session_id;
    s.record_count = in.recorder->records.size();
  }
  state_tx_.send(std::move(s));
}

// The encoded text is taken while the caller holds inner, so it is a consistent snapshot. The file
// guard is acquired before returning, so flushes reach the disk in the order their snapshots were
// taken. With no recorder the result is nullopt and nothing is locked.
rt::Task<std::optional<SessionManager::PendingFlush>> SessionManager::begin_flush(Inner& in) {
  if (!in.recorder) co_return std::nullopt;
  // Timed from the start, so no more than the interval of records is ever at risk.
  in.last_flush = rt::mono_now();
  std::string text = in.recorder->encode_active();
  rt::AsyncMutex::Guard file = co_await file_lock_.lock();
  co_return PendingFlush{std::move(text), std::move(file)};
}

rt::Task<void> SessionManager::finish_flush(std::optional<PendingFlush> flush) {
  if (!flush) co_return;
  const fs::path path = active_file_path();
  // The references stay valid because path and flush live in the coroutine frame until
  // spawn_blocking completes. An empty string means the write succeeded.
  auto write = [&path, &text = flush->text]() -> std::string {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (!ec) ec = rt::write_file_atomic(path, text);
    return ec ? ec.message() : std::string();
  };
  const std::string error = co_await rt::spawn_blocking(std::move(write));
  // Failures are only logged and the caller never learns of them. The file guard inside flush is
  // released when this coroutine ends.
  if (!error.empty()) rt::log_warn(SESSION_LOG_TARGET, "Failed to flush session: {}", error);
}

// The file lock makes a removal wait for any write already begun, so a late flush cannot recreate
// the file after it is deleted. A missing file is ignored.
rt::Task<void> SessionManager::delete_active_file() {
  auto file = co_await file_lock_.lock();
  std::error_code ignored;
  fs::remove(active_file_path(), ignored);
}

// Any leftover recovery file is removed first. An existing recorder, active or not, is then
// replaced without being saved. The vitals processor is reset and the timer restarted before the
// new state is published.
rt::Task<std::string> SessionManager::start() {
  auto in = co_await inner_.lock();
  co_await delete_active_file();
  in->recorder = SessionRecorder::create();
  std::string id = in->recorder->session_id;
  in->last_flush = rt::mono_now();
  co_await vitals_->reset();
  co_await timer_->start();
  publish_state(*in);
  rt::log_info(SESSION_LOG_TARGET, "Session started: {}", id);
  co_return id;
}

// The stopped recorder stays installed, so export_session can still reach its records until the
// next start or a recover replaces it.
rt::Task<rt::Result<StopSessionResult>> SessionManager::stop() {
  auto in = co_await inner_.lock();
  if (!in->recorder) co_return rt::Result<StopSessionResult>::failure("No active session");
  const ExportFormat format = in->export_format;
  StopSessionResult result;
  result.summary = in->recorder->stop();
  result.saved_path = save_session(config_.sessions_dir, *in->recorder, format);
  if (result.saved_path) {
    // Once the session is saved, the recovery copy is no longer needed.
    co_await delete_active_file();
  } else {
    // The records then live on in the recovery file, complete, until the next start.
    auto flush = co_await begin_flush(*in);
    co_await finish_flush(std::move(flush));
  }
  co_await timer_->stop();
  publish_state(*in);
  rt::log_info(SESSION_LOG_TARGET, "Session stopped: {} ({} records)", result.summary.session_id,
               result.summary.record_count);
  co_return result;
}

// Only an active recording blocks recovery; a stopped recorder can be replaced by the recovered
// one. stat is used only to test whether the file exists.
rt::Task<std::optional<SessionSummary>> SessionManager::recover() {
  // Held throughout, so a start cannot slip in between reading the file and installing it.
  auto in = co_await inner_.lock();
  if (in->recorder && in->recorder->active) co_return std::nullopt;
  const auto path = active_file_path();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) co_return std::nullopt;

  auto loaded = SessionRecorder::load_active_file(path);
  if (!loaded) {
    rt::log_warn(SESSION_LOG_TARGET, "Failed to recover session: {}", loaded.error());
    co_await delete_active_file();
    co_return std::nullopt;
  }
  auto summary = loaded.value().summary();
  // A file that decodes but holds no records is deleted and reported as nothing recovered.
  if (summary.record_count == 0) {
    co_await delete_active_file();
    co_return std::nullopt;
  }
  in->recorder = std::move(loaded).value();
  // The recovered recorder is inactive, so record ignores it. If saving fails, the file is kept
  // and the next recover or start deals with it.
  if (save_session(config_.sessions_dir, *in->recorder, in->export_format)) co_await delete_active_file();
  publish_state(*in);
  rt::log_info(SESSION_LOG_TARGET, "Recovered session: {} ({} records)", summary.session_id, summary.record_count);
  co_return summary;
}

// Returns false unless a recording is active. The records are dropped without saving and the timer
// is stopped. The vitals processor is not reset here.
rt::Task<bool> SessionManager::discard_recording() {
  auto in = co_await inner_.lock();
  if (!in->recorder || !in->recorder->active) co_return false;
  in->recorder.reset();
  co_await delete_active_file();
  co_await timer_->stop();
  publish_state(*in);
  co_return true;
}

// Works on stopped sessions too. The format is checked before the target path, and
// check_export_target's failure is returned unchanged.
rt::Task<rt::Status> SessionManager::export_session(std::string format, std::string path) {
  auto in = co_await inner_.lock();
  if (!in->recorder) co_return rt::Status::failure("No session data available");
  const auto& rec = *in->recorder;
  if (format != "json" && format != "csv") co_return rt::Status::failure("Unknown format: " + format);
  if (auto target = check_export_target(path); !target) co_return target;
  if (format == "json") co_return write_session_json(rec.records, rec.summary(), path);
  co_return write_session_csv(rec.records, path);
}

// The format is parsed before the lock is taken. Setting the current format again returns success
// without writing the file or publishing.
rt::Task<rt::Status> SessionManager::set_export_format(std::string format) {
  auto parsed = parse_export_format(format);
  if (!parsed) co_return rt::Status::failure("Unknown format: " + format);
  auto in = co_await inner_.lock();
  if (*parsed == in->export_format) co_return rt::Status::success();
  in->export_format = *parsed;
  save_export_format(config_.export_format_file, *parsed);
  rt::log_info(SESSION_LOG_TARGET, "Export format set to: {}", to_string(*parsed));
  publish_state(*in);
  co_return rt::Status::success();
}

// The timer is awaited while inner is held, so a record can never interleave with start, stop or
// discard.
rt::Task<void> SessionManager::record(const HrMeasurement& m, const VitalsSnapshot& v) {
  auto in = co_await inner_.lock();
  if (!in->recorder || !in->recorder->active) co_return;
  SessionRecord r;
  r.elapsed_secs = co_await timer_->elapsed_secs();
  r.timestamp = rt::system_now();
  r.bpm = m.bpm;
  r.sensor_contact = m.sensor_contact;
  r.energy_expended = m.energy_expended;
  if (m.rr_intervals) r.raw_rr.emplace(m.rr_intervals->begin(), m.rr_intervals->end());
  r.raw_bytes.assign(m.raw_bytes.begin(), m.raw_bytes.end());
  r.stress = v.stress;
  r.rmssd = v.rmssd;
  r.sdnn = v.sdnn;
  r.pnn50 = v.pnn50;
  in->recorder->push(std::move(r));
  std::optional<PendingFlush> flush;
  // The flush is due once config_.flush_interval has passed since the last one began. With a 10 s
  // interval and a flush begun at t=0, a record at 9.9 s only pushes, and one at 10 s also
  // flushes.
  if (rt::mono_now() - in->last_flush >= config_.flush_interval) flush = co_await begin_flush(*in);
  publish_state(*in);
  // The lock is released before the disk write, so new records are not held up by the disk. The
  // file guard already held still orders this write against later flushes.
  in.unlock();
  co_await finish_flush(std::move(flush));
}

// Returns whether a flush was written. Nothing is written unless a recording is active.
rt::Task<bool> SessionManager::flush_for_recovery() {
  auto in = co_await inner_.lock();
  if (!in->recorder || !in->recorder->active) co_return false;
  auto flush = co_await begin_flush(*in);
  in.unlock();
  co_await finish_flush(std::move(flush));
  co_return true;
}

// Only connection_lost triggers a flush; every other status is ignored before the lock is taken.
rt::Task<void> SessionManager::on_link_state(const BleState& s) {
  if (s.status != BleStatus::connection_lost) co_return;
  auto in = co_await inner_.lock();
  if (!in->recorder || !in->recorder->active) co_return;
  rt::log_info(SESSION_LOG_TARGET, "BLE connection lost \u2014 flushing session for crash recovery");
  auto flush = co_await begin_flush(*in);
  in.unlock();
  co_await finish_flush(std::move(flush));
}

// has_changed returning false is treated as the channel being closed. borrow_and_mark marks the
// value seen, so the same state is not handled twice.
rt::Task<bool> SessionManager::follow_link(BleReceiver& ble) {
  if (!ble.has_changed()) {
    rt::log_info(SESSION_LOG_TARGET, "BLE state channel closed \u2014 stopping session manager");
    co_return false;
  }
  co_await on_link_state(ble.borrow_and_mark());
  co_return true;
}

// The three receivers stay locked for the whole task, so a second task on the same manager waits
// until this one ends.
rt::Task<void> session_task(std::shared_ptr<SessionManager> m) {
  using HrRecv = rt::Recv<HrMeasurement>;
  using VRecv = rt::Recv<VitalsSnapshot>;
  auto hr = co_await m->hr_rx_.lock();
  auto vitals = co_await m->vitals_rx_.lock();
  auto ble = co_await m->ble_rx_.lock();

  // A snapshot read ahead of its measurement (the measurement in hand had lost its own).
  std::optional<VitalsSnapshot> ahead;
  for (;;) {
    // Index 1 is the BLE receiver; link changes are handled before any heart-rate measurement.
    if (co_await rt::select(*hr, *ble) == 1) {
      if (!co_await m->follow_link(*ble)) co_return;
      continue;
    }

    // A wake-up can find nothing to receive, which simply waits again.
    auto r = hr->try_recv();
    if (r.kind == HrRecv::empty) continue;
    if (r.kind == HrRecv::closed) {
      rt::log_info(SESSION_LOG_TARGET, "HR broadcast closed \u2014 stopping session manager");
      co_return;
    }
    if (r.kind == HrRecv::lagged) {
      // The snapshots of the lost measurements are skipped by their sequence numbers below.
      rt::log_warn(SESSION_LOG_TARGET, "HR broadcast lagged by {} \u2014 draining vitals to resync", r.missed);
      continue;
    }
    const HrMeasurement& meas = *r.item;

    // Pairing by sequence number, for example with measurement 7: a held snapshot 5 is dropped and
    // more are read. Snapshot 7 pairs and is recorded. Snapshot 8 stays in ahead for the next
    // measurement, and 7 is not recorded.
    std::optional<VitalsSnapshot> paired;
    for (;;) {
      if (ahead) {
        if (ahead->seq == meas.seq) {
          paired = std::move(ahead);
          ahead.reset();
          break;
        }
        if (ahead->seq > meas.seq) break;  // this measurement's snapshot was lost
        ahead.reset();                     // a snapshot of a measurement this loop never saw
      }
      // A lost snapshot can keep this wait going until the next measurement; the link is
      // still followed meanwhile, so a connection lost now is flushed now.
      if (co_await rt::select(*vitals, *ble) == 1) {
        if (!co_await m->follow_link(*ble)) co_return;
        continue;
      }
      auto v = vitals->try_recv();
      // After a lagged vitals read, later snapshots still pair by sequence number; the lost ones
      // leave their measurements unpaired.
      if (v.kind == VRecv::empty) continue;
      if (v.kind == VRecv::closed) {
        rt::log_info(SESSION_LOG_TARGET, "Vitals broadcast closed \u2014 stopping session manager");
        co_return;
      }
      if (v.kind == VRecv::lagged) {
        rt::log_warn(SESSION_LOG_TARGET, "Vitals broadcast lagged by {} \u2014 desync", v.missed);
        continue;
      }
      if (v.kind == VRecv::value) ahead = std::move(v.item);
    }
    // Unpaired measurements are never recorded.
    if (paired) co_await m->record(meas, *paired);
  }
}

}  // namespace halvo::core
