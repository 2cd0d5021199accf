#include "timer/commands.hpp"

#include "commands/shared.hpp"
#include "halvo/core/timer/timer.hpp"

namespace halvo::desktop::timer {

commands::Task<commands::Reply> get_timer(commands::AppHandle& app) {
  auto timer = commands::shared<core::Timer>(app);
  co_return commands::Reply::json(core::to_json(timer->state()));
}

}  // namespace halvo::desktop::timer
