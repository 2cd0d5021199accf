#pragma once
// Exit and restart. A restart ends the event loop first, so that everything the running
// process holds (the single-instance name, the overlay server's port) is let go, and then
// replaces the process image in place with the same executable and arguments.
#include <filesystem>
#include <string>
#include <vector>

#include "halvo/platform/shell/result.hpp"

namespace halvo::platform::shell {

class AppHandle;

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual void exit(int code) = 0;
  // Ends the event loop; the program then calls Relaunch::exec_now.
  virtual void restart() = 0;
};

// How this process was started, and its replacement by the same program.
class Relaunch {
 public:
  // Read at start, before an update can replace the executable: /proc/self/exe and
  // /proc/self/cmdline.
  static Result<Relaunch> current();
  Relaunch(std::filesystem::path executable, std::vector<std::string> args)
      : executable_(std::move(executable)), args_(std::move(args)) {}

  const std::filesystem::path& executable() const { return executable_; }
  const std::vector<std::string>& args() const { return args_; }

  void request() { requested_ = true; }
  bool requested() const { return requested_; }

  // After the event loop has ended and the runtime has stopped: closes every descriptor but
  // the standard three on exec and replaces the process. Returns only on failure, with why.
  std::string exec_now() const;

 private:
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  bool requested_ = false;
};

// The process operations of the application: exit ends the event loop with the status; restart
// asks `relaunch` for a restart and ends the loop with status 0.
class AppProcess final : public ProcessControl {
 public:
  AppProcess(AppHandle& app, Relaunch& relaunch) : app_(app), relaunch_(relaunch) {}
  void exit(int code) override;
  void restart() override;

 private:
  AppHandle& app_;
  Relaunch& relaunch_;
};

}  // namespace halvo::platform::shell
