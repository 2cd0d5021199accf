#include "monitor/commands.hpp"

#include "context/state.hpp"
#include "halvo/core/monitor/monitor.hpp"

namespace halvo::desktop::monitor {

Task<Reply> get_monitor_state(AppHandle& app) {
  // A copy of the newest value: nothing is recomputed, reconnectingSecs included.
  auto monitor = state::shared<core::Monitor>(app);
  co_return Reply::raw_json(core::to_json_text(monitor->state()));
}

}  // namespace halvo::desktop::monitor
