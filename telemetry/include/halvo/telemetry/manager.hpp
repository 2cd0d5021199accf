#pragma once
// The usage-telemetry manager: consent, the anonymous identifier, the queue and its delivery.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvo/rt/json.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/sync.hpp"
#include "halvo/rt/watch.hpp"
#include "halvo/telemetry/payload.hpp"
#include "halvo/telemetry/transport.hpp"
#include "halvo/telemetry/uuid.hpp"

namespace halvo::telemetry {

struct TelemetryConfig {
  std::string endpoint;             // https URL of "/v1/track"; empty: nothing is ever sent
  // The application-data folder; empty when there is none: then nothing is read or written.
  std::filesystem::path data_dir;
  std::string app_version;
};

// The tracking endpoint of the build's API host ("" when the build names no host).
std::string track_endpoint();
// The configuration start-up uses: the build's endpoint and the application-data folder.
TelemetryConfig standard_config(std::string app_version);

struct TelemetryState {
  std::optional<Uuid> anon_id;
  bool opt_in = true;
  bool first_launch = false;
  bool initialized = false;
};

// Events waiting for the next flush, in the order they were accepted.
struct EventQueue {
  rt::AsyncMutex lock;
  std::vector<TrackPayload> items;
};

inline constexpr std::chrono::seconds FLUSH_PERIOD{180};
inline constexpr std::chrono::seconds EXIT_FLUSH_LIMIT{2};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{5};

class Telemetry {
 public:
  // The real network's transport: platform::http::make_telemetry_transport (REQUEST_TIMEOUT
  // per request).
  static std::shared_ptr<Telemetry> create(TelemetryConfig config, std::shared_ptr<Transport> transport);

  const TelemetryConfig& config() const { return config_; }

  // Loads or creates the identifier, loads the consent, starts the flush task. Once.
  rt::Task<void> init();
  rt::Task<bool> take_first_launch();
  rt::Task<bool> consent();
  // Stores the flag; withdrawing consent also drops every queued event.
  rt::Task<void> set_consent(bool opt_in);
  // Wipes the telemetry folder, drops the queue and starts over with a new identifier.
  rt::Task<void> reset();
  rt::Task<TelemetryState> state();

  // Queues the event or drops it (no consent, before init, refused property). Never fails.
  rt::Task<void> track(std::string event, rt::json::Value properties);
  // Sends everything queued in one request; the batch is dropped whatever the outcome.
  rt::Task<void> flush();
  void spawn_flush_task();

  Telemetry(TelemetryConfig config, std::shared_ptr<Transport> transport);

 private:
  TelemetryConfig config_;
  rt::AsyncRwLock state_lock_;  // taken before `queue_->lock` whenever both are held
  TelemetryState state_;
  std::shared_ptr<Transport> client_;
  std::shared_ptr<EventQueue> queue_;
  std::atomic<bool> flush_task_started_{false};
  // Closed when the manager goes, which ends the flush task (at process end in production).
  rt::Watch<bool>::Sender alive_;
};

// Takes the whole queue and posts it to `endpoint` (shared by the flush task and `flush`).
rt::Task<void> send_queued(const std::string& endpoint, Transport& client, EventQueue& queue);

// Every FLUSH_PERIOD, the first send one period after the start; ends when `owner` closes.
rt::Task<void> telemetry_flush_task(std::string endpoint, std::shared_ptr<Transport> client,
                                    std::shared_ptr<EventQueue> queue, rt::Watch<bool>::Receiver owner);
// Start-up: init, then "install" and "app_first_launch" at a first launch.
rt::Task<void> telemetry_init_task(std::shared_ptr<Telemetry> telemetry, std::string app_version);
// Exit: "app_session" with the run time, then a flush bounded by EXIT_FLUSH_LIMIT.
rt::Task<void> telemetry_session_task(std::shared_ptr<Telemetry> telemetry, std::uint64_t run_seconds);

}  // namespace halvo::telemetry
