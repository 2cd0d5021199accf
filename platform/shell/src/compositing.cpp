/*
 * Decides whether web views use accelerated compositing and words that choice for the log. An "on"
 * or "off" override in the GPU variable (either case) wins outright. Otherwise, forced software
 * GL, a missing render node or a display without direct rendering each turn compositing off,
 * checked in that order.
 */
#include "halvo/platform/shell/compositing.hpp"

#include <string_view>

#include <fmt/format.h>

#include "halvo/rt/utf8.hpp"

namespace halvo::platform::shell {

bool software_forced(const char* libgl_always_software, const char* gallium_driver) {
  // Any non-empty value other than "0" forces software GL; an empty value or "0" does not.
  if (libgl_always_software && *libgl_always_software && std::string_view(libgl_always_software) != "0") return true;
  if (!gallium_driver) return false;
  // The driver name is compared case-insensitively, so "LLVMpipe" also counts as software.
  std::string d = rt::ascii_lower(gallium_driver);
  return d == "llvmpipe" || d == "softpipe" || d == "swrast";
}

CompositingChoice choose_compositing(const GpuFacts& f) {
  CompositingChoice c;
  if (f.override_value) {
    std::string v = rt::ascii_lower(*f.override_value);
    if (v == "on") return {true, fmt::format("{}=on", GPU_VARIABLE), false};
    if (v == "off") return {false, fmt::format("{}=off", GPU_VARIABLE), false};
    // Any override other than empty or "auto" is flagged as bad, then treated like auto: detection
    // below decides.
    c.bad_override = !(v.empty() || v == "auto");
  }
  if (f.software_forced) c = {false, "software GL asked for (LIBGL_ALWAYS_SOFTWARE or GALLIUM_DRIVER)", c.bad_override};
  else if (!f.render_node) c = {false, "no GPU render node (/dev/dri/renderD*)", c.bad_override};
  else if (f.display_direct == false) c = {false, "the X display offers no direct rendering (software GL)", c.bad_override};
  else c = {true, "a GPU render node and direct rendering", c.bad_override};
  return c;
}

std::string describe(const CompositingChoice& c) {
  return fmt::format("web views: accelerated compositing {} ({}; {}=on|off overrides)", c.accelerated ? "on" : "off",
                     c.reason, GPU_VARIABLE);
}

}  // namespace halvo::platform::shell
