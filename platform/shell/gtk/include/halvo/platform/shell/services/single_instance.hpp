#pragma once
// One running instance per user. The GApplication unique name on the session bus does it when
// there is a bus; without one GApplication lets every launch run, so a socket in the user's
// runtime folder (mode 0700, the peer checked to be the same user) takes over. A second launch
// hands its arguments and working folder to the first and ends with status 0.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvo/platform/shell/result.hpp"
#include "halvo/platform/shell/services/global_shortcut.hpp"  // MainThreadPoster

typedef struct _GApplication GApplication;

namespace halvo::platform::shell {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const SecondLaunch&) const = default;
};

// Called on the main thread for every later launch.
using SecondLaunchHandler = std::function<void(const SecondLaunch&)>;

// The socket fallback on its own.
class InstanceSocket {
 public:
  enum class Role { primary, forwarded };
  ~InstanceSocket();
  InstanceSocket(const InstanceSocket&) = delete;
  InstanceSocket& operator=(const InstanceSocket&) = delete;

  // Becomes the primary instance of `dir` (created with mode 0700; refused when it belongs to
  // someone else or others may enter it), or hands `launch` to the primary that holds it.
  // The primary's `handler` runs through `post` for each later launch from the same user.
  static Result<std::unique_ptr<InstanceSocket>> acquire(const std::filesystem::path& dir, const SecondLaunch& launch,
                                                         SecondLaunchHandler handler, MainThreadPoster post);
  Role role() const { return role_; }

 private:
  struct Server;
  InstanceSocket() = default;
  Role role_ = Role::primary;
  int lock_fd_ = -1;
  std::unique_ptr<Server> server_;
};

// $XDG_RUNTIME_DIR/<app_id>, else a folder of this user's own under /tmp.
std::filesystem::path instance_dir(const std::string& app_id);

class SingleInstance {
 public:
  enum class Role {
    primary,    // go on and run the event loop
    forwarded,  // another instance took the launch: exit with `exit_status()`
  };
  ~SingleInstance();

  // Registers `app` (before its event loop runs). When another instance owns the name, the
  // launch is handed over through GApplication and this one is `forwarded`. When there is no
  // session bus, the socket fallback decides. `args` and `cwd` are this launch's.
  static Result<std::unique_ptr<SingleInstance>> start(GApplication* app, const std::vector<std::string>& args,
                                                       const std::string& cwd, SecondLaunchHandler handler,
                                                       MainThreadPoster post,
                                                       std::optional<std::filesystem::path> fallback_dir = std::nullopt);
  Role role() const { return role_; }
  int exit_status() const { return exit_status_; }
  // "session bus" or "runtime-folder socket".
  std::string mechanism() const { return socket_ ? "runtime-folder socket" : "session bus"; }

 private:
  SingleInstance() = default;
  Role role_ = Role::primary;
  int exit_status_ = 0;
  GApplication* app_ = nullptr;
  unsigned long hook_ = 0;
  std::unique_ptr<SecondLaunchHandler> handler_;
  std::unique_ptr<InstanceSocket> socket_;
};

}  // namespace halvo::platform::shell
