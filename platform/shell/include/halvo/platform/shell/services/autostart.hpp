#pragma once
// Launch at sign-in. The real one is an XDG autostart entry (halvo/platform/shell/os/autostart.hpp).
#include "halvo/platform/shell/result.hpp"

namespace halvo::platform::shell {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the program starts at sign-in; an error text when that cannot be told.
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  // Succeeds also when nothing was registered.
  virtual Status disable() = 0;
};

}  // namespace halvo::platform::shell
