#pragma once
// Who may call which framework operation: the application's grant table and the frames its
// own pages may embed. Both name the overlay server by its one port.
#include <string_view>
#include <vector>

#include "halvo/platform/shell/permissions.hpp"

namespace halvo::desktop {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view OVERLAY_WINDOW = "overlay";

// The main grant (windows "main" and "overlay", local pages, the operations the front end
// uses) and the overlay drag grant (window "overlay", local pages and pages of the overlay
// server at http://127.0.0.1:<port>/*, the window drag only).
platform::shell::GrantTable application_grants();

// The pages the application's own pages may show in frames (the skin previews): the overlay
// server under both of its loopback names.
std::vector<platform::shell::UrlPattern> overlay_frame_origins();

}  // namespace halvo::desktop
