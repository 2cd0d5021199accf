// The settings of every web view, with the hardware-acceleration policy decided once from cheap
// facts: a render node, the X display's direct-rendering extensions and Mesa's software
// switches. Asking GL for its renderer string would load a GL driver into this process just to
// answer it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "app_core.hpp"
#include "halvo/platform/shell/compositing.hpp"
#include "halvo/rt/log.hpp"

// Last: Xlib's macros (Status, None) would clash with the names above.
#include <gdk/gdkx.h>

namespace halvo::platform::shell::gtk {

namespace {

bool render_node_present() {
  DIR* d = opendir("/dev/dri");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name).starts_with("renderD")) {
      int fd = openat(dirfd(d), e->d_name, O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        found = true;
        break;
      }
    }
  }
  closedir(d);
  return found;
}

std::optional<bool> display_direct() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* x = gdk_x11_display_get_xdisplay(display);
  int opcode = 0, event = 0, error = 0;
  for (const char* ext : {"DRI3", "DRI2", "NV-GLX"})
    if (XQueryExtension(x, ext, &opcode, &event, &error)) return true;
  return false;
}

CompositingChoice decide() {
  GpuFacts f;
  if (const char* v = std::getenv(GPU_VARIABLE)) f.override_value = v;
  f.render_node = render_node_present();
  f.display_direct = display_direct();
  f.software_forced = software_forced(std::getenv("LIBGL_ALWAYS_SOFTWARE"), std::getenv("GALLIUM_DRIVER"));
  CompositingChoice c = choose_compositing(f);
  if (c.bad_override)
    rt::log_warn(SHELL_LOG_TARGET, "{}={} is not on, off or auto: decided from the machine", GPU_VARIABLE, *f.override_value);
  rt::log_info(SHELL_LOG_TARGET, "{}", describe(c));
  return c;
}

}  // namespace

void set_view_settings(WebKitSettings* settings, const AppOptions& options) {
  static const CompositingChoice choice = decide();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (options.console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (!choice.accelerated)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace halvo::platform::shell::gtk
