// The built-in page in headless Chromium, served by the real server (real time: the browser's
// own timers run). The page checks are steps of tools/testing/overlay_page_driver.mjs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "halvo/overlay/server.hpp"
#include "halvo/rt/rt.hpp"
#include "overlay_server_fixture.hpp"

// The test's environment is passed on to node by posix_spawnp.
extern char** environ;

using namespace halvo;
using namespace halvo::overlay;
using namespace std::chrono_literals;
using overlay::testing::TempEnv;

namespace {

// The node driver as a child process in its own process group; stopped even when a test fails.
class PageDriver {
 public:
  // Pipe in feeds the child's standard input; pipe out carries its standard output back.
  explicit PageDriver(const std::string& url) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // After the dup2 calls the child closes all four originals, so its only write end of in is
    // gone and closing to_ gives it end of file.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group id 0 makes the child lead a new group numbered by its own pid, so kill with -pid_
    // reaches node and whatever it starts.
    posix_spawnattr_setpgroup(&attr, 0);
    const std::string script = std::string(HALVO_SOURCE_DIR) + "/tools/testing/overlay_page_driver.mjs";
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()), const_cast<char*>(url.c_str()),
                            nullptr};
    // PATH is searched for node; the spawn result is checked only after the attribute and action
    // objects are destroyed and the child's pipe ends closed.
    const int rc = posix_spawnp(&pid_, "node", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start node");
  }
  // Closing to_ is the normal way out; after 10 s the whole group gets SIGTERM, after 5 s more
  // SIGKILL.
  ~PageDriver() {
    ::close(to_);  // the driver closes its browser and exits
    if (!wait_exit(10s)) {
      ::kill(-pid_, SIGTERM);
      if (!wait_exit(5s)) {
        ::kill(-pid_, SIGKILL);
        wait_exit(5s);
      }
    }
    ::close(from_);
  }
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // "ok <step>" or "fail <step> <reason>".
  std::string step(const std::string& name) {
    const std::string line = name + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "fail " + name + " write";
    // Above the driver's own bound for a step (WAIT_MS), so its reason is what a fault shows.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    for (;;) {
      // One read may hold several replies or part of one; buf_ keeps what follows the first
      // newline for the next step.
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string reply = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return reply;
      }
      // The deadline is checked only when no whole line is buffered.
      if (std::chrono::steady_clock::now() > end) return "fail " + name + " no answer from the driver";
      pollfd p{from_, POLLIN, 0};
      // A 100 ms poll lets the loop check the deadline regularly even when the driver is silent.
      if (::poll(&p, 1, 100) > 0) {
        char b[4096];
        const ssize_t n = ::read(from_, b, sizeof b);
        // Zero from read means the driver closed its output.
        if (n <= 0) return "fail " + name + " the driver ended";
        buf_.append(b, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  // Polls waitpid without blocking every 20 ms until the child is reaped or the limit passes.
  bool wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// Vitals are present only when a bpm is given; the stress band is derived from the stress value,
// absent or not.
core::MonitorSnapshot snapshot(std::string status, std::optional<std::uint16_t> bpm, std::optional<double> stress = {},
                               core::TimerState session = {}) {
  core::MonitorSnapshot s;
  s.ble.status = std::move(status);
  s.ble.device_name = "Strap";
  s.ble.address = "AA:BB:CC:DD:EE:FF";
  if (bpm) {
    core::VitalsSnapshot v;
    v.bpm = *bpm;
    v.stress = stress;
    v.stress_band = core::stress_band(stress);
    s.vitals = v;
  }
  s.session = session;
  return s;
}

struct BrowserPage : ::testing::Test, overlay::testing::ManagerWithMonitor {
  TempEnv env;
  std::optional<rt::Runtime> rt;
  std::atomic<std::uint16_t> port{0};

  // The page is driven through the system chromium, so the test fails at once without it.
  void SetUp() override { ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "Debian's chromium is needed"; }
  // Destroying the runtime stops the server before the fixture's other members go.
  void TearDown() override { rt.reset(); }

  // Port 0 lets the system choose; the server's callback reports the bound port, waited for up to
  // 18000 times 10 ms, 180 s.
  void start_server(std::uint16_t on_port) {
    std::atomic<std::uint16_t> bound{0};
    rt.emplace(rt::Runtime::Options{rt::Runtime::Mode::threaded, 2, 2});
    rt->start();
    rt->spawn(overlay_server_task(mgr, OverlayServerOptions{on_port, [&](std::uint16_t p) { bound = p; }}));
    for (int i = 0; i < 18000 && bound == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(bound.load(), 0);
    port = bound.load();
  }
  // The reload runs as a task on the server's runtime; the test waits up to 180 s for it to
  // finish.
  void reload() {
    std::atomic<bool> done{false};
    rt->spawn([](OverlayManager& m, std::atomic<bool>& d) -> rt::Task<void> {
      co_await m.request_reload();
      d = true;
    }(*mgr, done));
    for (int i = 0; i < 18000 && !done; ++i) std::this_thread::sleep_for(10ms);
  }
};

}  // namespace

TEST_F(BrowserPage, BuiltinPageFollowsTheLiveState) {
  start_server(0);
  PageDriver page("http://127.0.0.1:" + std::to_string(port.load()) + "/desktop");
  EXPECT_EQ(page.step("idle"), "ok idle");

  monitor_tx.send(snapshot("connected", 72, 24.6));
  EXPECT_EQ(page.step("live"), "ok live");

  monitor_tx.send(snapshot("connected", 150, 74.5, core::TimerState{true, 3661.5}));
  EXPECT_EQ(page.step("session"), "ok session");

  monitor_tx.send(snapshot("reconnecting", 150, 74.5));
  EXPECT_EQ(page.step("reconnecting"), "ok reconnecting");

  // An unknown status with no vitals at all.
  monitor_tx.send(snapshot("weird", std::nullopt));
  EXPECT_EQ(page.step("unknown"), "ok unknown");

  monitor_tx.send(snapshot("connected", 60));
  EXPECT_EQ(page.step("connected"), "ok connected");

  EXPECT_EQ(page.step("graph"), "ok graph");
  // Nothing new: nothing drawn; the same state again: one point more, no element touched.
  EXPECT_EQ(page.step("quiet"), "ok quiet");
  monitor_tx.send(snapshot("connected", 60));
  EXPECT_EQ(page.step("same"), "ok same");
  EXPECT_EQ(page.step("functions"), "ok functions");
  EXPECT_EQ(page.step("dragmode"), "ok dragmode");

  EXPECT_EQ(page.step("mark"), "ok mark");
  reload();
  EXPECT_EQ(page.step("reloaded"), "ok reloaded");

  // The server goes away and comes back on the same port: the page reconnects by itself.
  EXPECT_EQ(page.step("armdown"), "ok armdown");
  // Kept so the restarted server binds the port the page's URL already names.
  const std::uint16_t same = port;
  // Destroying the runtime takes the server down while the page stays open.
  rt.reset();
  EXPECT_EQ(page.step("down"), "ok down");
  // Sent while no server runs, so only the restarted server can bring it to the page.
  monitor_tx.send(snapshot("connected", 95));
  start_server(same);
  EXPECT_EQ(page.step("restarted"), "ok restarted");

  EXPECT_EQ(page.step("errors"), "ok errors");
}
