/*
 * Keeps the list of adapter object paths and, per adapter, a count of discovery users, and
 * serializes start and stop requests through a queue so that one request at a time is in progress.
 * run_ops takes the front request: a start on an adapter already counted, or a stop that leaves
 * other users, only adjusts the count; otherwise it calls BlueZ. op_done then pops the request,
 * reports its result and runs the next one.
 */
#include "adapter.hpp"

#include <algorithm>

namespace halvo::platform::bluez::detail {

void Adapters::add(const std::string& path) {
  // A path announced twice stays listed once.
  if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
}

void Adapters::remove(const std::string& path) { std::erase(paths_, path); }

void Adapters::sort() { std::sort(paths_.begin(), paths_.end()); }

bool Adapters::discovering(const std::string& adapter) const {
  auto it = refs_.find(adapter);
  return it != refs_.end() && it->second > 0;
}

// Adapters come out in map order, sorted by path; an adapter whose count has fallen to zero keeps
// its map entry but is left out.
std::vector<std::string> Adapters::discovering() const {
  std::vector<std::string> out;
  for (const auto& [a, refs] : refs_)
    if (refs > 0) out.push_back(a);
  return out;
}

void Adapters::start_discovery(const std::string& adapter, Done<rt::Status> done) {
  ops_.push_back(Op{adapter, true, std::move(done)});
  run_ops();
}

void Adapters::stop_discovery(const std::string& adapter, Done<rt::Status> done) {
  ops_.push_back(Op{adapter, false, std::move(done)});
  run_ops();
}

void Adapters::run_ops() {
  // busy_ stays set from here until op_done, across the asynchronous D-Bus calls, so a request
  // queued meanwhile waits. Indexing refs_ creates a zero entry for an adapter not yet seen.
  if (busy_ || ops_.empty()) return;
  busy_ = true;
  const Op& op = ops_.front();
  int& refs = refs_[op.adapter];
  // Example with two scans on one adapter: the first start calls BlueZ and sets the count to 1,
  // the second only raises it to 2; the first stop lowers it to 1 without a call, and the second
  // reaches StopDiscovery.
  if (op.start && refs > 0) {
    ++refs;
    return op_done({});
  }
  if (!op.start && refs > 1) {
    --refs;
    return op_done({});
  }
  const std::string adapter = op.adapter;
  if (!op.start) {
    // The count is zero before StopDiscovery replies and stays zero even if that call fails.
    refs = 0;
    return bus_.call(adapter, ADAPTER, "StopDiscovery", {}, nullptr, -1,
                     [this](GVariant*, GError* e) { op_done(status_of(e)); });
  }
  // An empty filter: every advertisement, no service filter.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // The SetDiscoveryFilter result is ignored; StartDiscovery is tried either way.
  bus_.call(adapter, ADAPTER, "SetDiscoveryFilter", glib::sink(g_variant_new("(a{sv})", &b)), nullptr, -1,
            [this, adapter](GVariant*, GError*) {
              bus_.call(adapter, ADAPTER, "StartDiscovery", {}, nullptr, -1, [this, adapter](GVariant*, GError* e) {
                // InProgress is treated as started, and the count is set to 1 rather than raised.
                if (e && !error_is(e, "org.bluez.Error.InProgress")) return op_done(rt::fail(error_text(e)));
                refs_[adapter] = 1;
                started_(adapter);
                op_done({});
              });
            });
}

void Adapters::op_done(const rt::Status& r) {
  // busy_ is cleared before `done` runs, so a start or stop issued from inside `done` is queued
  // and taken up by the run_ops call that follows.
  Op op = std::move(ops_.front());
  ops_.pop_front();
  busy_ = false;
  op.done(r);
  run_ops();
}

}  // namespace halvo::platform::bluez::detail
