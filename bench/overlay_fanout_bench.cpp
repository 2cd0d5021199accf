// Fan-out of the overlay WebSocket push: one publisher (10 Hz, and as fast as it can go), N
// page connections on loopback. Measures publish-to-receive latency (p50, p99) at the pages,
// and the server process's CPU time per second and resident memory. The same driver runs
// against the real overlay server and against a small Node server on the `ws` package
// (bench/overlay_fanout_ws_server.mjs), one after the other in one run.
//
//   overlay_fanout_bench [--seconds S] [--clients 1,10,100,500]
//   overlay_fanout_bench --serve <port> <rate>     (internal: the overlay server process)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvo/overlay/server.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/sockets.hpp"
#include "server_process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, shared by all processes

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// --- the overlay server process ---------------------------------------------------------

halvo::core::MonitorSnapshot live_snapshot() {
  halvo::core::MonitorSnapshot s;
  s.ble.status = "connected";
  s.ble.address = "AA:BB:CC:DD:EE:FF";
  halvo::core::VitalsSnapshot v;
  v.bpm = 72;
  v.raw_rr = halvo::core::RrIntervals{833.0};
  v.sensor_contact = true;
  v.stress = 31.5;
  v.stress_band = halvo::core::StressBand::moderate;
  v.rmssd = 42.1;
  v.sdnn = 50.3;
  v.pnn50 = 12.5;
  s.vitals = v;
  s.session = halvo::core::TimerState{true, 12.3};
  return s;
}

halvo::rt::Task<void> publisher(halvo::rt::Watch<halvo::core::MonitorSnapshot>::Sender& tx, double rate) {
  auto s = live_snapshot();
  std::optional<halvo::rt::Ticker> ticker;
  if (rate > 0) ticker.emplace(std::chrono::duration_cast<halvo::rt::Duration>(std::chrono::duration<double>(1.0 / rate)));
  auto ex = co_await halvo::rt::current_executor();
  for (;;) {
    if (ticker) co_await ticker->tick();
    // Yields to what waits on this worker, then publishes again. A deferred continuation stays
    // on this thread: a plain post would wake a sleeping worker for every publish.
    else co_await boost::asio::defer(ex, boost::asio::use_awaitable);
    s.ble.device_name = "t" + std::to_string(mono_ns());
    tx.send(s);
  }
}

int serve(std::uint16_t port, double rate) {
  char tmpl[] = "/tmp/halvo-fanout-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  setenv("XDG_DATA_HOME", tmpl, 1);
  halvo::rt::raise_descriptor_limit();  // as the application does at start
  // Ended by SIGTERM, taken here rather than by the default action, so the folder goes too.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // before any thread starts: they inherit it
  {
    halvo::rt::Runtime rt;
    auto [tx, rx] = halvo::rt::Watch<halvo::core::MonitorSnapshot>::channel(live_snapshot());
    auto mgr = std::make_shared<halvo::overlay::OverlayManager>(rx);
    rt.spawn(halvo::overlay::overlay_server_task(mgr, halvo::overlay::OverlayServerOptions{port, {}}));
    rt.spawn(publisher(tx, rate));
    rt.start();
    int sig = 0;
    sigwait(&term, &sig);
    rt.stop();
  }
  std::error_code ignored;
  std::filesystem::remove_all(tmpl, ignored);
  return 0;
}

// --- the driver ---------------------------------------------------------------------------

struct ServerProcess {
  pid_t pid = -1;
  ServerProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~ServerProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  halvo::bench::CpuTimes cpu_times() const { return halvo::bench::cpu_times(pid); }
  double rss_mib() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }
};

struct Page {
  int fd = -1;
  std::string in;
  bool upgraded = false;
};

