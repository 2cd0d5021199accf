#pragma once
// Test helper: runs a task that never ends on its own (the timer tick) until the test stops it,
// so no waiter outlives the test's runtime.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "halvo/rt/runtime.hpp"
#include "halvo/rt/watch.hpp"

namespace halvo::core::test_support {

class StoppableTask {
 public:
  StoppableTask(rt::Runtime& r, rt::Task<void> t) : r_(r) {
    auto [tx, rx] = rt::Watch<bool>::channel(false);
    tx_ = std::move(tx);
    r_.spawn(run(std::move(t), std::move(rx)));
  }
  ~StoppableTask() { stop(); }
  StoppableTask(const StoppableTask&) = delete;
  StoppableTask& operator=(const StoppableTask&) = delete;

  void stop() {
    if (!tx_) return;
    tx_.send(true);
    tx_ = rt::Watch<bool>::Sender();
    r_.run_until_idle();
  }

 private:
  static rt::Task<void> run(rt::Task<void> t, rt::Watch<bool>::Receiver stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (std::move(t) || stop.changed());
  }
  rt::Runtime& r_;
  rt::Watch<bool>::Sender tx_;
};

}  // namespace halvo::core::test_support
