/*
 * Keeps one running instance per user and hands later launches to it. SingleInstance::start
 * prefers GApplication's D-Bus uniqueness: a remote instance forwards its command line through
 * g_application_run, and the primary catches remote command lines with an emission hook. Without a
 * session bus it falls back to InstanceSocket. There, an exclusive flock decides the primary,
 * which listens on a Unix socket in a private folder from a background thread. Other launches send
 * their arguments and working folder as JSON and wait for "ok\n", and the primary passes each
 * launch to the handler through the main-thread poster.
 */
#include "halvo/platform/shell/services/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "halvo/rt/json.hpp"
#include "halvo/rt/log.hpp"

namespace halvo::platform::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SINGLE_INSTANCE_LOG_TARGET = "halvo_shell::single_instance";
constexpr std::size_t MAX_MESSAGE = 64 * 1024;

std::string errno_text() { return std::strerror(errno); }

// The folder must be a real directory (lstat, so a symlink fails), owned by this user and closed
// to everyone else. An existing folder with a looser mode is refused, not repaired.
Status ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error{"cannot create " + dir.string() + ": " + errno_text()};
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Error{"cannot read " + dir.string() + ": " + errno_text()};
  if (!S_ISDIR(st.st_mode)) return Error{dir.string() + " is not a folder"};
  if (st.st_uid != ::getuid()) return Error{dir.string() + " belongs to another user"};
  // Example: mode 0755 has 055 in its 077 bits, so it is refused; 0700 passes.
  if ((st.st_mode & 077) != 0) return Error{dir.string() + " may be entered by other users"};
  return {};
}

// acquire checks the length first, so strncpy does not truncate here and the last byte stays zero.
sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// SO_PEERCRED gives the other end's uid as of connect; only the same uid is accepted.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes sent, or any error other than EINTR, counts as failure.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side. More than `max` bytes, a timeout or an error gives
// nullopt.
std::optional<std::string> read_all(int fd, std::size_t max) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so up to max plus one buffer may be held before giving up.
    if (out.size() > max) return std::nullopt;
  }
}

// Wire format: {"args": [...], "cwd": "..."}.
std::string encode(const SecondLaunch& l) {
  rt::json::Ordered o;
  o["args"] = l.args;
  o["cwd"] = l.cwd;
  return rt::json::dump(o);
}

// Any parse or type error, or a missing field, yields nullopt.
std::optional<SecondLaunch> decode(const std::string& text) {
  try {
    auto v = rt::json::parse_strict(text);
    SecondLaunch l;
    for (const auto& a : v.at("args")) l.args.push_back(rt::json::as<std::string>(a));
    l.cwd = rt::json::as<std::string>(v.at("cwd"));
    return l;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Hands `launch` to the primary listening at `path`: "" on success, else why not.
std::string forward(const fs::path& path, const SecondLaunch& launch) {
  // Returns the reason as text, not as a Status, so acquire can retry and report only the last
  // reason.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_text();
  sockaddr_un a = socket_address(path);
  std::string why;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = errno_text();
  } else if (!peer_is_us(fd)) {
    why = "the socket belongs to another user";
  } else {
    set_timeout(fd, 5);
    // Shutting down the write side marks the message complete, because the primary's read_all
    // reads to end of stream.
    if (!write_all(fd, encode(launch)) || ::shutdown(fd, SHUT_WR) != 0) {
      why = "cannot send the launch: " + errno_text();
    } else {
      // The reply is read up to 64 bytes and must be exactly "ok\n".
      auto reply = read_all(fd, 64);
      if (!reply || *reply != "ok\n") why = "the running instance did not confirm";
    }
  }
  ::close(fd);
  return why;
}

}  // namespace

// Owns the listening socket, an eventfd that wakes the poll, and the thread running run().
// Destroying it stops the thread and removes the socket file.
struct InstanceSocket::Server {
  int listen_fd = -1;
  int wake = -1;
  fs::path path;
  SecondLaunchHandler handler;
  MainThreadPoster post;
  std::thread thread;
  std::atomic<bool> stopping{false};

