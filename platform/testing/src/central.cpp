/*
 * A scripted Bluetooth LE central for tests. MemoryCentral holds adapters, each MemoryAdapter owns
 * its sensors and a list of those it has discovered, and MemorySensor models the connection,
 * service discovery, subscriptions and notification streams. Every asynchronous operation first
 * goes through Script::enter, which counts the call, waits out any scripted delay and hands back
 * any scripted failure. A sensor keeps a raw pointer back to its adapter, and the adapter keeps
 * raw pointers to the sensors it knows, while sensors_ holds the shared ownership that keeps them
 * alive.
 */
#include "halvo/platform/testing/central.hpp"

#include <algorithm>
#include <stdexcept>

#include "halvo/core/ble/measurement.hpp"
#include "halvo/rt/deadline.hpp"

namespace halvo::platform::testing {
namespace {

const std::string BATTERY = "0000180f-0000-1000-8000-00805f9b34fb";
const std::string BATTERY_LEVEL = "00002a19-0000-1000-8000-00805f9b34fb";
const std::string BODY_LOCATION = "00002a38-0000-1000-8000-00805f9b34fb";

}  // namespace

// --- Script ------------------------------------------------------------------------------------

void Script::fail(Call c, std::string text, int times) { failures_[c] = Failure{std::move(text), times}; }

int Script::calls(Call c) const {
  auto it = calls_.find(c);
  return it == calls_.end() ? 0 : it->second;
}

rt::Task<std::optional<std::string>> Script::enter(Call c) {
  // The call is counted before the delay, so calls() includes calls still suspended.
  ++calls_[c];
  if (auto d = delays_.find(c); d != delays_.end()) co_await rt::sleep(d->second);
  auto f = failures_.find(c);
  if (f == failures_.end()) co_return std::nullopt;
  std::string text = f->second.text;
  // A positive count ticks down and removes the failure at zero: with times = 2 the first two
  // calls fail and the third succeeds. A count of zero or less fails every call.
  if (f->second.remaining > 0 && --f->second.remaining == 0) failures_.erase(f);
  co_return text;
}

// --- MemorySensor ------------------------------------------------------------------------------

MemorySensor::MemorySensor(core::AddressBytes address, std::optional<ble::PeripheralProperties> props,
                           std::vector<ble::Characteristic> characteristics)
    : address_(address), props_(std::move(props)), profile_(std::move(characteristics)) {}

std::vector<ble::Characteristic> MemorySensor::heart_rate_profile() {
  const std::string hr(core::HEART_RATE_SERVICE_UUID);
  // The first entry is the heart-rate measurement, which is the entry
  // profile_without_hr_measurement() removes.
  return {{std::string(core::HR_MEASUREMENT_UUID), hr, "hr/2a37"},
          {BODY_LOCATION, hr, "hr/2a38"},
          {BATTERY_LEVEL, BATTERY, "battery/2a19"}};
}

std::vector<ble::Characteristic> MemorySensor::profile_without_hr_measurement() {
  auto p = heart_rate_profile();
  p.erase(p.begin());
  return p;
}

void MemorySensor::advertise(bool on) {
  advertising_ = on;
  // A sensor that starts advertising while its adapter scans is discovered at once; otherwise it
  // waits for the next start_scan. Turning advertising off does not forget the sensor.
  if (on && adapter_ && adapter_->scanning()) adapter_->discover(*this);
}

bool MemorySensor::notify(const std::string& uuid, std::vector<std::uint8_t> value) {
  bool any = false;
  // Each stream gets the value, and streams whose send fails are dropped. The call answers true
  // when at least one stream accepted it.
  std::erase_if(streams_, [&](auto& tx) {
    const bool sent = tx.send(ble::Notification{uuid, value});
    any = any || sent;
    return !sent;
  });
  return any;
}

bool MemorySensor::notify_bpm(std::uint8_t bpm) {
  // Sends a two-byte value whose second byte is `bpm`.
  return notify(std::string(core::HR_MEASUREMENT_UUID), {0x06, bpm});
}

void MemorySensor::end_streams() {
  for (auto& tx : streams_) tx.close();
  streams_.clear();
}

void MemorySensor::drop_link() {
  connected_ = false;
  end_streams();
}

void MemorySensor::vanish() {
  advertising_ = false;
  // drop_link() closes every stream, and forget() removes the sensor from the adapter's known
  // list, so peripherals() stops listing it.
  drop_link();
  if (adapter_) adapter_->forget(*this);
}

rt::Task<rt::Result<std::optional<ble::PeripheralProperties>>> MemorySensor::properties() {
  // Holding shared ownership keeps the sensor alive while the coroutine is suspended in enter().
  auto self = shared_from_this();
  if (auto e = co_await script_.enter(Call::properties)) co_return rt::fail(*e);
  co_return props_;
}

rt::Task<rt::Status> MemorySensor::connect() {
  auto self = shared_from_this();
  // The counter is read before the possibly delayed enter(). If disconnect() runs meanwhile the
  // counter differs, and the connect fails with CONNECT_CANCELLED instead of connecting.
  const std::uint64_t disconnects = disconnects_;
  if (auto e = co_await script_.enter(Call::connect)) co_return rt::fail(*e);
  // As in BlueZ, a disconnect while the connect is under way cancels it.
  if (disconnects_ != disconnects) co_return rt::fail(std::string(CONNECT_CANCELLED));
  connected_ = true;
  // A fresh connection starts with no subscriptions.
  subscribed_.clear();
  co_return rt::Status();
}

rt::Task<rt::Status> MemorySensor::discover_services() {
  auto self = shared_from_this();
  if (auto e = co_await script_.enter(Call::discover_services)) co_return rt::fail(*e);
  // Connection is checked after enter(), so an injected failure is reported before "not
  // connected".
  if (!connected_) co_return rt::fail("not connected");
  discovered_ = profile_;
  co_return rt::Status();
}

rt::Task<rt::Status> MemorySensor::subscribe(const ble::Characteristic& c) {
  auto self = shared_from_this();
  // The id is copied before suspending, because `c` is a reference the caller may not keep alive
  // across the await.
  const std::string id = c.id;
  if (auto e = co_await script_.enter(Call::subscribe)) co_return rt::fail(*e);
  if (!connected_) co_return rt::fail("not connected");
  subscribed_.push_back(id);
  co_return rt::Status();
}

rt::Task<rt::Result<ble::NotificationStream>> MemorySensor::notifications() {
  auto self = shared_from_this();
  if (auto e = co_await script_.enter(Call::notifications)) co_return rt::fail(*e);
  // Each call opens a new stream, with no connection required. Streams end on disconnect,
  // drop_link or vanish.
  auto [tx, rx] = rt::Queue<ble::Notification>::channel();
  streams_.push_back(std::move(tx));
  co_return std::move(rx);
}

rt::Task<rt::Status> MemorySensor::disconnect() {
  auto self = shared_from_this();
  if (auto e = co_await script_.enter(Call::disconnect)) co_return rt::fail(*e);
  // Bumping the counter cancels any connect still waiting in its delay.
  ++disconnects_;
  drop_link();
  co_return rt::Status();
}

// --- MemoryAdapter -----------------------------------------------------------------------------

std::shared_ptr<MemorySensor> MemoryAdapter::add_sensor(const std::string& address, std::optional<std::string> name,
                                                        bool hr, std::optional<std::int16_t> rssi,
                                                        std::vector<ble::Characteristic> profile) {
  auto bytes = core::parse_address(address);
  // An unparsable address throws. A heart-rate sensor advertises the heart-rate service among its
  // service UUIDs.
  if (!bytes) throw std::invalid_argument("not an address: " + address);
  ble::PeripheralProperties props{std::move(name), rssi, {}};
  if (hr) props.service_uuids.emplace_back(core::HEART_RATE_SERVICE_UUID);
  auto s = std::make_shared<MemorySensor>(*bytes, std::move(props), std::move(profile));
  s->adapter_ = this;
  sensors_.push_back(s);
  return s;
}

bool MemoryAdapter::knows(const MemorySensor& s) const {
  return std::find(known_.begin(), known_.end(), &s) != known_.end();
}

void MemoryAdapter::discover(MemorySensor& s) {
  // A sensor is listed once, however often it is discovered.
  if (!knows(s)) known_.push_back(&s);
}

void MemoryAdapter::forget(MemorySensor& s) { std::erase(known_, &s); }

rt::Task<rt::Status> MemoryAdapter::start_scan() {
  // Scanning discovers every sensor advertising now, and advertise() adds those that start later;
  // stop_scan() keeps the known list.
  if (auto e = co_await script_.enter(Call::start_scan)) co_return rt::fail(*e);
  scanning_ = true;
  for (auto& s : sensors_)
    if (s->advertising()) discover(*s);
  co_return rt::Status();
}

rt::Task<rt::Status> MemoryAdapter::stop_scan() {
  if (auto e = co_await script_.enter(Call::stop_scan)) co_return rt::fail(*e);
  scanning_ = false;
  co_return rt::Status();
}

rt::Task<rt::Result<std::vector<ble::PeripheralPtr>>> MemoryAdapter::peripherals() {
  if (auto e = co_await script_.enter(Call::peripherals)) co_return rt::fail(*e);
  std::vector<ble::PeripheralPtr> out;
  // Works from raw pointers, which relies on sensors_ still owning each known sensor.
  for (auto* s : known_) out.push_back(s->shared_from_this());
  co_return out;
}

// --- MemoryCentral -----------------------------------------------------------------------------

std::shared_ptr<MemoryAdapter> MemoryCentral::add_adapter() {
  adapters_.push_back(std::make_shared<MemoryAdapter>());
  return adapters_.back();
}

rt::Task<rt::Result<std::vector<ble::AdapterPtr>>> MemoryCentral::adapters() {
  if (auto e = co_await script_.enter(Call::adapters)) co_return rt::fail(*e);
  // Every adapter is listed, converted to the shared AdapterPtr type.
  co_return std::vector<ble::AdapterPtr>(adapters_.begin(), adapters_.end());
}

}  // namespace halvo::platform::testing
