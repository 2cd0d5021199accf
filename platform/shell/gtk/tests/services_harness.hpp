#pragma once
// What the desktop-service tests start and stop besides the OS-service tests' folders and
// children (os_harness.hpp): a private X server and a private session bus.
#include <gio/gio.h>
#include <glib.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "os_harness.hpp"

// GTK's font caches (fontconfig, cairo) live until the process ends, and LeakSanitizer counts
// them. A test file that starts GTK puts this once at file scope.
#define HALVO_SVC_KEEP_GTK_CACHES \
  extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libcairo.so\n"; }

namespace halvo::platform::shell::svc_test {

// Queues `job` for this thread's GLib main context: the test thread plays the main thread and
// runs such jobs while it waits (wait_for). Never runs the job inline on the posting thread.
inline void post_to_test_thread(std::function<void(bool)> job) {
  auto* j = new std::function<void(bool)>(std::move(job));
  GSource* src = g_idle_source_new();
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void(bool)>*>(p))(true);
        return G_SOURCE_REMOVE;
      },
      j, [](gpointer p) { delete static_cast<std::function<void(bool)>*>(p); });
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

// A private session bus that can activate nothing, and (optionally) a private X server.
// Sets DBUS_SESSION_BUS_ADDRESS and DISPLAY for this process while alive.
class DesktopSession {
 public:
  explicit DesktopSession(bool with_display) {
    write_text(dir_.path() / "bus.conf",
               "<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=/tmp</listen>"
               "<servicedir>" + (dir_.path() / "services").string() + "</servicedir>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    fs::create_directories(dir_.path() / "services");
    int fd = -1;
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork",
                                          "--print-address=3"},
                 std::vector<std::string>{}, 3, &fd);
    bus_address_ = read_fd_line(fd);
    close(fd);
    if (bus_address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    if (with_display) {
      int dfd = -1;
      // -noreset: a server whose last client leaves resets, and refuses whoever connects meanwhile.
      x_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                 std::vector<std::string>{}, 3, &dfd);
      std::string n = read_fd_line(dfd);
      close(dfd);
      if (n.empty()) throw std::runtime_error("Xvfb gave no display number");
      display_ = ":" + n;
      setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  // Close GDK's display before this ends, or its lost X connection ends the process.
  ~DesktopSession() {
    // The shared session-bus connection would end the process when the bus goes away.
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
    x_.reset();
    bus_.reset();
  }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

 private:
  TempDir dir_;
  std::optional<Child> bus_;
  std::optional<Child> x_;
  std::string bus_address_;
  std::string display_;
};

// For a GTK test that closes its display at the end: no accessibility bridge, and no GL. Closing
// the display unloads Mesa's driver, which leaves an allocation LeakSanitizer cannot name once
// the module is gone; these tests draw nothing with GL.
inline void gtk_without_gl() {
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_GL", "disable", 1);
}

// For a web view in a DesktopSession: the private session bus has no accessibility bus to bridge
// to, and the engine's default folders (home, data, cache) go below `root`.
inline void web_engine_home(const fs::path& root, const std::string& data = "data", const std::string& cache = "cache") {
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / data).c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / cache).c_str(), 1);
}

}  // namespace halvo::platform::shell::svc_test
