/*
 * Merges events by name while one delivery is in flight. A newer payload replaces a waiting one
 * but keeps its place in the queue. next hands out one delivery and then no more until done is
 * called.
 */
#include "halvo/platform/shell/events.hpp"

namespace halvo::platform::shell {

bool EventCoalescer::push(const std::string& event, std::string payload_json) {
  auto [it, fresh] = waiting_.insert_or_assign(event, std::move(payload_json));
  (void)it;
  if (fresh) order_.push_back(event);
  return !in_flight_;
}

std::optional<EventCoalescer::Delivery> EventCoalescer::next() {
  if (in_flight_ || order_.empty()) return std::nullopt;
  std::string event = std::move(order_.front());
  order_.pop_front();
  auto it = waiting_.find(event);
  Delivery d{event, std::move(it->second)};
  waiting_.erase(it);
  in_flight_ = true;
  return d;
}

void EventCoalescer::done() { in_flight_ = false; }

}  // namespace halvo::platform::shell
