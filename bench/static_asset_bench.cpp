// A 10 KiB skin asset served by the real overlay server and by nginx serving the same file,
// loaded with wrk (-t2 -c50) over loopback, in one run. For each server: requests per second
// and the server's CPU time per request, first free to use every core, then pinned to one core
// (taskset) with wrk on the others. Rounds alternate the servers; the median of each column
// is printed, with the ratios.
//
//   static_asset_bench [--seconds S] [--rounds R] [--core C]
//   static_asset_bench --serve <port> <data folder>     (internal: the overlay server process)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvo/overlay/server.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/sockets.hpp"
#include "server_process.hpp"

// Passed to posix_spawnp, so every child (the server, nginx, wrk, taskset) inherits this process's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exact length the style sheet is cut to, and the body length the readiness check requires
// before a load run.
constexpr std::size_t ASSET_BYTES = 10 * 1024;
// The driver copies the skin into both the overlay server's data folder and nginx's www root under
// overlays/bench, so the same URL path names the same bytes on both servers.
constexpr const char* ASSET_PATH = "/overlays/bench/css/skin.css";

// --- the overlay server process ---------------------------------------------------------

int serve(std::uint16_t port, const std::string& data) {
  // The server child: it finds its data under the folder the driver passes, which is root/data,
  // where make_skin put halvo/overlays/bench.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  halvo::rt::raise_descriptor_limit();  // as the application does at start
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // With SIGTERM blocked everywhere, the driver's kill stays pending until sigwait below takes it,
  // so the server leaves through rt.stop() instead of being ended by the signal's default action.
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // before any thread starts: they inherit it
  halvo::rt::Runtime rt;
  // tx lives until serve returns, so the snapshot channel stays open while the server runs;
  // nothing is ever published on it.
  auto [tx, rx] = halvo::rt::Watch<halvo::core::MonitorSnapshot>::channel(halvo::core::MonitorSnapshot{});
  auto mgr = std::make_shared<halvo::overlay::OverlayManager>(rx);
  rt.spawn(halvo::overlay::overlay_server_task(mgr, halvo::overlay::OverlayServerOptions{port, {}}));
  rt.start();
  int sig = 0;
  // Blocks until the driver's Server::stop sends SIGTERM.
  sigwait(&term, &sig);
  rt.stop();
  return 0;
}

// --- the driver ---------------------------------------------------------------------------

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary ofstream is closed at the end of the statement, so the file is complete once
  // write_bytes returns.
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A skin as the import leaves it, with a style sheet of ASSET_BYTES.
void make_skin(const fs::path& skin) {
  write_bytes(skin / "manifest.json", R"({"name":"bench","author":"b","version":"1","description":"static"})");
  write_bytes(skin / "overlay.html", "<!doctype html><html><head></head><body>{{HEART}}</body></html>\n");
  std::string css;
  // Numbered rules are appended until the text reaches at least ASSET_BYTES. The resize then trims
  // it to exactly 10,240 bytes, which can cut the last rule in half.
  for (int i = 0; css.size() < ASSET_BYTES; ++i)
    css += ".hr-" + std::to_string(i) + " { color: #e33; animation: pulse 0.75s ease-in-out infinite; }\n";
  css.resize(ASSET_BYTES);
  write_bytes(skin / "css" / "skin.css", css);
}

