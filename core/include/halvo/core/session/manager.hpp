#pragma once
// The session manager: the one recording of the process, its crash-recovery file, the saved
// session files and the session state the interface follows.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/core/ble/measurement.hpp"
#include "halvo/core/ble/state.hpp"
#include "halvo/core/session/export_format.hpp"
#include "halvo/core/session/files.hpp"
#include "halvo/rt/result.hpp"
#include "halvo/core/session/recorder.hpp"
#include "halvo/core/timer/timer.hpp"
#include "halvo/core/vitals/processor.hpp"
#include "halvo/rt/broadcast.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/rt/sync.hpp"
#include "halvo/rt/watch.hpp"

namespace halvo::core {

inline constexpr std::string_view SESSION_LOG_TARGET = "halvo_core::session::manager";

struct SessionState {
  bool active = false;
  std::optional<std::string> session_id;
  std::uint64_t record_count = 0;
  ExportFormat export_format = ExportFormat::csv;

  bool operator==(const SessionState&) const = default;
};
// {"active","sessionId","recordCount","exportFormat"}.
rt::json::Ordered to_json(const SessionState& s);

struct StopSessionResult {
  SessionSummary summary;
  std::optional<std::string> saved_path;  // null when the session file could not be written

  bool operator==(const StopSessionResult&) const = default;
};
// {"summary","savedPath"}.
void write_json(rt::json::Writer& w, const StopSessionResult& r);

// The saved session files and the recovery file, in the application-data folder.
inline constexpr rt::AppDataEntry SESSIONS_DIR{"sessions", rt::AppDataEntry::Kind::folder};

struct SessionConfig {
  std::filesystem::path sessions_dir = SESSIONS_DIR.name;
  std::chrono::nanoseconds flush_interval = std::chrono::seconds(60);
  // EXPORT_FORMAT_FILE; none without an application-data folder (the format then starts as
  // csv at every launch and is never written).
  std::optional<std::filesystem::path> export_format_file;

  // SESSIONS_DIR and EXPORT_FORMAT_FILE in the application-data folder; the relative folder
  // "sessions" and no format file when there is none. Creates nothing.
  static SessionConfig from_environment();
};

class SessionManager {
 public:
  using HrReceiver = rt::Broadcast<HrMeasurement>::Receiver;
  using VitalsReceiver = rt::Broadcast<VitalsSnapshot>::Receiver;
  using BleReceiver = rt::Watch<BleState>::Receiver;
  using StateReceiver = rt::Watch<SessionState>::Receiver;

  // Creates no folder or file; reads the remembered export format once.
  SessionManager(HrReceiver hr_rx, VitalsReceiver vitals_rx, BleReceiver ble_rx, std::shared_ptr<VitalsProcessor> vitals,
                 std::shared_ptr<Timer> timer, SessionConfig config);

  const SessionConfig& config() const { return config_; }
  StateReceiver subscribe() const { return state_rx_; }
  // The last published state, without the manager's lock.
  SessionState state() const { return state_rx_.borrow(); }
  std::filesystem::path active_file_path() const;

  // Discards any held recording unsaved, deletes the recovery file, resets the vitals and
  // restarts the timer; answers the new identifier.
  rt::Task<std::string> start();
  // Saves the held recording in the current format; "No active session" without one.
  rt::Task<rt::Result<StopSessionResult>> stop();
  // Takes back an interrupted recording from the recovery file and saves it as a session file;
  // nothing while a session records, without a file, or when the file is unusable or empty.
  rt::Task<std::optional<SessionSummary>> recover();
  // Drops a recording in progress unsaved, with its recovery file, and stops the timer (the
  // data reset: nothing of it may come back). A stopped or recovered session stays held.
  // True when a recording was dropped.
  rt::Task<bool> discard_recording();
  // Writes the held recording to `path` ("csv" or "json", exactly).
  rt::Task<rt::Status> export_session(std::string format, std::string path);
  // "csv" or "json" in any letter case; remembered and published when it changes.
  rt::Task<rt::Status> set_export_format(std::string format);
  // Writes an active recording to the recovery file now, so that the next start can recover it
  // (an orderly exit on a signal); nothing without one. True when a recording was written.
  rt::Task<bool> flush_for_recovery();
  // The session files of the sessions folder, newest first; takes no lock.
  std::vector<SessionFileInfo> list_sessions() const;

 private:
  friend rt::Task<void> session_task(std::shared_ptr<SessionManager> m);

  SessionManager(HrReceiver hr_rx, VitalsReceiver vitals_rx, BleReceiver ble_rx, std::shared_ptr<VitalsProcessor> vitals,
                 std::shared_ptr<Timer> timer, SessionConfig&& config, ExportFormat format);

  struct Inner {
    std::optional<SessionRecorder> recorder;
    rt::Instant last_flush;
    ExportFormat export_format;
  };

  void publish_state(const Inner& in);
  // A recovery-file write in two halves: the text and the file's own lock are taken under the
  // manager's lock (which times the next flush from this start); the disk work runs after the
  // manager's lock is released, so measurements and commands never wait for it.
  struct PendingFlush {
    std::string text;
    rt::AsyncMutex::Guard file;
  };
  rt::Task<std::optional<PendingFlush>> begin_flush(Inner& in);
  rt::Task<void> finish_flush(std::optional<PendingFlush> flush);
  rt::Task<void> delete_active_file();
  // One measurement paired with its vitals: recorded, flushed when due, published.
  rt::Task<void> record(const HrMeasurement& m, const VitalsSnapshot& v);
  rt::Task<void> on_link_state(const BleState& s);
  // Takes the newest link state (false, after its log line, when the channel closed).
  rt::Task<bool> follow_link(BleReceiver& ble);

  SessionConfig config_;
  rt::Watch<SessionState>::Sender state_tx_;
  StateReceiver state_rx_;  // kept for life, so every publish takes effect
  rt::Locked<HrReceiver> hr_rx_;
  rt::Locked<VitalsReceiver> vitals_rx_;
  rt::Locked<BleReceiver> ble_rx_;
  std::shared_ptr<VitalsProcessor> vitals_;
  std::shared_ptr<Timer> timer_;
  rt::Locked<Inner> inner_;
  // Every write and removal of the recovery file, taken after the manager's lock: a write
  // finishing late can then never bring back a file that a stop or start removed.
  rt::AsyncMutex file_lock_;
};

// The session loop: pairs every measurement with the snapshot of the same sequence number and
// records it while a session records; flushes the recovery file when the link is lost. Ends
// when one of its three channels closes.
rt::Task<void> session_task(std::shared_ptr<SessionManager> m);

}  // namespace halvo::core
