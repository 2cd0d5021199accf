#pragma once
// The managers and services a command body takes from shared state. Each is registered once,
// before the event loop starts, as a std::shared_ptr of its type.
#include <memory>

#include "halvo/platform/shell/app_handle.hpp"

namespace halvo::desktop::commands {

template <class T>
std::shared_ptr<T> shared(platform::shell::AppHandle& app) {
  return app.state().get<std::shared_ptr<T>>();
}

}  // namespace halvo::desktop::commands
