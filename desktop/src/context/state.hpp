#pragma once
// What a command body takes from shared state, all registered before the event loop starts:
// the link manager by value (its copies share one manager), every other manager as a
// std::shared_ptr of its type, and the OS services as a std::shared_ptr of their interface.
#include <memory>

#include "halvo/core/ble/manager.hpp"
#include "halvo/platform/shell/app_handle.hpp"

namespace halvo::desktop::state {

template <class T>
std::shared_ptr<T> shared(platform::shell::AppHandle& app) {
  return app.state().get<std::shared_ptr<T>>();
}

inline core::BleManager link_manager(platform::shell::AppHandle& app) { return app.state().get<core::BleManager>(); }

// The service, or null when the application has none.
template <class T>
T* service(platform::shell::AppHandle& app) {
  auto& state = app.state();
  return state.has<std::shared_ptr<T>>() ? state.get<std::shared_ptr<T>>().get() : nullptr;
}

}  // namespace halvo::desktop::state
