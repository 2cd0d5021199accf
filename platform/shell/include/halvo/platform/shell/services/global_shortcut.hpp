#pragma once
// System-wide keyboard shortcuts with press and release. Every press and every release of a
// registered shortcut goes to the one handler given at creation: the press on the main thread,
// the release on a thread of the service's own, and never before the handler has returned for
// that press. Holding the key gives one press and one release (auto-repeat is filtered).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "halvo/platform/shell/result.hpp"
#include "halvo/platform/shell/services/accelerator.hpp"

namespace halvo::platform::shell {

enum class ShortcutState { pressed, released };

struct ShortcutEvent {
  Accelerator accelerator;
  ShortcutState state;
};

using ShortcutHandler = std::function<void(const ShortcutEvent&)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails when the shortcut is already registered here, when another program holds it, or
  // when there is no keyboard to take it from (no X display).
  virtual Status register_shortcut(const Accelerator& accelerator) = 0;
  virtual Status unregister_shortcut(const Accelerator& accelerator) = 0;
  virtual bool is_registered(const Accelerator& accelerator) const = 0;
};

// Runs a job on the main thread; the job gets false instead when the main loop has ended.
using MainThreadPoster = std::function<void(std::function<void(bool run)> job)>;

// X11: passive key grabs on the root window over a connection and a thread of the service's
// own, for every NumLock/CapsLock state, with detectable auto-repeat. `display` none: $DISPLAY.
// When no display can be opened the service still exists and every registration fails.
std::unique_ptr<GlobalShortcuts> make_x11_shortcuts(ShortcutHandler handler, MainThreadPoster post_press,
                                                    std::optional<std::string> display = std::nullopt);

}  // namespace halvo::platform::shell
