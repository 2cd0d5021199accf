#include <gtest/gtest.h>

#include <future>

#include "halvo/rt/rt.hpp"

using namespace halvo::rt;

// Two tasks on a threaded runtime hand a value back and forth; each wait is woken from another
// worker thread, often while the waiting thread is still parking. Under the sanitizer this
// catches a parking step that touches the wait's coroutine frame after the wake freed it.
TEST(ThreadedWake, WaitsWokenFromOtherThreadsWhileParking) {
  Runtime exec(Runtime::Options{Runtime::Mode::threaded, 4, 1});
  exec.start();
  auto [ping_tx, ping_rx] = Watch<int>::channel(0);
  auto [pong_tx, pong_rx] = Watch<int>::channel(0);
  constexpr int ROUNDS = 20000;
  std::promise<int> done;
  exec.spawn([](Watch<int>::Receiver in, Watch<int>::Sender& out) -> Task<void> {
    while (co_await in.changed()) out.send(in.borrow());
  }(ping_rx, pong_tx));
  exec.spawn([](Watch<int>::Sender& out, Watch<int>::Receiver in, std::promise<int>& d) -> Task<void> {
    int last = 0;
    for (int i = 1; i <= ROUNDS; ++i) {
      out.send(i);
      while (co_await in.changed()) {
        last = in.borrow();
        if (last == i) break;
      }
    }
    d.set_value(last);
  }(ping_tx, pong_rx, done));
  EXPECT_EQ(done.get_future().get(), ROUNDS);
  exec.stop();
}
