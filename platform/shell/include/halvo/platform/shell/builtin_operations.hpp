#pragma once
// The operations the shell serves itself, written once against AppHandle and the window
// interface so the GTK shell and the in-memory twin answer them alike: the calling window's
// own operations, the application's identity, and the page's event listeners.
#include "halvo/platform/shell/app_handle.hpp"

namespace halvo::platform::shell {

// Registers them with app.ipc().operations() (names from operations.hpp).
void add_builtin_operations(AppHandle& app);

}  // namespace halvo::platform::shell
