/*
 * Answers the shared timer's current state as ready-made JSON text.
 */
#include "timer/commands.hpp"

#include "context/state.hpp"
#include "halvo/core/timer/timer.hpp"

namespace halvo::desktop::timer {

Task<Reply> get_timer(AppHandle& app) {
  auto timer = state::shared<core::Timer>(app);
  co_return Reply::raw_json(rt::json::text_of(timer->state()));
}

}  // namespace halvo::desktop::timer