// Starts args[0], looked up on PATH, with args as its argv. When out_file is given, the child's
// stdout (fd 1) is opened on it and truncated. Returns the child's pid, or -1 if it could not be
// spawned. argv points into the by-value copy of args, which lives through the call.
pid_t spawn(std::vector<std::string> args, const char* out_file = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_file) posix_spawn_file_actions_addopen(&fa, 1, out_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  // Returns -1 when waitpid fails or when the child ended by a signal; otherwise returns its exit
  // code.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process and its children (nginx's workers).
double tree_cpu_seconds(pid_t root) {
  // Adds the CPU time of every process whose parent pid is root. Grandchildren are not counted.
  double total = halvo::bench::cpu_seconds(root);
  DIR* d = ::opendir("/proc");
  if (!d) return total;
  while (const dirent* e = ::readdir(d)) {
    // Entries of /proc that are not numbers give atoi 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == root) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The parse starts after the last ')', because the command name in parentheses may itself
    // contain spaces or ')'. close + 2 skips ") ", which leaves the state and then the parent pid.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // A child that exits between the two reads gives 0, so its time is missing from the total.
    if (ppid == root) total += halvo::bench::cpu_seconds(pid);
  }
  ::closedir(d);
  return total;
}

// One GET over a fresh connection; the status code and the body length, or nullopt.
std::optional<std::pair<int, std::size_t>> fetch(std::uint16_t port, const std::string& target) {
  const int fd = halvo::bench::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  // Connection: close makes the server end the connection after its answer, so the recv loop below
  // stops at end of stream with the whole response read.
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = in.find("\r\n\r\n");
  if (in.size() < 12 || head_end == std::string::npos) return std::nullopt;
  // The status starts at offset 9, after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200; the check of
  // 12 bytes ensures those digits exist. The body length is everything after the blank line, which
  // must be 10,240 for the asset.
  return std::make_pair(std::atoi(in.c_str() + 9), in.size() - head_end - 4);
}

// One server's command line and the pid of its running process, or -1 when it is not running.
struct Server {
  std::string name;
  std::vector<std::string> args;
  pid_t pid = -1;

  bool start(const std::string& cpu_list) {
    std::vector<std::string> a = args;
    // A non-empty CPU list runs the command under "taskset -c list"; an empty one leaves it free
    // on every core.
    if (!cpu_list.empty()) a.insert(a.begin(), {"taskset", "-c", cpu_list});
    pid = spawn(a);
    return pid > 0;
  }
  // Sends SIGTERM, then waits for the child to exit, so it is reaped before the next server
  // starts.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// One load run: the requests per second wrk reported, and the server's CPU microseconds per
// request.
struct Sample {
  double rps = 0;
  double us_per_request = 0;
};

// Starts the server and polls the asset up to 500 times, 10 ms apart. It requires a 200 with
// exactly ASSET_BYTES of body, then runs wrk and parses the report wrk writes to root/wrk.txt. The
// server is stopped on every path after it started.
std::optional<Sample> load(Server& s, std::uint16_t port, const std::string& server_cpus, const std::string& wrk_cpus,
                           int seconds, const fs::path& root) {
  if (!s.start(server_cpus)) return std::nullopt;
  std::optional<std::pair<int, std::size_t>> answer;
  for (int i = 0; i < 500 && !answer; ++i) {
    answer = fetch(port, ASSET_PATH);
    if (!answer) std::this_thread::sleep_for(10ms);
  }
  if (!answer || answer->first != 200 || answer->second != ASSET_BYTES) {
    std::fprintf(stderr, "%s: the asset was not served (status %d)\n", s.name.c_str(), answer ? answer->first : 0);
    s.stop();
    return std::nullopt;
  }
  std::vector<std::string> wrk = {"wrk", "-t2", "-c50", "-d" + std::to_string(seconds) + "s",
                                  "http://127.0.0.1:" + std::to_string(port) + ASSET_PATH};
  if (!wrk_cpus.empty()) wrk.insert(wrk.begin(), {"taskset", "-c", wrk_cpus});
  const fs::path out = root / "wrk.txt";
  // CPU is read just before wrk starts and just after it exits, so the server's start-up and the
  // readiness polling are not counted.
  const double cpu0 = tree_cpu_seconds(s.pid);
  const pid_t w = spawn(wrk, out.c_str());
  const int rc = w > 0 ? wait_exit(w) : -1;
  const double cpu = tree_cpu_seconds(s.pid) - cpu0;
  s.stop();
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // A non-zero exit or any reported non-2xx answer or socket error discards the whole run instead
  // of averaging it in.
  if (rc != 0 || text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "%s: wrk failed or saw errors:\n%s", s.name.c_str(), text.c_str());
    return std::nullopt;
  }
  // "  123456 requests in 5.00s, 1.21GB read"
  const auto at = text.find(" requests in ");
  if (at == std::string::npos) return std::nullopt;
  // The count starts after the newline before the match, and stod skips its leading spaces.
  auto from = text.rfind('\n', at);
  from = from == std::string::npos ? 0 : from + 1;
  const double requests = std::stod(text.substr(from, at - from));
  // at + 13 is just past " requests in ", so stod reads "5.00" and stops at the 's'. For 123456
  // requests in 5.00 s with 1.5 s of CPU, this gives 24691.2 requests/s and 1.5 / 123456 * 1e6 ≈
  // 12.15 us per request.
  const double secs = std::stod(text.substr(at + 13));
  if (requests <= 0 || secs <= 0) return std::nullopt;
  return Sample{requests / secs, cpu / requests * 1e6};
}

// Takes the middle of a sorted copy, or the mean of the two middle values for an even count:
// {3,1,2,4} gives (2+3)/2 = 2.5. It returns 0 when every run failed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One master with one worker, kept in the foreground, so the spawned pid stays the master and
// tree_cpu_seconds finds the worker as its child. Every path nginx writes lies under root.
std::string nginx_config(const fs::path& root, std::uint16_t port) {
  const std::string r = root.string();
  // Stock settings but for the access log, which the overlay server does not keep either.
  return "daemon off;\nworker_processes 1;\nuser nobody nogroup;\npid " + r + "/nginx.pid;\nerror_log " + r +
         "/nginx-error.log;\nevents { worker_connections 1024; }\nhttp {\n  types { text/css css; }\n"
         "  default_type application/octet-stream;\n  sendfile on;\n  access_log off;\n"
         "  client_body_temp_path " + r + "/tmp-body;\n  proxy_temp_path " + r + "/tmp-proxy;\n"
         "  fastcgi_temp_path " + r + "/tmp-fcgi;\n  uwsgi_temp_path " + r + "/tmp-uwsgi;\n"
         "  scgi_temp_path " + r + "/tmp-scgi;\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + r + "/www;\n  }\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The server child's entry point: "--serve" with exactly a port and a data folder.
  if (args.size() == 3 && args[0] == "--serve") return serve(static_cast<std::uint16_t>(std::stoi(args[1])), args[2]);
  int seconds = 5;
  int rounds = 3;
  // The cores this process may use (all of them unless started under taskset): the server
  // pinned to the second, wrk on the rest.
  std::vector<unsigned> cores;
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (unsigned c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
  }
  unsigned core = cores.size() > 1 ? cores[1] : 0;
  // Options are read in pairs, so an unknown flag and its value are skipped, and a trailing single
  // argument is ignored.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds") seconds = std::stoi(args[i + 1]);
    if (args[i] == "--rounds") rounds = std::stoi(args[i + 1]);
    if (args[i] == "--core") core = static_cast<unsigned>(std::stoul(args[i + 1]));
  }
  if (cores.size() < 2) {
    std::fprintf(stderr, "needs at least 2 cores (the server on one, wrk on the others)\n");
    return 1;
  }
  // The allowed cores other than the server's, comma-joined: cores {0,1,2,3} with core 1 give
  // "0,2,3".
  std::string others;
  for (unsigned c : cores)
    if (c != core) others += (others.empty() ? "" : ",") + std::to_string(c);

  std::string tmpl = (fs::temp_directory_path() / "halvo-static-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it is given the string's own buffer.
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  ::chmod(root.c_str(), 0755);  // nginx's worker reads the file as "nobody"
  make_skin(root / "data" / "halvo" / "overlays" / "bench");
  fs::create_directories(root / "www" / "overlays");
  // nginx serves a recursive copy of the same skin, so both servers send identical bytes.
  fs::copy(root / "data" / "halvo" / "overlays" / "bench", root / "www" / "overlays" / "bench", fs::copy_options::recursive);

  // The overlay server keeps a skin file only once it has not changed for a moment.
  std::this_thread::sleep_for(halvo::overlay::ASSET_SETTLE_TIME + 500ms);
  // Each call binds port 0 on loopback and reads back the port the kernel chose, then closes that
  // probe socket.
  const std::uint16_t halvo_port = halvo::bench::free_port();
  const std::uint16_t nginx_port = halvo::bench::free_port();
  {
    std::ofstream conf(root / "nginx.conf");
    conf << nginx_config(root, nginx_port);
  }
  // By its real name: under taskset "/proc/self/exe" would name taskset.
  Server halvo{"halvo", {fs::read_symlink("/proc/self/exe").string(), "--serve", std::to_string(halvo_port), (root / "data").string()}};
  Server nginx{"nginx", {"nginx", "-q", "-e", (root / "nginx-error.log").string(), "-c", (root / "nginx.conf").string()}};

  std::printf("asset %s, %zu bytes; wrk -t2 -c50 -d%ds; %d rounds, median; pinned: server on core %u, wrk on %s\n",
              ASSET_PATH, ASSET_BYTES, seconds, rounds, core, others.c_str());
  std::printf("%-6s %-6s %12s %12s\n", "server", "pinned", "requests/s", "cpu us/req");
  int status = 0;
  std::array<std::array<Sample, 2>, 2> medians{};  // [pinned][server]
  // Each round alternates halvo and nginx, first unpinned and then pinned, so a drift in the
  // machine's load falls on both servers alike.
  for (int pinned = 0; pinned < 2; ++pinned) {
    std::array<std::vector<double>, 2> rps, us;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        Server& s = k == 0 ? halvo : nginx;
        const auto sample = load(s, k == 0 ? halvo_port : nginx_port, pinned ? std::to_string(core) : "",
                                 pinned ? others : "", seconds, root);
        if (!sample) {
          // A failed run sets the exit status to 1, but the other runs continue. The median is
          // then taken over the samples that succeeded.
          status = 1;
          continue;
        }
        rps[k].push_back(sample->rps);
        us[k].push_back(sample->us_per_request);
      }
    }
    for (int k = 0; k < 2; ++k) {
      medians[pinned][k] = Sample{median(rps[k]), median(us[k])};
      std::printf("%-6s %-6s %12.0f %12.2f\n", k == 0 ? "halvo" : "nginx", pinned ? "yes" : "no", medians[pinned][k].rps,
                  medians[pinned][k].us_per_request);
      std::fflush(stdout);
    }
  }
  // Gives 0 when the divisor is 0, for example when nginx has no successful sample.
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  // The CPU ratio uses the unpinned medians, and the throughput ratio uses the pinned ones.
  std::printf("cpu per request halvo / nginx (free): %.2f\n",
              ratio(medians[0][0].us_per_request, medians[0][1].us_per_request));
  std::printf("requests/s halvo / nginx (pinned): %.2f\n", ratio(medians[1][0].rps, medians[1][1].rps));
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing, so the status is still returned.
  fs::remove_all(root, ignored);
  return status;
}
