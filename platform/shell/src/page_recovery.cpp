/*
 * Decides what to do when a page fails and when it counts as hung. PageRecovery keeps the failure
 * times inside LOOP_WINDOW, and reaching LOOP_FAILURES of them gives up until restart. PageWatch
 * reports a hang once an outstanding probe or an unresponsive engine has lasted HANG_DELAY.
 */
#include "halvo/platform/shell/page_recovery.hpp"

namespace halvo::platform::shell {

PageRecovery::Action PageRecovery::failed(rt::Instant now) {
  if (given_up_) return Action::stay_down;
  while (!recent_.empty() && now - recent_.front() >= LOOP_WINDOW) recent_.pop_front();
  recent_.push_back(now);
  // The failure that brings the count to LOOP_FAILURES gives up; each earlier one reloads.
  if (static_cast<int>(recent_.size()) < LOOP_FAILURES) return Action::reload;
  given_up_ = true;
  recent_.clear();
  return Action::give_up;
}

void PageRecovery::restart() {
  given_up_ = false;
  recent_.clear();
}

bool PageWatch::probe_due(rt::Instant now) {
  if (probe_since_) return false;
  probe_since_ = now;
  return true;
}

void PageWatch::engine_responsive(bool responsive, rt::Instant now) {
  if (responsive) unresponsive_since_.reset();
  else if (!unresponsive_since_) unresponsive_since_ = now;
}

bool PageWatch::hung(rt::Instant now) const {
  auto long_ago = [now](const std::optional<rt::Instant>& since) { return since && now - *since >= HANG_DELAY; };
  return long_ago(probe_since_) || long_ago(unresponsive_since_);
}

}  // namespace halvo::platform::shell