// Takes complete frames from `p.in`; calls `on_text` with each text payload.
template <class F>
void take_frames(Page& p, F&& on_text) {
  std::size_t pos = 0;
  for (;;) {
    if (p.in.size() < pos + 2) break;
    const auto b0 = static_cast<unsigned char>(p.in[pos]);
    std::uint64_t len = static_cast<unsigned char>(p.in[pos + 1]) & 0x7f;
    std::size_t hdr = 2;
    if (len == 126) {
      if (p.in.size() < pos + 4) break;
      len = (static_cast<unsigned char>(p.in[pos + 2]) << 8) | static_cast<unsigned char>(p.in[pos + 3]);
      hdr = 4;
    } else if (len == 127) {
      if (p.in.size() < pos + 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(p.in[pos + 2 + i]);
      hdr = 10;
    }
    if (p.in.size() < pos + hdr + len) break;
    if ((b0 & 0x0f) == 1) on_text(std::string_view(p.in).substr(pos + hdr, len));
    pos += hdr + len;
  }
  p.in.erase(0, pos);
}

// Reader threads of the driver; with the server's threads and the kernel they share the cores.
constexpr std::size_t READERS = 3;

// The server on one half of the cores, the driver on the other: a reader woken on the core of
// the thread that sent to it would otherwise preempt that thread in the middle of a fan-out,
// and the skew would measure the scheduler's ping-pong between the two processes.
struct Cpus {
  std::string server, driver;
  std::vector<int> driver_list;
};
Cpus split_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> all;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) all.push_back(c);
  if (all.size() < 4) return {};
  Cpus out;
  const std::size_t half = all.size() / 2;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string& list = i < half ? out.server : out.driver;
    if (!list.empty()) list += ",";
    list += std::to_string(all[i]);
    if (i >= half) out.driver_list.push_back(all[i]);
  }
  return out;
}
void pin_this_process(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

struct CaseResult {
  double msgs_per_s = 0;
  double p50_us = 0, p99_us = 0;
  double cpu_per_s = 0;
  double sys_per_s = 0;  // the kernel's part of cpu_per_s
  double rss_mib = 0;
  std::size_t connected = 0;
};

CaseResult run_case(bool node, double rate, std::size_t n, double seconds, const Cpus& cpus) {
  const std::uint16_t port = halvo::bench::free_port();
  std::vector<std::string> args;
  if (node) {
    args = {"node", std::string(HALVO_SOURCE_DIR) + "/bench/overlay_fanout_ws_server.mjs", std::to_string(port),
            std::to_string(rate)};
  } else {
    // By its real name: under taskset "/proc/self/exe" would name taskset.
    args = {std::filesystem::read_symlink("/proc/self/exe").string(), "--serve", std::to_string(port),
            std::to_string(rate)};
  }
  if (!cpus.server.empty()) args.insert(args.begin(), {"taskset", "-c", cpus.server});
  ServerProcess server(args);
  CaseResult r;
  for (int i = 0; i < 500; ++i) {
    int fd = halvo::bench::connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::vector<Page> pages(n);
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                              "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // The pages are read by several threads, each with its own share: one reader of 500 sockets
  // takes longer to drain a publish than a fast server takes to send it, and the skew would then
  // be the reader's.
  const std::size_t readers = std::min<std::size_t>(n, READERS);
  std::vector<int> epolls(readers);
  for (auto& ep : epolls) ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < n; ++i) {
    pages[i].fd = halvo::bench::connect_loopback(port);
    if (pages[i].fd < 0) continue;
    ::send(pages[i].fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    ::fcntl(pages[i].fd, F_SETFL, ::fcntl(pages[i].fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(epolls[i % readers], EPOLL_CTL_ADD, pages[i].fd, &ev);
  }

  const auto warm_end = Clock::now() + 1s;
  const auto end = warm_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  struct Share {
    std::vector<std::int64_t> latencies;
    std::size_t messages = 0;
  };
  std::vector<Share> shares(readers);
  auto read_pages = [&](int ep, Share& share) {
    share.latencies.reserve(1 << 18);
    std::vector<epoll_event> events(256);
    std::vector<char> buf(65536);
    while (Clock::now() < end) {
      const int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
      const bool measuring = Clock::now() >= warm_end;
      for (int e = 0; e < k; ++e) {
        Page& p = pages[events[e].data.u64];
        // One read per wake: the epoll is level-triggered, so what is left comes back.
        const ssize_t got = ::recv(p.fd, buf.data(), buf.size(), 0);
        if (got <= 0) continue;
        p.in.append(buf.data(), static_cast<std::size_t>(got));
        if (!p.upgraded) {
          const auto h = p.in.find("\r\n\r\n");
          if (h == std::string::npos) continue;
          p.upgraded = p.in.compare(0, 12, "HTTP/1.1 101") == 0;
          p.in.erase(0, h + 4);
        }
        const std::int64_t now = mono_ns();
        take_frames(p, [&](std::string_view text) {
          const auto at = text.find("\"deviceName\":\"t");
          if (at == std::string_view::npos || !measuring) return;
          ++share.messages;
          share.latencies.push_back(now - std::strtoll(text.data() + at + 15, nullptr, 10));
        });
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < readers; ++t) threads.emplace_back(read_pages, epolls[t], std::ref(shares[t]));
  std::this_thread::sleep_until(warm_end);
  const halvo::bench::CpuTimes cpu_start = server.cpu_times();
  for (auto& t : threads) t.join();
  const halvo::bench::CpuTimes cpu_end = server.cpu_times();
  r.cpu_per_s = (cpu_end.total() - cpu_start.total()) / seconds;
  r.sys_per_s = (cpu_end.system - cpu_start.system) / seconds;
  r.rss_mib = server.rss_mib();
  for (auto& p : pages) {
    if (p.upgraded) ++r.connected;
    if (p.fd >= 0) ::close(p.fd);
  }
  for (int ep : epolls) ::close(ep);
  std::vector<std::int64_t> latencies;
  std::size_t messages = 0;
  for (auto& sh : shares) {
    messages += sh.messages;
    latencies.insert(latencies.end(), sh.latencies.begin(), sh.latencies.end());
  }
  r.msgs_per_s = static_cast<double>(messages) / seconds;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    r.p50_us = static_cast<double>(latencies[latencies.size() / 2]) / 1000.0;
    r.p99_us = static_cast<double>(latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]) / 1000.0;
  }
  return r;
}

std::vector<std::size_t> parse_list(const std::string& s) {
  std::vector<std::size_t> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoul(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--serve") return serve(static_cast<std::uint16_t>(std::stoi(args[1])), std::stod(args[2]));
  double seconds = 4;
  std::vector<std::size_t> clients{1, 10, 100, 500};
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds") seconds = std::stod(args[i + 1]);
    if (args[i] == "--clients") clients = parse_list(args[i + 1]);
  }
  const Cpus cpus = split_cpus();
  pin_this_process(cpus.driver_list);
  if (!cpus.server.empty()) std::printf("server on cores %s, driver on %s\n", cpus.server.c_str(), cpus.driver.c_str());
  std::printf("%-6s %-6s %5s %9s %12s %10s %10s %11s %8s %8s\n", "server", "rate", "N", "connected", "msgs/s",
              "p50 us", "p99 us", "cpu s/s", "RSS MiB", "sys s/s");
  for (bool node : {false, true}) {
    for (double rate : {10.0, 0.0}) {
      for (std::size_t n : clients) {
        const CaseResult r = run_case(node, rate, n, seconds, cpus);
        std::printf("%-6s %-6s %5zu %9zu %12.0f %10.0f %10.0f %11.3f %8.1f %8.3f\n", node ? "node" : "halvo",
                    rate > 0 ? "10Hz" : "full", n, r.connected, r.msgs_per_s, r.p50_us, r.p99_us, r.cpu_per_s,
                    r.rss_mib, r.sys_per_s);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
