#pragma once
// The application's icon, drawn in code: the default window icon and the hicolor PNGs.
#include <cstdint>

#include "halvo/platform/shell/context.hpp"

namespace halvo::desktop {

// A heart on a rounded square, `size` x `size`.
platform::shell::Icon render_app_icon(std::uint32_t size);

}  // namespace halvo::desktop
