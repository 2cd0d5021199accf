#pragma once
// The OS services that command bodies and tasks reach through the application handle. Each is
// in shared state as a std::shared_ptr of its interface (the shell's in-memory twins in tests);
// `Services` is the view of those entries that the settings code uses, empty where one is
// missing.
#include <memory>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/services/autostart.hpp"
#include "halvo/platform/shell/services/global_shortcut.hpp"
#include "halvo/platform/shell/services/opener.hpp"

namespace halvo::desktop {

struct Services {
  platform::shell::GlobalShortcuts* shortcuts = nullptr;
  platform::shell::Autostart* autostart = nullptr;
  platform::shell::Opener* opener = nullptr;
};

Services services_of(platform::shell::AppHandle& app);

// Registers the three services (not owned: they outlive the event loop).
void manage_services(platform::shell::StateRegistry& state, const Services& services);

}  // namespace halvo::desktop
