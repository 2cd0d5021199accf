#pragma once
// A manual runtime in virtual time running the overlay server on a free port.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "halvo/overlay/server.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"
#include "overlay_test_client.hpp"
#include "overlay_test_env.hpp"

namespace halvo::overlay::testing {

inline core::MonitorSnapshot idle_snapshot() {
  core::MonitorSnapshot s;
  s.ble = core::BleStatePayload::from_state(core::BleState::idle());
  return s;
}

// The monitor channel (idle at first) and a manager holding its receiver.
struct ManagerWithMonitor {
  rt::Watch<core::MonitorSnapshot>::Sender monitor_tx;
  std::shared_ptr<OverlayManager> mgr;
  ManagerWithMonitor() {
    auto [tx, rx] = rt::Watch<core::MonitorSnapshot>::channel(idle_snapshot());
    monitor_tx = std::move(tx);
    mgr = std::make_shared<OverlayManager>(rx);
  }
};

struct ServerFixture : ::testing::Test, ManagerWithMonitor {
  using Response = RawClient::Response;
  using Frame = RawClient::Frame;

  rt::VirtualTime vt;
  TempEnv env;
  std::optional<rt::Runtime> rt;
  std::atomic<std::uint16_t> port{0};
  ServerLimits limits;  // as the server runs them unless a test sets its own before start()

  void start() {
    rt.emplace(rt::Runtime::manual());
    rt->spawn(overlay_server_task(mgr, OverlayServerOptions{0, [this](std::uint16_t p) { port = p; }, limits}));
    ASSERT_TRUE(rt->run_until([&] { return port != 0; }, std::chrono::minutes(3)));
  }
  void TearDown() override {
    // Open WebSocket connections end at their idle check, before the runtime goes.
    if (rt) rt->advance(std::chrono::seconds(40));
    rt.reset();
  }

  void run(rt::Task<void> t) { rt->block_on(std::move(t)); }
  // Lets the server take up what the sockets brought (real time; virtual time stands still).
  void settle() {
    rt->run_until([] { return false; }, std::chrono::milliseconds(100));
  }
  // The server has closed `c` (what came before the close is dropped), or it is still open.
  bool closed(RawClient& c) {
    rt->run_until_idle();
    return c.drain_until_eof(std::chrono::minutes(3));
  }
  // Short: it proves that the close does not come.
  bool open(RawClient& c) {
    rt->run_until_idle();
    return !c.drain_until_eof(std::chrono::milliseconds(200));
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port.load()); }

  Response request(const std::string& method, const std::string& target, std::optional<std::string> host_header = {},
                   const std::string& extra = {}) {
    RawClient c(port);
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    if (!host_header) host_header = host();
    if (!host_header->empty()) req += "Host: " + *host_header + "\r\n";
    req += extra + "Connection: close\r\n\r\n";
    c.send_all(req);
    std::optional<Response> r;
    c.wait_on(*rt, [&] { return (r = c.take_response(method == "HEAD")).has_value(); });
    if (!r) throw std::runtime_error("no response to " + method + " " + target);
    return *r;
  }
  Response get(const std::string& target) { return request("GET", target); }

  void skin(const std::string& name, const std::string& marker) {
    env.add_skin(name, name, "<html><head></head><body>" + marker + "</body></html>");
  }

  // A page's socket, upgraded; the 101 answer is taken, nothing more is read.
  std::unique_ptr<RawClient> open_ws(int rcvbuf = 0) {
    auto c = std::make_unique<RawClient>(port, rcvbuf);
    c->send_all(RawClient::upgrade_request(port));
    std::optional<Response> r;
    if (!c->wait_on(*rt, [&] { return (r = c->take_response(true)).has_value(); }) || r->status != 101)
      throw std::runtime_error("no WebSocket upgrade");
    return c;
  }
  std::optional<Frame> next_message(RawClient& c) {
    std::optional<Frame> m;
    c.wait_on(*rt, [&] { return (m = c.take_message()).has_value(); });
    return m;
  }
  // What has been sent so far, after all ready work ran.
  std::vector<Frame> pending(RawClient& c) {
    rt->run_until_idle();
    c.pump();
    std::vector<Frame> out;
    while (auto m = c.take_message()) out.push_back(std::move(*m));
    return out;
  }
};

}  // namespace halvo::overlay::testing
