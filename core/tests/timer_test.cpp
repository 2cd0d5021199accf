/*
 * Tests the timer's JSON form, its tick loop on a manual runtime with virtual time, and a threaded
 * race between ticks and stops. The TimerTicks fixture first spawns a recorder that appends every
 * value the timer's receiver publishes, then starts timer_tick_task under a StoppableTask. Tests
 * move virtual time with advance and compare the published sequence against running(d). Teardown
 * stops the ticks before dropping the timer. The race test runs a ticker against 3000 start/stop
 * cycles on a threaded runtime and counts any stop that is followed by a running state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvo/core/timer/timer.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/testing.hpp"
#include "pipeline_support.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace std::chrono_literals;

namespace {

// Non-finite elapsed values serialise as null, and whole seconds keep a ".0" fraction, as 0.0 and
// 60.0 show.
TEST(TimerStateJson, Golden) {
  struct Case {
    TimerState t;
    const char* json;
  } cases[] = {
      {{true, 12.3}, R"({"running":true,"elapsedSecs":12.3})"},
      {{false, 0.0}, R"({"running":false,"elapsedSecs":0.0})"},
      {{false, 60.0}, R"({"running":false,"elapsedSecs":60.0})"},
      {{true, std::numeric_limits<double>::quiet_NaN()}, R"({"running":true,"elapsedSecs":null})"},
      {{true, std::numeric_limits<double>::infinity()}, R"({"running":true,"elapsedSecs":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::json::text_of(c.t), c.json);
}

// A timer with its tick loop on a manual runtime, and a task that records every publish.
class TimerTicks : public ::testing::Test {
 protected:
  TimerTicks() {
    // The recorder subscribes when it is spawned, before the tick task exists, so no publish from
    // the first tick on is missed.
    exec.spawn([](Timer::Receiver rx, std::vector<TimerState>& out) -> rt::Task<void> {
      while (co_await rx.changed()) out.push_back(rx.borrow());
    }(timer->subscribe(), seen));
    ticks.emplace(exec, timer_tick_task(timer));
    // Lets the immediate first tick run and the recorder reach its first wait.
    exec.run_until_idle();
  }
  ~TimerTicks() override {
    // The ticks go first; dropping the fixture's timer afterwards closes the recorder's channel,
    // and the final run_until_idle lets its loop end.
    ticks.reset();
    timer.reset();  // the recorder's channel closes with the timer
    exec.run_until_idle();
  }
  // running(250ms) gives {true, 0.25}.
  static TimerState running(rt::Duration d) { return {true, rt::secs_f64(d)}; }

  rt::VirtualTime vt;
  rt::Runtime exec{rt::Runtime::manual()};
  std::shared_ptr<Timer> timer = std::make_shared<Timer>();
  std::vector<TimerState> seen;
  std::optional<test_support::StoppableTask> ticks;
};

TEST_F(TimerTicks, PublishesTenTimesASecondWhileRunning) {
  EXPECT_EQ(timer->state(), (TimerState{false, 0.0}));
  EXPECT_TRUE(seen.empty());  // the immediate first tick publishes nothing while stopped

  exec.block_on(timer->start());
  EXPECT_EQ(timer->state(), (TimerState{true, 0.0}));
  exec.advance(1s);
  // start() itself publishes {true, 0.0}; the ten ticks of one second then follow at 0.1, 0.2 …
  // 1.0 s.
  std::vector<TimerState> want{{true, 0.0}};
  for (int k = 1; k <= 10; ++k) want.push_back(running(k * 100ms));
  EXPECT_EQ(seen, want);
  EXPECT_EQ(timer->state(), running(1s));
}

TEST_F(TimerTicks, StopKeepsTheFinalValueAndSilencesTheTicks) {
  exec.block_on(timer->start());
  exec.advance(1s);
  exec.advance(50ms);
  exec.block_on(timer->stop());
  // stop() records the exact 1.05 s, not the 1.0 s of the last tick.
  const TimerState final_state{false, rt::secs_f64(1050ms)};
  EXPECT_EQ(timer->state(), final_state);
  const auto count = seen.size();
  exec.advance(2s);
  EXPECT_EQ(seen.size(), count);
  EXPECT_EQ(seen.back(), final_state);
  // The published state keeps 1.05, while elapsed_secs reads 0 once stopped.
  EXPECT_EQ(exec.block_on(timer->elapsed_secs()), 0.0);
}

TEST_F(TimerTicks, StopWithoutStartPublishesZero) {
  exec.block_on(timer->stop());
  exec.run_until_idle();
  EXPECT_EQ(seen, (std::vector<TimerState>{{false, 0.0}}));
  exec.block_on(timer->stop());
  exec.run_until_idle();
  EXPECT_EQ(seen.size(), 2u);  // an unchanged value is still published
}

TEST_F(TimerTicks, ElapsedIsExactWhileTheStateLagsByUpToOneTick) {
  exec.block_on(timer->start());
  exec.advance(150ms);
  // At 150 ms the last tick was at 100 ms, so the state shows 0.1 while elapsed_secs computes 0.15
  // from the clock.
  EXPECT_EQ(timer->state(), running(100ms));
  EXPECT_EQ(exec.block_on(timer->elapsed_secs()), rt::secs_f64(150ms));
}

TEST_F(TimerTicks, SecondStartRestartsFromZeroWithoutAStop) {
  exec.block_on(timer->start());
  exec.advance(500ms);
  exec.block_on(timer->start());
  exec.run_until_idle();
  // The restart publishes {true, 0.0}; no stopped value ever appears in seen.
  EXPECT_EQ(timer->state(), (TimerState{true, 0.0}));
  exec.advance(100ms);
  EXPECT_EQ(timer->state(), running(100ms));
  for (const auto& s : seen) EXPECT_TRUE(s.running);
}

TEST_F(TimerTicks, LateTicksCatchUp) {
  exec.block_on(timer->start());
  // The runtime is held up for 350 ms: the three missed ticks fire at once, then the schedule holds.
  rt::VirtualTime::advance_clock(350ms);
  exec.run_until_idle();
  EXPECT_EQ(timer->state(), running(350ms));
  exec.advance(50ms);
  // The next tick falls at 400 ms on the original 100 ms schedule, so 50 ms more reaches it.
  EXPECT_EQ(timer->state(), running(400ms));
}

// With real threads, a tick that read "running" must never publish after a stop that
// published "stopped": once stop() returns and later ticks have run, the value stays stopped.
TEST(TimerRace, NoTickPublishesRunningAfterAStop) {
  rt::Runtime exec(rt::Runtime::Options{rt::Runtime::Mode::threaded, 4, 1});
  exec.start();
  auto timer = std::make_shared<Timer>();
  std::atomic<bool> quit{false};
  std::atomic<std::uint64_t> ticks{0};
  std::promise<void> ticker_done;
  auto ticker = [](std::shared_ptr<Timer> t, std::atomic<bool>& q, std::atomic<std::uint64_t>& n,
                   std::promise<void>& done) -> rt::Task<void> {
    while (!q.load()) {
      co_await t->tick();
      n.fetch_add(1);
      // Yielding after each tick gives the start/stop task turns between ticks.
      co_await boost::asio::post(co_await rt::current_executor(), boost::asio::use_awaitable);
    }
    done.set_value();
  };
  exec.spawn(ticker(timer, quit, ticks, ticker_done));

  std::promise<int> result;
  exec.spawn([](std::shared_ptr<Timer> t, std::atomic<std::uint64_t>& n, std::promise<int>& out) -> rt::Task<void> {
    int bad = 0;
    auto ex = co_await rt::current_executor();
    for (int i = 0; i < 3000; ++i) {
      co_await t->start();
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      co_await t->stop();
      // Let the tick in flight finish and one more begin and end after the stop.
      const auto mark = n.load();
      while (n.load() < mark + 2) co_await boost::asio::post(ex, boost::asio::use_awaitable);
      // A running state here means a tick that began before the stop published after it.
      if (t->state().running) ++bad;
    }
    out.set_value(bad);
  }(timer, ticks, result));
  const int stale = result.get_future().get();
  // Quit is raised only after the check loop ends, and the ticker is awaited before stop(), so
  // neither task touches these locals after they go out of scope.
  quit = true;
  ticker_done.get_future().get();
  exec.stop();
  EXPECT_EQ(stale, 0);
}

}  // namespace
