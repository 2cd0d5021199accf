#pragma once
// Whether the web views composite with the GPU. On a software GL stack (llvmpipe, softpipe, no
// GPU) the engine's accelerated compositing costs whole cores and is where it crashes; there
// the views paint without it. HALVO_GPU=on|off overrides the machine's facts.
#include <optional>
#include <string>

namespace halvo::platform::shell {

inline constexpr const char* GPU_VARIABLE = "HALVO_GPU";

// What start-up finds out about the machine, cheaply and without loading a GL driver.
struct GpuFacts {
  std::optional<std::string> override_value;  // HALVO_GPU as set, unset when absent
  bool render_node = false;                   // a /dev/dri/renderD* node can be opened
  // X11 only: the display offers direct rendering (DRI3, DRI2 or the NVIDIA GLX). A server
  // without any of them (Xvfb, a remote display) gives its clients software GL whatever the GPU.
  std::optional<bool> display_direct;
  // LIBGL_ALWAYS_SOFTWARE, or GALLIUM_DRIVER naming a software rasteriser.
  bool software_forced = false;
};

struct CompositingChoice {
  bool accelerated = true;  // false: the views never use accelerated compositing
  std::string reason;
  bool bad_override = false;  // HALVO_GPU held something else than on, off or auto
};

CompositingChoice choose_compositing(const GpuFacts& facts);

// The start-up log line.
std::string describe(const CompositingChoice& choice);

// LIBGL_ALWAYS_SOFTWARE and GALLIUM_DRIVER values (null when unset) as Mesa reads them.
bool software_forced(const char* libgl_always_software, const char* gallium_driver);

}  // namespace halvo::platform::shell
