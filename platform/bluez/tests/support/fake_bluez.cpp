/*
 * Runs a private dbus-daemon and the Python fake BlueZ as child processes and drives the fake over
 * its control interface. The constructor writes a bus config with a fixed socket path into a
 * temporary directory, starts the daemon through spawn_bus, points DBUS_SYSTEM_BUS_ADDRESS at it,
 * then starts the fake and waits for its READY line. Every control call goes synchronously over
 * conn_, which spawn_bus opens and stop_bus drops, so start_bus must follow stop_bus before the
 * next call. The destructor stops both process groups and removes the directory.
 */
#include "support/fake_bluez.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "halvo/platform/glib/holders.hpp"

namespace halvo::testing {
namespace {

// Starts `argv` with its standard output on a pipe; returns the pid and the read end.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra, int& out_fd) {
  int fds[2];
  // O_CLOEXEC keeps the read end out of other children; dup2 in the child gives fd 1 a copy
  // without the flag, so only stdout survives execve.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The argument and environment arrays are built before fork, so the child allocates nothing
  // before execve.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : env_extra) env_text.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child is killed if the test process dies; the getppid check covers a parent that died
    // before prctl took effect, when that signal would never come.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The group is set in both child and parent so it exists whichever runs first; stop signals
    // the whole group through -pid.
    setpgid(0, 0);
    dup2(fds[1], 1);
    // execve searches no PATH, so argv[0] must be an absolute path; if it fails the child exits
    // with 127 and the caller reads no ready line.
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  setpgid(pid, pid);
  // Closing the write end here lets reads see end of file once the child exits.
  close(fds[1]);
  out_fd = fds[0];
  return pid;
}

// One line of `fd`, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 50 ms slices until the limit; on timeout or end of file the partial line is
    // returned, possibly empty.
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    // One byte at a time, so nothing past the newline is consumed: start_bus later reads the
    // fake's next READY from the same descriptor.
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  // SIGTERM, then up to 100 checks 20 ms apart (about 2 s) before SIGKILL and a blocking wait; pid
  // becomes -1, so a second call does nothing.
  kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

FakeBluez::FakeBluez(std::vector<std::string> fake_args, bool start_fake) {
  char tmpl[] = "/tmp/halvo-fake-bluez-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::filesystem::create_directory(dir_ + "/services");
  // A fixed socket path: a restarted daemon has the same address.
  std::ofstream(dir_ + "/bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << dir_
                                     << "/bus</listen><servicedir>" << dir_
                                     << "/services</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                                        "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
  spawn_bus();
  // Set after spawn_bus so address_ is known; the backend's system bus connection then reaches
  // this daemon.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  if (!start_fake) return;

  std::vector<std::string> argv{"/usr/bin/python3", std::string(HALVO_SOURCE_DIR) + "/tools/testing/fake_bluez.py",
                                "--bus", address_, "--interval", "0", "--temporary-timeout", "0"};
  argv.insert(argv.end(), fake_args.begin(), fake_args.end());
  fake_pid_ = spawn(argv, {}, fake_out_);
  // Up to 20 s for the fake's first line; anything other than READY throws with what was read.
  const std::string ready = read_line(fake_out_, std::chrono::seconds(20));
  if (ready != "READY") throw std::runtime_error("fake_bluez.py did not start: " + ready);
}

void FakeBluez::spawn_bus() {
  int bus_out = -1;
  bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=1"},
                   {}, bus_out);
  // --print-address=1 makes the daemon print its address as one line on stdout; empty means
  // nothing came within 10 s.
  address_ = read_line(bus_out, std::chrono::seconds(10));
  close(bus_out);
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
  glib::Error e;
  conn_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, e.out());
  if (!conn_) throw std::runtime_error(std::string("control connection: ") + e->message);
  // With this off, the bus closing under stop_bus leaves the test process running.
  g_dbus_connection_set_exit_on_close(conn_, FALSE);
}

void FakeBluez::stop_bus() {
  // Dropped before the daemon dies; exchange leaves null so the destructor does not unref it
  // again.
  if (conn_) g_object_unref(std::exchange(conn_, nullptr));
  stop(bus_pid_);
}

void FakeBluez::start_bus() {
  spawn_bus();
  if (fake_pid_ <= 0) return;
  const std::string ready = read_line(fake_out_, std::chrono::seconds(20));
  if (ready != "READY") throw std::runtime_error("fake_bluez.py did not come back: " + ready);
}

FakeBluez::~FakeBluez() {
  if (conn_) g_object_unref(conn_);
  stop(fake_pid_);
  stop(bus_pid_);
  if (fake_out_ >= 0) close(fake_out_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

glib::Variant FakeBluez::control(const char* method, GVariant* args, const char* reply_type) {
  glib::Error e;
  // The floating args variant is consumed by the call; a null reply_type accepts any reply, and a
  // failure throws with the method name.
  auto r = glib::take(g_dbus_connection_call_sync(conn_, "org.bluez", "/org/halvo/FakeBlueZ", "org.halvo.FakeBlueZ",
                                                  method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, e.out()));
  if (!r) throw std::runtime_error(std::string("fake control ") + method + ": " + e->message);
  return r;
}

bool FakeBluez::notify(const std::string& address, const std::vector<std::uint8_t>& value, const std::string& uuid) {
  // Element size 1 for bytes; the floating array is consumed by @ay in the tuple below.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
  auto r = control("Notify", g_variant_new("(ss@ay)", address.c_str(), uuid.c_str(), bytes), "(b)");
  gboolean sent = FALSE;
  g_variant_get(r.get(), "(b)", &sent);
  return sent;
}

void FakeBluez::set_silent(const std::string& address, bool silent) {
  control("SetSilent", g_variant_new("(sb)", address.c_str(), silent), nullptr);
}
void FakeBluez::drop_link(const std::string& address) {
  control("DropLink", g_variant_new("(s)", address.c_str()), nullptr);
}
void FakeBluez::vanish(const std::string& address) { control("Vanish", g_variant_new("(s)", address.c_str()), nullptr); }
void FakeBluez::come_back(const std::string& address) {
  control("Return", g_variant_new("(s)", address.c_str()), nullptr);
}
void FakeBluez::fail_next(const std::string& method, const std::string& error_name, const std::string& message,
                          unsigned count) {
  control("FailNext", g_variant_new("(sssu)", method.c_str(), error_name.c_str(), message.c_str(), count), nullptr);
}
void FakeBluez::hold_services(const std::string& address, bool hold) {
  control("HoldServices", g_variant_new("(sb)", address.c_str(), hold), nullptr);
}

std::map<std::string, unsigned> FakeBluez::calls() {
  auto r = control("Calls", nullptr, "(a{su})");
  std::map<std::string, unsigned> out;
  glib::VariantIter it;
  g_variant_get(r.get(), "(a{su})", it.out());
  const gchar* k = nullptr;
  guint32 v = 0;
  while (g_variant_iter_next(it.get(), "{&su}", &k, &v)) out[k] = v;
  return out;
}

bool FakeBluez::notifying(const std::string& address) {
  auto r = control("Notifying", g_variant_new("(s)", address.c_str()), "(b)");
  gboolean on = FALSE;
  g_variant_get(r.get(), "(b)", &on);
  return on;
}

}  // namespace halvo::testing
