#pragma once
// The managers a command body takes from shared state. Each is registered once, before the
// event loop starts, as a std::shared_ptr of its type (the OS services come as one
// desktop::Services entry, app/services.hpp).
#include <memory>

#include "halvo/platform/shell/app_handle.hpp"

namespace halvo::desktop::commands {

template <class T>
std::shared_ptr<T> shared(platform::shell::AppHandle& app) {
  return app.state().get<std::shared_ptr<T>>();
}

}  // namespace halvo::desktop::commands
