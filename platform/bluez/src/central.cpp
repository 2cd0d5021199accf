/*
 * Implements the core BLE central, adapter and peripheral interfaces on a Backend that lives on
 * one loop thread. Each operation wraps a lambda that runs the matching Backend method on the loop
 * and awaits the value handed to its Done, as a Task. The central, every adapter and every
 * peripheral hold the same Shared through shared_ptr, so the loop and backend live until the last
 * of them is released. Each peripheral carries a process-wide numbered handle that it passes to
 * connect, notifications and disconnect.
 */
#include "halvo/platform/bluez/central.hpp"

#include <atomic>
#include <future>

#include "backend.hpp"

namespace halvo::platform::bluez {
namespace {

namespace ble = core::ble;
using detail::Backend;
using detail::Done;

// The loop thread and the backend that lives on it, shared by the central and every handle.
struct Shared {
  explicit Shared(BluezOptions o) : backend(new Backend(loop, o)) {}
  ~Shared() {
    // The releasing thread blocks until the backend has shut down and been deleted on the loop;
    // `gone` is a local captured by reference, valid because this wait outlasts every use of it.
    std::promise<void> gone;
    loop.invoke([this, &gone] {
      backend->shut_down([this, &gone] {
        // Deleted from a fresh dispatch, not from inside the backend's own callback.
        loop.invoke([this, &gone] {
          delete backend;
          gone.set_value();
        });
      });
    });
    gone.get_future().wait();
  }
  // Runs `f(backend, done)` on the loop thread and awaits what it hands to `done`.
  template <class R, class F>
  rt::Task<R> run(F f) {
    Backend* b = backend;
    return detail::on_loop<R>(loop, [b, f = std::move(f)](Done<R> done) mutable { f(*b, std::move(done)); });
  }

  detail::Loop loop;
  Backend* backend;
};

// The counter starts at zero and is pre-incremented, so the first handle is 1; being atomic,
// peripherals made on different threads still get distinct values.
std::uint64_t next_handle() {
  static std::atomic<std::uint64_t> n{0};
  return ++n;
}

class BluezPeripheral : public ble::Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<Shared> s, detail::DeviceRef ref) : s_(std::move(s)), ref_(std::move(ref)) {}

  // Read from the DeviceRef taken at creation, with no trip to the loop.
  core::AddressBytes address() const override { return ref_.address; }

  rt::Task<rt::Result<std::optional<ble::PeripheralProperties>>> properties() override {
    return s_->run<rt::Result<std::optional<ble::PeripheralProperties>>>(
        [path = ref_.path](Backend& b, auto done) { b.properties(path, std::move(done)); });
  }
  rt::Task<rt::Status> connect() override {
    return s_->run<rt::Status>(
        [id = id_, path = ref_.path](Backend& b, auto done) { b.connect(id, path, std::move(done)); });
  }
  // chars_ is replaced only on success; on failure the earlier list stays.
  rt::Task<rt::Status> discover_services() override {
    auto r = co_await fetch_characteristics();
    if (!r) co_return rt::fail(r.error());
    chars_ = std::move(r).value();
    co_return rt::Status();
  }
  // Returns the list cached by the last successful discover_services, empty before one.
  std::vector<ble::Characteristic> characteristics() const override { return chars_; }
  rt::Task<rt::Status> subscribe(const ble::Characteristic& c) override {
    // The characteristic's id is passed to the backend as its object path.
    return s_->run<rt::Status>([path = c.id](Backend& b, auto done) { b.subscribe(path, std::move(done)); });
  }
  rt::Task<rt::Result<ble::NotificationStream>> notifications() override {
    return s_->run<rt::Result<ble::NotificationStream>>(
        [id = id_, path = ref_.path](Backend& b, auto done) { b.notifications(id, path, std::move(done)); });
  }
  rt::Task<rt::Status> disconnect() override {
    return s_->run<rt::Status>(
        [id = id_, path = ref_.path](Backend& b, auto done) { b.disconnect(id, path, std::move(done)); });
  }

 private:
  // The calls with capturing lambdas stay outside coroutine bodies: g++ 12 mis-copies such
  // temporaries in a co_await expression.
  rt::Task<rt::Result<std::vector<ble::Characteristic>>> fetch_characteristics() {
    return s_->run<rt::Result<std::vector<ble::Characteristic>>>(
        [path = ref_.path](Backend& b, auto done) { b.characteristics(path, std::move(done)); });
  }

  std::shared_ptr<Shared> s_;
  detail::DeviceRef ref_;
  // Each peripheral object takes its own handle, so two objects made for the same device by
  // separate peripherals() calls differ.
  std::uint64_t id_ = next_handle();
  std::vector<ble::Characteristic> chars_;
};

class BluezAdapter : public ble::Adapter {
 public:
  BluezAdapter(std::shared_ptr<Shared> s, std::string path) : s_(std::move(s)), path_(std::move(path)) {}

  rt::Task<rt::Status> start_scan() override {
    return s_->run<rt::Status>([p = path_](Backend& b, auto done) { b.start_discovery(p, std::move(done)); });
  }
  rt::Task<rt::Status> stop_scan() override {
    return s_->run<rt::Status>([p = path_](Backend& b, auto done) { b.stop_discovery(p, std::move(done)); });
  }
  // Every call makes new peripheral objects, even for devices returned by an earlier call.
  rt::Task<rt::Result<std::vector<ble::PeripheralPtr>>> peripherals() override {
    auto r = co_await known_devices();
    if (!r) co_return rt::fail(r.error());
    std::vector<ble::PeripheralPtr> out;
    for (auto& ref : r.value()) out.push_back(std::make_shared<BluezPeripheral>(s_, std::move(ref)));
    co_return out;
  }

 private:
  rt::Task<rt::Result<std::vector<detail::DeviceRef>>> known_devices() {
    return s_->run<rt::Result<std::vector<detail::DeviceRef>>>(
        [p = path_](Backend& b, auto done) { b.known_devices(p, std::move(done)); });
  }

  std::shared_ptr<Shared> s_;
  std::string path_;
};

class BluezCentral : public ble::Central {
 public:
  explicit BluezCentral(BluezOptions o) : s_(std::make_shared<Shared>(o)) {}

  // Every call makes new adapter objects, all sharing this central's Shared.
  rt::Task<rt::Result<std::vector<ble::AdapterPtr>>> adapters() override {
    auto r = co_await list_adapters();
    if (!r) co_return rt::fail(r.error());
    std::vector<ble::AdapterPtr> out;
    for (auto& p : r.value()) out.push_back(std::make_shared<BluezAdapter>(s_, std::move(p)));
    co_return out;
  }

 private:
  rt::Task<rt::Result<std::vector<std::string>>> list_adapters() {
    return s_->run<rt::Result<std::vector<std::string>>>([](Backend& b, auto done) { b.adapters(std::move(done)); });
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace

std::shared_ptr<core::ble::Central> make_bluez_central(BluezOptions options) {
  return std::make_shared<BluezCentral>(options);
}

}  // namespace halvo::platform::bluez