  void run() {
    while (!stopping) {
      // The eventfd is polled next to the listener so the destructor can interrupt the wait.
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // After a wake, the loop stops without accepting any pending connection.
      if (stopping) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Connections are served one at a time on this thread, each with a 2-second timeout.
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    if (!peer_is_us(fd)) {
      rt::log_warn(SINGLE_INSTANCE_LOG_TARGET, "refused a launch handed over by another user");
      return;
    }
    set_timeout(fd, 2);
    auto text = read_all(fd, MAX_MESSAGE);
    auto launch = text ? decode(*text) : std::nullopt;
    if (!launch) {
      rt::log_warn(SINGLE_INSTANCE_LOG_TARGET, "ignored an unreadable launch message");
      return;
    }
    // "ok" is sent before the handler runs, so the sender learns only that the message arrived.
    write_all(fd, "ok\n");
    // The handler runs on the main thread from its own copy; a false `run` drops the launch.
    post([h = handler, l = std::move(*launch)](bool run) {
      if (run && h) h(l);
    });
  }

  // Order matters: the flag and the wake come before join, and the descriptors are closed only
  // after the thread has left poll.
  ~Server() {
    stopping = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    if (thread.joinable()) thread.join();
    ::close(listen_fd);
    ::close(wake);
    ::unlink(path.c_str());
  }
};

InstanceSocket::~InstanceSocket() {
  // The listener stops and its socket file is removed while this process still holds the lock.
  server_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::unique_ptr<InstanceSocket>> InstanceSocket::acquire(const fs::path& dir, const SecondLaunch& launch,
                                                                SecondLaunchHandler handler, MainThreadPoster post) {
  if (Status st = ensure_private_dir(dir); !st) return Error{"single instance: " + st.error()};
  fs::path sock = dir / "instance.sock";
  // sun_path needs room for the ending zero, hence >= rather than >.
  if (sock.string().size() >= sizeof(sockaddr_un{}.sun_path)) return Error{"single instance: the path " + sock.string() + " is too long"};
  std::unique_ptr<InstanceSocket> self(new InstanceSocket());
  // O_NOFOLLOW refuses a symlink put in place of the lock file.
  self->lock_fd_ = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return Error{"single instance: cannot open the lock: " + errno_text()};
  // The flock lasts as long as lock_fd_, and the kernel drops it if the process dies, so a crashed
  // primary leaves no stale lock.
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Error{"single instance: cannot take the lock: " + errno_text()};
    // Another instance runs; it may still be starting its listener.
    std::string why;
    // Up to 40 tries 50 ms apart, about 2 seconds, to cover the gap between the primary taking the
    // lock and it listening.
    for (int attempt = 0; attempt < 40; ++attempt) {
      why = forward(sock, launch);
      if (why.empty()) {
        self->role_ = Role::forwarded;
        return self;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Error{"single instance: another instance runs but does not take the launch: " + why};
  }
  auto server = std::make_unique<Server>();
  server->path = sock;
  server->handler = std::move(handler);
  server->post = std::move(post);
  ::unlink(sock.c_str());  // left by an instance that crashed
  // The unlink above relies on the lock: no other primary can be listening, and bind would fail on
  // a path that already exists.
  server->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = socket_address(sock);
  // chmod after bind limits the socket to this user, inside a folder that is already 0700.
  if (server->listen_fd < 0 || ::bind(server->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::chmod(sock.c_str(), 0600) != 0 || ::listen(server->listen_fd, 8) != 0) {
    std::string why = errno_text();
    if (server->listen_fd >= 0) ::close(server->listen_fd);
    return Error{"single instance: cannot listen on " + sock.string() + ": " + why};
  }
  server->wake = ::eventfd(0, EFD_CLOEXEC);
  Server* s = server.get();
  // The thread gets a raw pointer; ~Server joins the thread before the object goes away.
  server->thread = std::thread([s] { s->run(); });
  self->server_ = std::move(server);
  return self;
}

fs::path instance_dir(const std::string& app_id) {
  // The runtime folder is used only when set, non-empty and absolute. Otherwise the path is /tmp
  // plus the id and uid, for example "/tmp/org.x-1000".
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r && fs::path(r).is_absolute()) return fs::path(r) / app_id;
  return fs::path("/tmp") / (app_id + "-" + std::to_string(::getuid()));
}

namespace {

struct HookData {
  GApplication* app;
  SecondLaunchHandler* handler;
};

// Runs before the application's own "command-line" handlers, which answer the call.
gboolean on_command_line(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
  auto* d = static_cast<HookData*>(data);
  // Returning TRUE keeps the hook installed. Emissions for other applications, or with fewer than
  // two parameters, are passed over.
  if (n < 2 || g_value_get_object(&params[0]) != d->app) return TRUE;
  auto* cl = G_APPLICATION_COMMAND_LINE(g_value_get_object(&params[1]));
  // Only command lines from other launches are handed over, not the primary's own start.
  if (!g_application_command_line_get_is_remote(cl)) return TRUE;
  SecondLaunch launch;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
  g_strfreev(argv);
  if (const gchar* cwd = g_application_command_line_get_cwd(cl)) launch.cwd = cwd;
  // Called synchronously from the signal emission, with no poster involved.
  if (*d->handler) (*d->handler)(launch);
  return TRUE;
}

}  // namespace

SingleInstance::~SingleInstance() {
  // Removing the hook triggers its destroy notify, which frees the HookData.
  if (hook_) g_signal_remove_emission_hook(g_signal_lookup("command-line", G_TYPE_APPLICATION), hook_);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::start(GApplication* app, const std::vector<std::string>& args,
                                                              const std::string& cwd, SecondLaunchHandler handler,
                                                              MainThreadPoster post, std::optional<fs::path> fallback_dir) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->app_ = app;
  self->handler_ = std::make_unique<SecondLaunchHandler>(std::move(handler));
  // Without this flag, a remote launch emits activate instead of command-line, and the hook would
  // see nothing.
  g_application_set_flags(app, GApplicationFlags(g_application_get_flags(app) | G_APPLICATION_HANDLES_COMMAND_LINE));
  GError* err = nullptr;
  if (!g_application_register(app, nullptr, &err)) {
    std::string m = err->message;
    g_error_free(err);
    return Error{"single instance: the application cannot register: " + m};
  }
  // Registration found that another instance already owns the name.
  if (g_application_get_is_remote(app)) {
    // The first instance owns the name: hand it this launch and take its answer.
    std::vector<char*> argv;
    // g_application_run needs an argv[0], so an empty list gets "halvo".
    std::vector<std::string> copy = args.empty() ? std::vector<std::string>{"halvo"} : args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // In a remote instance, run forwards the command line and returns the primary's exit status.
    self->exit_status_ = g_application_run(app, static_cast<int>(copy.size()), argv.data());
    self->role_ = Role::forwarded;
    return self;
  }
  // The hook data points at handler_, which this object owns for as long as the hook exists.
  if (g_application_get_dbus_connection(app)) {
    auto* data = new HookData{app, self->handler_.get()};
    self->hook_ = g_signal_add_emission_hook(g_signal_lookup("command-line", G_TYPE_APPLICATION), 0, on_command_line, data,
                                             [](gpointer p) { delete static_cast<HookData*>(p); });
    return self;
  }
  // No session bus: GApplication would let every launch run.
  fs::path dir = fallback_dir ? *fallback_dir : instance_dir(g_application_get_application_id(app) ? g_application_get_application_id(app) : "halvo");
  // The folder is named by the application id when one is set, otherwise "halvo". The handler is
  // copied here, and handler_ stays in place.
  auto sock = InstanceSocket::acquire(dir, SecondLaunch{args, cwd}, *self->handler_, std::move(post));
  if (!sock) return Error{sock.error()};
  self->socket_ = std::move(sock).value();
  if (self->socket_->role() == InstanceSocket::Role::forwarded) self->role_ = Role::forwarded;
  rt::log_info(SINGLE_INSTANCE_LOG_TARGET, "no session bus: the runtime-folder socket keeps this instance single");
  return self;
}

}  // namespace halvo::platform::shell
