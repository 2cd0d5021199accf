#pragma once
// The OS services that command bodies and tasks reach through the application handle: one
// shared-state entry, `app.state().get<desktop::Services>()`. The pointers stay valid for the
// whole event loop; in tests they point at the shell's in-memory twins.
#include "halvo/platform/shell/services/autostart.hpp"
#include "halvo/platform/shell/services/global_shortcut.hpp"
#include "halvo/platform/shell/services/opener.hpp"

namespace halvo::desktop {

struct Services {
  platform::shell::GlobalShortcuts* shortcuts = nullptr;
  platform::shell::Autostart* autostart = nullptr;
  platform::shell::Opener* opener = nullptr;
};

}  // namespace halvo::desktop
