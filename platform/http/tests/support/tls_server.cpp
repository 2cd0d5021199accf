/*
 * Runs the Python test HTTPS server as a child process and reads back what it recorded.
 * make_test_pki runs the script once to write the certificates and waits for it to finish. The
 * TlsServer constructor starts it on port 0 and learns the real port from the "PORT <n>" line it
 * prints on a pipe bound to its standard output. stop, also called by the destructor, sends
 * SIGTERM and reaps the child. requests() parses the record file as one JSON value per non-empty
 * line.
 */
#include "support/tls_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace halvo::platform::http::testing {
namespace {

const std::string PYTHON = "/usr/bin/python3";
const std::string SCRIPT = std::string(HALVO_SOURCE_DIR) + "/tools/testing/tls_server.py";

// argv points into the strings of `args`, which is held by value, so the pointers stay valid
// through posix_spawn. A negative stdout_fd leaves the child writing to this process's standard
// output. Only a failure to start throws here; a child that fails later shows it only in its exit
// status.
pid_t spawn(std::vector<std::string> args, int stdout_fd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

}  // namespace

void make_test_pki(const std::filesystem::path& dir) {
  pid_t pid = spawn({PYTHON, SCRIPT, "--make-pki", dir.string()}, -1);
  int status = 0;
  // A script that exits non-zero and one killed by a signal both count as failure below.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("making the test PKI failed");
}

TlsServer::TlsServer(Options o, std::filesystem::path record_file) : record_(std::move(record_file)) {
  std::vector<std::string> args = {PYTHON,
                                   SCRIPT,
                                   "--cert",
                                   (o.pki / (o.cert + ".crt")).string(),
                                   "--key",
                                   (o.pki / (o.cert + ".key")).string(),
                                   "--port",
                                   "0",
                                   "--status",
                                   std::to_string(o.status),
                                   "--body",
                                   o.body,
                                   "--record",
                                   record_.string()};
  for (const auto& h : o.headers) {
    args.push_back("--header");
    args.push_back(h);
  }
  int fds[2];
  // Both ends are close-on-exec, so only the dup2 copy reaches the child, and neither end leaks
  // into children started later.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn(args, fds[1]);
  // The parent drops its write end so that read returns 0 once the child closes its output,
  // instead of blocking.
  close(fds[1]);
  // First line: "PORT <n>".
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // Each wait gives up after 20 s. A timeout, end of file or read error ends the loop with
  // whatever was read, and the prefix check below catches it.
  while (line.find('\n') == std::string::npos) {
    if (poll(&p, 1, 20000) <= 0) break;
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (line.rfind("PORT ", 0) != 0) {
    // The destructor does not run when a constructor throws, so the child is stopped here or it
    // would keep running.
    stop();
    throw std::runtime_error("the TLS server did not start: " + line);
  }
  // "PORT 40123\n" gives 40123, because stoi stops at the newline.
  port_ = std::stoi(line.substr(5));
}

TlsServer::~TlsServer() { stop(); }

void TlsServer::stop() {
  // pid_ is -1 once the child has been reaped, so a second call, such as the destructor's after a
  // failed start, does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<rt::json::Value> TlsServer::requests() const {
  std::vector<rt::json::Value> out;
  // A missing record file, when no request has arrived, gives an empty list; a malformed line
  // makes parse_strict throw.
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(rt::json::parse_strict(line));
  return out;
}

}  // namespace halvo::platform::http::testing
