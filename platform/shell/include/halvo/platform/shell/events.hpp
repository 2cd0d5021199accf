#pragma once
// Per-page event delivery with coalescing: one delivery in flight per page, and per event name
// at most one payload waiting; a newer payload replaces the waiting one (its place in the
// order stays). A stalled page therefore holds at most one payload per event, whatever the
// emit rate.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace halvo::platform::shell {

class EventCoalescer {
 public:
  struct Delivery {
    std::string event;
    std::string payload_json;
    bool operator==(const Delivery&) const = default;
  };

  // Queues a payload. True when the caller should start a delivery (nothing in flight).
  bool push(const std::string& event, std::string payload_json);
  // The next delivery to start, marking it in flight; nullopt when one is in flight already or
  // nothing waits.
  std::optional<Delivery> next();
  // The delivery in flight has finished (delivered or failed).
  void done();
  bool idle() const { return !in_flight_ && order_.empty(); }

 private:
  bool in_flight_ = false;
  std::map<std::string, std::string> waiting_;  // event -> newest payload
  std::deque<std::string> order_;               // events waiting, oldest first
};

}  // namespace halvo::platform::shell
