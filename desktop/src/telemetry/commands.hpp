#pragma once
// Usage events from the front end, and the user's consent to them.
#include <optional>
#include <string>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/ipc.hpp"

namespace halvo::desktop::telemetry {

using platform::shell::AppHandle;
using platform::shell::Reply;
using platform::shell::Task;

// `props` absent (missing or null) is an empty object; any other JSON value goes on unchanged.
Task<Reply> telemetry_track(AppHandle& app, std::string event, std::optional<rt::json::Value> props);
Task<Reply> telemetry_set_consent(AppHandle& app, bool opt_in);
Task<Reply> telemetry_get_consent(AppHandle& app);

}  // namespace halvo::desktop::telemetry
