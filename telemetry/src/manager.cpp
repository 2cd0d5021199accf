/*
 * Runs the anonymous usage-event pipeline. Identity and consent live in a state behind a
 * reader-writer lock and are persisted through the storage helpers. track() fills a shared queue,
 * and one background task drains that queue to the endpoint every FLUSH_PERIOD. init() must run
 * before track() queues anything; telemetry_init_task does this and sends the install events once
 * per new identifier. Wherever both locks are held, the state lock is taken before the queue lock.
 */
#include "halvo/telemetry/manager.hpp"

#include "halvo/rt/files.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/deadline.hpp"
#include "halvo/telemetry/storage.hpp"

#ifndef HALVO_API_HOST
#define HALVO_API_HOST ""
#endif

namespace halvo::telemetry {
namespace {
constexpr std::string_view TELEMETRY_LOG_TARGET = "halvo_telemetry::manager";
// The operating system the "install" event reports.
constexpr std::string_view OS_NAME = "linux";

rt::json::Value one_property(std::string_view key, rt::json::Value value) {
  rt::json::Value o = rt::json::Value::object();
  o[std::string(key)] = std::move(value);
  return o;
}
}  // namespace

std::string track_endpoint() {
  const std::string host = HALVO_API_HOST;
  return host.empty() ? std::string() : "https://" + host + "/v1/track";
}

TelemetryConfig standard_config(std::string app_version) {
  // Without an application-data folder the path is empty, which turns every storage call into a
  // no-op, so identity and consent then exist only in memory.
  return TelemetryConfig{track_endpoint(), rt::app_data_dir().value_or(std::filesystem::path()), std::move(app_version)};
}

Telemetry::Telemetry(TelemetryConfig config, std::shared_ptr<Transport> transport)
    : config_(std::move(config)),
      client_(std::move(transport)),
      queue_(std::make_shared<EventQueue>()),
      alive_(rt::Watch<bool>::channel(true).first) {}

std::shared_ptr<Telemetry> Telemetry::create(TelemetryConfig config, std::shared_ptr<Transport> transport) {
  return std::make_shared<Telemetry>(std::move(config), std::move(transport));
}

rt::Task<void> Telemetry::init() {
  {
    auto guard = co_await state_lock_.write();
    // The guard makes repeated init calls keep the state already loaded, including one set by an
    // earlier reset.
    if (!state_.initialized) {
      // A missing, unreadable or malformed id file all count as a first launch: a fresh v4
      // identifier is made and saved. With an empty data folder nothing is saved, so every process
      // starts as a first launch.
      auto id = load_anon_id(config_.data_dir);
      const bool created = !id;
      if (created) {
        id = Uuid::new_v4();
        save_anon_id(config_.data_dir, *id);
      }
      state_.anon_id = id;
      // No consent file, or an unreadable one, means opted in.
      state_.opt_in = load_consent(config_.data_dir).value_or(true);
      state_.first_launch = created;
      state_.initialized = true;
    }
  }
  // Also after a reset that came before the first init: the process still gets its one task.
  spawn_flush_task();
}

rt::Task<bool> Telemetry::take_first_launch() {
  auto guard = co_await state_lock_.write();
  // The exchange hands true to the first caller only, so the install events go out once even if
  // several tasks ask.
  co_return std::exchange(state_.first_launch, false);
}

rt::Task<bool> Telemetry::consent() {
  auto guard = co_await state_lock_.read();
  co_return state_.opt_in;
}

rt::Task<TelemetryState> Telemetry::state() {
  auto guard = co_await state_lock_.read();
  co_return state_;
}

rt::Task<void> Telemetry::set_consent(bool opt_in) {
  auto guard = co_await state_lock_.write();
  state_.opt_in = opt_in;
  save_consent(config_.data_dir, opt_in);
  if (!opt_in) {
    // Withdrawn consent holds at once: nothing queued before it leaves the machine.
    auto q = co_await queue_->lock.lock();
    queue_->items.clear();
  }
}

rt::Task<void> Telemetry::reset() {
  auto guard = co_await state_lock_.write();
  const auto dir = telemetry_dir(config_.data_dir);
  std::error_code ec;
  // Removing the folder drops consent.json as well as the old identifier; only the new identifier
  // is written back.
  if (!config_.data_dir.empty()) std::filesystem::remove_all(dir, ec);  // a missing folder is no error
  if (ec) rt::log_warn(TELEMETRY_LOG_TARGET, "Failed to wipe telemetry dir {}: {}", dir.string(), ec.message());
  const Uuid id = Uuid::new_v4();
  save_anon_id(config_.data_dir, id);
  state_ = TelemetryState{id, true, true, true};
  // No batch may carry both the old and the new identifier.
  auto q = co_await queue_->lock.lock();
  queue_->items.clear();
}

rt::Task<void> Telemetry::track(std::string event, rt::json::Value properties) {
  auto guard = co_await state_lock_.read();
  // Events sent while opted out are discarded, not kept for a later opt-in.
  if (!state_.opt_in) co_return;
  if (!state_.anon_id) {
    rt::log_warn(TELEMETRY_LOG_TARGET, "Telemetry::track called before init(); dropping '{}'", event);
    co_return;
  }
  // check_properties names the first offending key, or returns the too-many-keys marker; the whole
  // event is dropped rather than stripped of that key.
  if (auto key = check_properties(properties)) {
    rt::log_error(TELEMETRY_LOG_TARGET, "telemetry: dropping event '{}' \u2014 forbidden property '{}'", event, *key);
    co_return;
  }
  auto payload = build_payload(event, *state_.anon_id, std::move(properties), config_.app_version, rt::system_now());
  // Appended under the read lock, so an opt-out or reset cannot slip in between and miss it.
  auto q = co_await queue_->lock.lock();
  queue_->items.push_back(std::move(payload));
}

rt::Task<void> Telemetry::flush() { co_await send_queued(config_.endpoint, *client_, *queue_); }

void Telemetry::spawn_flush_task() {
  // The exchange lets only the first call spawn. The task gets its own references to the client
  // and the queue, so it can outlive this object.
  if (flush_task_started_.exchange(true)) return;
  rt::spawn(telemetry_flush_task(config_.endpoint, client_, queue_, alive_.subscribe()));
}

rt::Task<void> send_queued(const std::string& endpoint, Transport& client, EventQueue& queue) {
  std::vector<TrackPayload> batch;
  {
    auto q = co_await queue.lock.lock();
    // Swapping under the lock and posting after releasing it lets track() keep queueing while the
    // request is in flight; events added meanwhile wait for the next tick.
    batch.swap(queue.items);
  }
  if (batch.empty()) co_return;
  const std::size_t n = batch.size();
  // Nothing is retried. A batch taken from the queue is sent once; on an empty endpoint, a
  // transport error or a non-2xx status it is logged and lost. For example, a 503 logs "status=503
  // Service Unavailable".
  if (endpoint.empty()) {
    rt::log_debug(TELEMETRY_LOG_TARGET, "telemetry: batch of {} dropped (this build names no API host)", n);
    co_return;
  }
  const PostResult r = co_await client.post_json(endpoint, batch_body(batch));
  if (!r.status)
    rt::log_warn(TELEMETRY_LOG_TARGET, "telemetry: batch of {} dropped (transport error): {}", n, r.error);
  else if (*r.status < 200 || *r.status > 299)
    rt::log_warn(TELEMETRY_LOG_TARGET, "telemetry: batch of {} dropped (status={})", n, status_text(*r.status));
}

rt::Task<void> telemetry_flush_task(std::string endpoint, std::shared_ptr<Transport> client,
                                    std::shared_ptr<EventQueue> queue, rt::Watch<bool>::Receiver owner) {
  rt::Ticker ticker(FLUSH_PERIOD);
  co_await ticker.tick();  // the immediate first tick: the first send is one period later
  for (;;) {
    // select returns the index of the source that became ready, in argument order: 0 for the
    // ticker, 1 for the owner receiver.
    const std::size_t ready = co_await rt::select(ticker, owner);
    if (ready == 1) co_return;  // the manager is gone: nothing more can be queued
    ticker.try_tick();
    co_await send_queued(endpoint, *client, *queue);
  }
}

rt::Task<void> telemetry_init_task(std::shared_ptr<Telemetry> telemetry, std::string app_version) {
  co_await telemetry->init();
  const bool first_launch = co_await telemetry->take_first_launch();
  // Later launches, and any call after take_first_launch has already returned true, send nothing
  // here.
  if (!first_launch) co_return;
  co_await telemetry->track("install", one_property("os", std::string(OS_NAME)));
  co_await telemetry->track("app_first_launch", one_property("version", std::move(app_version)));
}

rt::Task<void> telemetry_session_task(std::shared_ptr<Telemetry> telemetry, std::uint64_t run_seconds) {
  co_await telemetry->track("app_session", one_property("duration_seconds", run_seconds));
  // The flush is bounded by EXIT_FLUSH_LIMIT so a slow network cannot hold up exit; the HTTPS
  // transport stops a transfer whose caller gave up.
  co_await rt::timeout(EXIT_FLUSH_LIMIT, telemetry->flush());
}

}  // namespace halvo::telemetry
