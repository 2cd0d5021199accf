#pragma once
// Overlay pages and skin assets: where a skin's files are looked up, the page as served (heart
// icon, base element, reload script) and the content type of a skin file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::overlay {

// The built-in page (overlay/web/overlay.html, embedded byte for byte by the build).
extern const std::string_view BUILTIN_OVERLAY_PAGE;

// What "{{HALVO_HEART}}" becomes: three lines, each ended by CR LF.
extern const std::string_view HEART_SVG;

// Put before every "</body>": reloads the page on "reload", reconnects 1000 ms after a close.
extern const std::string_view RELOAD_SCRIPT;

inline constexpr std::string_view HEART_PLACEHOLDER = "{{HALVO_HEART}}";

// <app data>/overlays/<name>, then ./overlays/<name>; empty for a name that is not a valid
// overlay name. Nothing is created or checked.
std::vector<std::filesystem::path> overlay_candidate_dirs(std::string_view name);

// The skin's own "overlay.html" from the first candidate folder where it reads as UTF-8, else
// the built-in page; with the heart icon, the base element and the reload script. Never fails.
std::string render_overlay_page(std::string_view name);

// The base element for a skin: <base href="/overlays/<name>/">, the name percent-encoded
// where a URL path needs it and safe inside the attribute ("neon" stays "neon").
std::string overlay_base_element(std::string_view name);

// By the extension of the last path component, case-sensitively; "application/octet-stream"
// for anything else.
std::string_view content_type_for(const std::filesystem::path& path);

}  // namespace halvo::overlay
