#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "halvo/rt/rt.hpp"

using namespace halvo::rt;
using namespace std::chrono_literals;

namespace {

// A time-out around a blocking job must end the wait when it expires, not when the job ends
// (the exit flush relies on it while a request hangs on the blocking pool).
TEST(Blocking, TimeOutEndsTheWaitWhileTheJobStillRuns) {
  Runtime rt(Runtime::manual());
  auto gate = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> job_done{false};
  std::optional<bool> finished_in_time;
  rt.spawn([](std::shared_ptr<std::atomic<bool>> g, std::atomic<bool>& done, std::optional<bool>& out) -> Task<void> {
    // Named, not a temporary inside the co_await expression (g++ 12 destroys those twice).
    auto job = [g, &done] {
      // Bounded, so a regression fails instead of hanging.
      for (int i = 0; i < 18000 && !g->load(); ++i) std::this_thread::sleep_for(10ms);
      done = true;
    };
    out = co_await timeout(20ms, spawn_blocking(std::move(job)));
  }(gate, job_done, finished_in_time));
  ASSERT_TRUE(rt.run_until([&] { return finished_in_time.has_value(); }, std::chrono::minutes(3)));
  EXPECT_FALSE(*finished_in_time);
  EXPECT_FALSE(job_done.load());
  gate->store(true);
  rt.run_until_idle();
  EXPECT_TRUE(job_done.load());
}

TEST(Blocking, ResultAndExceptionStillArrive) {
  Runtime rt(Runtime::manual());
  EXPECT_EQ(rt.block_on(spawn_blocking([] { return 7; })), 7);
  auto within = rt.block_on(timeout(std::chrono::minutes(3), spawn_blocking([] { return std::string("done"); })));
  EXPECT_EQ(within, std::optional<std::string>("done"));
  EXPECT_THROW(rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
}

}  // namespace
