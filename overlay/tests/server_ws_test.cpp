// The "/ws" push over real sockets, its timing rules in virtual time.
#include <gtest/gtest.h>

#include <set>

#include "overlay_server_fixture.hpp"

using namespace halvo;
using namespace halvo::overlay;
using namespace std::chrono_literals;
using overlay::testing::RawClient;
using overlay::testing::idle_snapshot;
using overlay::testing::ServerFixture;

namespace {

constexpr std::string_view IDLE_RECORD = "WebSocket client idle for too long, closing";

core::MonitorSnapshot live(std::uint16_t bpm, std::string device = "Strap") {
  core::MonitorSnapshot s;
  s.ble.status = "connected";
  s.ble.device_name = std::move(device);
  s.ble.address = "AA:BB:CC:DD:EE:FF";
  core::VitalsSnapshot v;
  v.bpm = bpm;
  v.stress = 40.0;
  v.stress_band = core::StressBand::moderate;
  s.vitals = v;
  return s;
}

std::string json_of(const core::MonitorSnapshot& s) { return monitor_state_to_json(s).value(); }

struct WsFixture : ServerFixture {
  rt::LogCapture logs;
  void SetUp() override { start(); }
  bool idle_logged() const { return logs.contains(rt::LogLevel::debug, SERVER_LOG_TARGET, IDLE_RECORD); }
  // A snapshot too large for the socket buffers of a page that does not read.
  static core::MonitorSnapshot huge() { return live(80, std::string(8 << 20, 'x')); }
};

}  // namespace

TEST_F(WsFixture, FirstMessageIsTheStateAndNoStaleReload) {
  run(mgr->request_reload());
  run(mgr->request_reload());
  auto c = open_ws();
  auto first = next_message(*c);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, 1);
  EXPECT_EQ(first->payload, json_of(idle_snapshot()));
  EXPECT_EQ(first->payload, R"({"ble":{"status":"idle","deviceName":null,"address":null,"reconnectingSecs":null},)"
                            R"("vitals":null,"session":{"running":false,"elapsedSecs":0.0}})");
  EXPECT_TRUE(pending(*c).empty()) << "no reload for requests made before the connection";

  run(mgr->request_reload());
  auto reload = next_message(*c);
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->payload, "reload");
}

TEST_F(WsFixture, FirstMessageIsTheCurrentSnapshot) {
  monitor_tx.send(live(72));
  auto c = open_ws();
  EXPECT_EQ(next_message(*c)->payload, json_of(live(72)));
  EXPECT_TRUE(pending(*c).empty()) << "a change before the connection is not sent twice";
}

TEST_F(WsFixture, ChangesAreCoalesced) {
  auto c = open_ws();
  ASSERT_TRUE(next_message(*c));
  // Two reloads, then two snapshots, each pair published before the connection task runs.
  rt->spawn([](OverlayManager& m) -> rt::Task<void> {
    co_await m.request_reload();
    co_await m.request_reload();
  }(*mgr));
  auto after_reloads = pending(*c);
  ASSERT_EQ(after_reloads.size(), 1u);
  EXPECT_EQ(after_reloads[0].payload, "reload");

  monitor_tx.send(live(70));
  monitor_tx.send(live(71));
  auto after_states = pending(*c);
  ASSERT_EQ(after_states.size(), 1u);
  EXPECT_EQ(after_states[0].payload, json_of(live(71))) << "the newest value";
}

TEST_F(WsFixture, MonitorChangeAndReloadTogetherGiveBoth) {
  auto c = open_ws();
  ASSERT_TRUE(next_message(*c));
  rt->spawn([](OverlayManager& m, rt::Watch<core::MonitorSnapshot>::Sender& tx) -> rt::Task<void> {
    tx.send(live(90));
    co_await m.request_reload();
  }(*mgr, monitor_tx));
  std::multiset<std::string> got;
  for (auto& f : pending(*c)) got.insert(f.payload);
  EXPECT_EQ(got, (std::multiset<std::string>{json_of(live(90)), "reload"}));
}

