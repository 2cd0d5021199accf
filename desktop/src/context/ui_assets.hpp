#pragma once
// The front end of ui/, compiled into the program by the build (halvo::ui_assets).
#include "halvo/platform/shell/assets.hpp"

namespace halvo::desktop {

// The table compiled from ui/dist (defined by the generated source of halvo::ui_assets).
const platform::shell::AssetTable& embedded_ui_assets();

}  // namespace halvo::desktop
