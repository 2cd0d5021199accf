/*
 * Front-end commands that pass events and the consent choice to the shared telemetry service and
 * answer null, except the consent query, which answers the flag as a JSON boolean.
 */
#include "telemetry/commands.hpp"

#include <utility>

#include "context/state.hpp"
#include "halvo/telemetry/manager.hpp"

namespace halvo::desktop::telemetry {

using Telemetry = halvo::telemetry::Telemetry;
using state::shared;

Task<Reply> telemetry_track(AppHandle& app, std::string event, std::optional<rt::json::Value> props) {
  auto telemetry = shared<Telemetry>(app);
  rt::json::Value properties = props ? std::move(*props) : rt::json::Value::object();
  // Whatever becomes of the event (no consent, refused key), the caller gets null.
  Task<void> tracked = telemetry->track(std::move(event), std::move(properties));
  // Awaited, so the reply is sent only after track has finished with the event.
  co_await std::move(tracked);
  co_return Reply::null();
}

Task<Reply> telemetry_set_consent(AppHandle& app, bool opt_in) {
  auto telemetry = shared<Telemetry>(app);
  co_await telemetry->set_consent(opt_in);
  co_return Reply::null();
}

Task<Reply> telemetry_get_consent(AppHandle& app) {
  auto telemetry = shared<Telemetry>(app);
  const bool opt_in = co_await telemetry->consent();
  co_return Reply::json(rt::json::Value(opt_in));
}

}  // namespace halvo::desktop::telemetry