TEST_F(WsFixture, PublishingTimerKeepsTheConnection) {
  auto c = open_ws();
  ASSERT_TRUE(next_message(*c));
  // A running session: ten publishes a second for a minute.
  rt->spawn([](rt::Watch<core::MonitorSnapshot>::Sender& tx) -> rt::Task<void> {
    rt::Ticker ticker(100ms);
    for (int i = 0; i < 600; ++i) {
      co_await ticker.tick();
      auto s = live(72);
      s.session = core::TimerState{true, i * 0.1};
      tx.send(s);
    }
  }(monitor_tx));
  std::size_t received = 0;
  std::string last;
  for (int second = 0; second < 61; ++second) {
    rt->advance(1s);
    for (auto& f : pending(*c)) {
      ++received;
      last = f.payload;
    }
  }
  EXPECT_GE(received, 60u);
  auto final_state = live(72);
  final_state.session = core::TimerState{true, 599 * 0.1};
  EXPECT_EQ(last, json_of(final_state));
  EXPECT_FALSE(idle_logged());
  EXPECT_TRUE(open(*c));
}

TEST_F(WsFixture, IdleConnectionClosesAtTheFirstCheckAfterThirtySeconds) {
  struct Case {
    std::optional<std::chrono::seconds> publish_at;  // one successful send renews the activity
    std::chrono::seconds still_open_at;
    std::chrono::seconds closed_by;
  };
  const Case cases[] = {
      {std::nullopt, 30s, 35s},
      {12s, 42s, 47s},
  };
  for (const auto& k : cases) {
    logs.clear();
    auto c = open_ws();
    ASSERT_TRUE(next_message(*c));
    std::chrono::seconds now{0};
    if (k.publish_at) {
      rt->advance(*k.publish_at);
      now = *k.publish_at;
      monitor_tx.send(live(75));
      ASSERT_TRUE(next_message(*c));
    }
    rt->advance(k.still_open_at - now);
    EXPECT_FALSE(idle_logged());
    EXPECT_TRUE(open(*c));
    rt->advance(k.closed_by - k.still_open_at);
    EXPECT_TRUE(idle_logged());
    EXPECT_TRUE(closed(*c));
  }
  // A reconnecting page gets the state at once.
  auto again = open_ws();
  auto m = next_message(*again);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, json_of(live(75)));
}

TEST_F(WsFixture, PageThatNeverReadsIsDroppedAtTheFirstStalledLoopSend) {
  auto c = open_ws(4096);
  ASSERT_TRUE(next_message(*c));
  monitor_tx.send(huge());
  rt->run_until_idle();  // the send starts and stalls; the page reads nothing
  rt->advance(5s);
  EXPECT_TRUE(closed(*c)) << "ended when the send did not finish within 5 s";
  EXPECT_LT(c->total_received(), std::size_t{8 << 20});
  EXPECT_FALSE(idle_logged());
}

struct SmallQueueFixture : WsFixture {
  void SetUp() override {
    limits.ws_queue_limit = 64 * 1024;
    start();
  }
};

TEST_F(SmallQueueFixture, PageThatStopsReadingIsDroppedOnceItsQueueIsFull) {
  auto c = open_ws(4096);
  ASSERT_TRUE(next_message(*c));
  // No time passes, so the send limit never fires: only the queue bound can end it.
  const std::size_t frame = 8 * 1024;
  const int publishes = 100;
  for (int i = 0; i < publishes; ++i) {
    monitor_tx.send(live(static_cast<std::uint16_t>(60 + i), std::string(frame, 'd')));
    rt->run_until_idle();
  }
  EXPECT_TRUE(closed(*c));
  EXPECT_LT(c->total_received(), publishes * frame) << "dropped before everything was sent";
  EXPECT_FALSE(idle_logged());
}

