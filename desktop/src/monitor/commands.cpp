#include "monitor/commands.hpp"

#include "commands/shared.hpp"
#include "halvo/core/monitor/monitor.hpp"

namespace halvo::desktop::monitor {

commands::Task<commands::Reply> get_monitor_state(commands::AppHandle& app) {
  // A copy of the newest value: nothing is recomputed, reconnectingSecs included.
  auto monitor = commands::shared<core::Monitor>(app);
  co_return commands::Reply::json(core::to_json(monitor->state()));
}

}  // namespace halvo::desktop::monitor
