#pragma once
// What the OS-service tests start and stop: temporary folders and files, and child processes
// (killed with the test, even when it crashes).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvo/rt/testing.hpp"

namespace halvo::platform::shell::svc_test {

namespace fs = std::filesystem;

using halvo::rt::TempDir;

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `pred` (iterating the default GLib main context between polls, so that D-Bus and
// GTK callbacks of this thread run) until it holds or `limit` of real time has passed (minutes by
// default: a bound for a hang, met with room on a loaded machine).
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::minutes(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A child process with its standard output on a pipe. It dies with the test process.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env_add = {}, int extra_fd_target = -1,
        int* extra_fd_read = nullptr) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int extra[2] = {-1, -1};
    if (extra_fd_target >= 0 && pipe2(extra, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Everything the child needs is prepared before fork: only exec follows it.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      bool replaced = false;
      for (const std::string& a : env_add)
        if (a.substr(0, a.find('=') + 1) == entry.substr(0, entry.find('=') + 1)) replaced = true;
      if (!replaced) env.push_back(entry);
    }
    for (const std::string& a : env_add) env.push_back(a);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], 1);
      if (extra_fd_target >= 0) dup2(extra[1], extra_fd_target);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    if (extra_fd_target >= 0) {
      close(extra[1]);
      *extra_fd_read = extra[0];
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the child wrote so far.
  const std::string& output() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return output_;
  }
  bool wait_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::minutes(3)) {
    return wait_for([&] { return output().find(needle) != std::string::npos; }, limit);
  }
  // Waits for the exit; the status, or none when it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::minutes(3)) {
    if (status_) return status_;
    bool done = wait_for(
        [&] {
          int st = 0;
          if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
          }
          return false;
        },
        limit);
    if (!done) return std::nullopt;
    return status_;
  }
  void stop() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        status_ = 137;
      }
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
};

inline std::string read_fd_line(int fd, std::chrono::milliseconds limit = std::chrono::minutes(3)) {
  std::string line;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return line;
}

}  // namespace halvo::platform::shell::svc_test