// Several pages read what is pushed while one does not: the others get every publish, whole and
// in order, and the one that stopped reading is dropped (its queue past the limit, or its send
// past the time limit).
TEST_F(WsFixture, AStalledPageDoesNotHoldBackTheOthers) {
  auto stalled = open_ws(4096);
  ASSERT_TRUE(next_message(*stalled));
  std::vector<std::unique_ptr<RawClient>> pages;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(open_ws());
    ASSERT_TRUE(next_message(*pages.back()));
  }
  const int publishes = 10;
  std::vector<std::vector<std::string>> got(pages.size());
  for (int i = 0; i < publishes; ++i) {
    // Together more than the socket buffers and the queue limit hold.
    monitor_tx.send(live(static_cast<std::uint16_t>(60 + i), std::string(256 * 1024, 'd')));
    const std::string expected = json_of(live(static_cast<std::uint16_t>(60 + i), std::string(256 * 1024, 'd')));
    for (std::size_t k = 0; k < pages.size(); ++k) {
      ASSERT_TRUE(pages[k]->wait_on(*rt, [&] {
        while (auto m = pages[k]->take_message()) got[k].push_back(std::move(m->payload));
        return !got[k].empty() && got[k].back() == expected;
      })) << "page " << k << ", publish " << i;
    }
  }
  for (std::size_t k = 0; k < pages.size(); ++k) {
    EXPECT_EQ(got[k].size(), std::size_t(publishes)) << "page " << k << ": each publish once";
  }
  rt->advance(5s);
  EXPECT_TRUE(closed(*stalled));
  monitor_tx.send(live(99));
  for (auto& page : pages) {
    auto m = next_message(*page);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, json_of(live(99)));
  }
}

// Pages whose peer went away, among the others: a pass's write meets them gone, they end there
// and leave; the rest get every publish, in order.
TEST_F(WsFixture, PagesEndingDuringAPublishPassLeaveTheOthersServed) {
  std::vector<std::unique_ptr<RawClient>> pages;
  for (int i = 0; i < 12; ++i) {
    pages.push_back(open_ws());
    ASSERT_TRUE(next_message(*pages.back()));
  }
  for (std::size_t k = 0; k < pages.size(); k += 3) pages[k]->close();
  std::vector<std::vector<std::string>> got(pages.size());
  for (int i = 0; i < 4; ++i) {
    monitor_tx.send(live(static_cast<std::uint16_t>(70 + i)));
    for (std::size_t k = 1; k < pages.size(); ++k) {
      if (k % 3 == 0) continue;
      const std::string expected = json_of(live(static_cast<std::uint16_t>(70 + i)));
      ASSERT_TRUE(pages[k]->wait_on(*rt, [&] {
        while (auto m = pages[k]->take_message()) got[k].push_back(std::move(m->payload));
        return !got[k].empty() && got[k].back() == expected;
      })) << "page " << k << ", publish " << i;
    }
  }
  for (std::size_t k = 1; k < pages.size(); ++k) {
    if (k % 3 == 0) continue;
    EXPECT_EQ(got[k].size(), 4u) << "page " << k;
  }
  auto late = open_ws();
  EXPECT_EQ(next_message(*late)->payload, json_of(live(73)));
}

TEST_F(WsFixture, StalledFirstSendDoesNotEndTheConnection) {
  monitor_tx.send(huge());
  auto c = open_ws(4096);  // the 101 is read, then nothing more
  rt->advance(5s);         // the first send passes its limit
  rt->advance(25s);
  EXPECT_FALSE(idle_logged()) << "the connection lives on";
  rt->advance(5s);  // first check after 30 s since the start: the stalled send renewed nothing
  EXPECT_TRUE(idle_logged());
  EXPECT_TRUE(closed(*c));
  EXPECT_LT(c->total_received(), std::size_t{8 << 20});
}

TEST_F(WsFixture, FramesFromThePageChangeNothing) {
  auto c = open_ws();
  ASSERT_TRUE(next_message(*c));
  c->send_all(RawClient::client_frame(0x1, "hello"));
  c->send_all(RawClient::client_frame(0x2, std::string("\0\1", 2)));
  c->send_all(RawClient::client_frame(0x9, "ping"));
  c->send_all(RawClient::client_frame(0x8, std::string("\x03\xe8", 2)));  // close, 1000
  EXPECT_TRUE(pending(*c).empty()) << "no pong, no close, no echo";
  monitor_tx.send(live(66));
  auto m = next_message(*c);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 1);
  EXPECT_EQ(m->payload, json_of(live(66)));
}

TEST_F(WsFixture, ClosedMonitorChannelEndsTheConnectionSilently) {
  auto c = open_ws();
  ASSERT_TRUE(next_message(*c));
  monitor_tx = {};
  EXPECT_TRUE(closed(*c));
  EXPECT_FALSE(idle_logged());
}
