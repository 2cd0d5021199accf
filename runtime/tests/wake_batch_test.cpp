// Wake-ups are handed to the runtime in batches (one per publish, not one per waiter). These
// cases check that a batch keeps the order of its wakes, loses none, and goes with the runtime.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo::rt;
using namespace std::chrono_literals;

namespace {

using Log = std::vector<std::string>;

// Logs every value it is woken for, then how its wait ended.
Task<void> watcher(std::string name, Watch<int>::Receiver rx, Log& log) {
  try {
    for (;;) {
      const bool open = co_await rx.changed();
      if (!open) break;
      log.push_back(name + ":" + std::to_string(rx.borrow()));
    }
    log.push_back(name + ":end");
  } catch (const boost::system::system_error&) {
    log.push_back(name + ":cancelled");
  }
}

enum class Op { publish, close, cancel_b, run };
struct Step {
  Op op;
  int value = 0;
};

TEST(WakeBatch, PublishCloseAndCancelInterleavingsKeepOrderAndLoseNothing) {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // a final run follows
    Log expected;
  };
  const Case cases[] = {
      {"one publish wakes each waiter once, in parking order", {{Op::publish, 1}}, {"a:1", "b:1", "c:1"}},
      {"publishes in one batch coalesce to the newest", {{Op::publish, 1}, {Op::publish, 2}}, {"a:2", "b:2", "c:2"}},
      {"publishes in separate batches each arrive",
       {{Op::publish, 1}, {Op::run}, {Op::publish, 2}},
       {"a:1", "b:1", "c:1", "a:2", "b:2", "c:2"}},
      {"a publish then a close in one batch: each wait gets the value, then the end",
       {{Op::publish, 3}, {Op::close}},
       {"a:3", "a:end", "b:3", "b:end", "c:3", "c:end"}},
      {"a close alone ends every wait", {{Op::close}}, {"a:end", "b:end", "c:end"}},
      {"a cancel taken before a publish: the others get the value",
       {{Op::cancel_b}, {Op::run}, {Op::publish, 4}},
       {"b:cancelled", "a:4", "c:4"}},
      // The cancel is itself handed to the task's executor: the publish's wake is there first.
      {"a cancel requested just before a publish: the woken wait still gets the value",
       {{Op::cancel_b}, {Op::publish, 4}},
       {"a:4", "b:4", "b:cancelled", "c:4"}},
      {"a cancel after a publish in one batch: the woken wait still gets the value",
       {{Op::publish, 4}, {Op::cancel_b}},
       {"a:4", "b:4", "c:4", "b:cancelled"}},
      {"a cancel, then a publish and a close",
       {{Op::cancel_b}, {Op::run}, {Op::publish, 5}, {Op::close}},
       {"b:cancelled", "a:5", "a:end", "c:5", "c:end"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    VirtualTime vt;
    Runtime rt(Runtime::manual());
    auto ch = Watch<int>::channel(0);
    Watch<int>::Sender tx = std::move(ch.first);
    Log log;
    boost::asio::cancellation_signal cancel_b;
    rt.spawn(watcher("a", ch.second, log));
    boost::asio::co_spawn(rt.io(), watcher("b", ch.second, log),
                          boost::asio::bind_cancellation_slot(cancel_b.slot(), [](std::exception_ptr) {}));
    rt.spawn(watcher("c", ch.second, log));
    { auto drop = std::move(ch.second); }
    rt.run_until_idle();
    ASSERT_TRUE(log.empty());
    for (const auto& s : k.steps) {
      switch (s.op) {
        case Op::publish: tx.send(s.value); break;
        case Op::close: tx = {}; break;
        case Op::cancel_b: cancel_b.emit(boost::asio::cancellation_type::terminal); break;
        case Op::run: rt.run_until_idle(); break;
      }
    }
    rt.run_until_idle();
    EXPECT_EQ(log, k.expected);
    tx = {};
    rt.run_until_idle();
  }
}

// Many receivers on a threaded runtime, a sender that never waits: every receiver sees every
// message in order, and the newest value of a Watch always arrives. A lost wake-up hangs here.
TEST(WakeBatch, ThreadedFanOutLosesNoWakeUp) {
  struct Case {
    unsigned workers;
    int receivers;
    int messages;
  };
  const Case cases[] = {{2, 1, 20000}, {4, 10, 5000}, {4, 200, 300}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.workers) + " workers, " + std::to_string(k.receivers) + " receivers");
    Runtime rt(Runtime::Options{Runtime::Mode::threaded, k.workers, 1});
    rt.start();
    auto btx = Broadcast<int>::channel(static_cast<std::size_t>(k.messages));
    auto [wtx, wrx] = Watch<int>::channel(0);
    std::vector<std::promise<bool>> in_order(static_cast<std::size_t>(k.receivers));
    std::vector<std::promise<int>> newest(static_cast<std::size_t>(k.receivers));
    for (int r = 0; r < k.receivers; ++r) {
      rt.spawn([](Broadcast<int>::Receiver rx, int count, std::promise<bool>& out) -> Task<void> {
        bool ok = true;
        for (int want = 1; want <= count; ++want) {
          auto m = co_await rx.recv();
          ok = ok && m.ok() && *m.item == want;
        }
        out.set_value(ok);
      }(btx.subscribe(), k.messages, in_order[static_cast<std::size_t>(r)]));
      rt.spawn([](Watch<int>::Receiver rx, int last, std::promise<int>& out) -> Task<void> {
        int seen = 0;
        while (seen != last) {
          const bool open = co_await rx.changed();
          if (!open) break;
          seen = rx.borrow();
        }
        out.set_value(seen);
      }(wrx, k.messages, newest[static_cast<std::size_t>(r)]));
    }
    for (int i = 1; i <= k.messages; ++i) {
      btx.send(i);
      wtx.send(i);
    }
    for (auto& p : in_order) EXPECT_TRUE(p.get_future().get());
    for (auto& p : newest) EXPECT_EQ(p.get_future().get(), k.messages);
    rt.stop();
  }
}

// Two tasks woken by one publish, the first of which does not give its thread back until the
// second has run: the second must not wait behind it in the same batch.
TEST(WakeBatch, ATaskThatKeepsItsThreadDoesNotHoldUpTheRestOfItsBatch) {
  Runtime rt(Runtime::Options{Runtime::Mode::threaded, 2, 1});
  rt.start();
  auto [tx, rx] = Watch<int>::channel(0);
  std::atomic<bool> second_ran{false};
  std::promise<void> first_done, second_parked, first_parked;
  rt.spawn([](Watch<int>::Receiver r, std::atomic<bool>& other, std::promise<void>& parked,
              std::promise<void>& done) -> Task<void> {
    auto changed = r.changed();
    parked.set_value();
    co_await std::move(changed);
    while (!other.load()) std::this_thread::yield();  // holds its thread, never waits
    done.set_value();
  }(rx, second_ran, first_parked, first_done));
  first_parked.get_future().get();
  rt.spawn([](Watch<int>::Receiver r, std::atomic<bool>& ran, std::promise<void>& parked) -> Task<void> {
    auto changed = r.changed();
    parked.set_value();
    co_await std::move(changed);
    ran = true;
  }(rx, second_ran, second_parked));
  second_parked.get_future().get();
  // Their next step is the wait itself; the pause makes it likely that both have parked, so
  // that one publish wakes both in one batch (if not, the test passes without showing much).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tx.send(1);
  first_done.get_future().get();
  EXPECT_TRUE(second_ran);
  rt.stop();
}

// A task that keeps its thread, and a task woken by a later publish while it does: the later one
// must find a thread of its own, not wait behind the first.
TEST(WakeBatch, ATaskWokenWhileAnotherKeepsItsThreadStillRuns) {
  Runtime rt(Runtime::Options{Runtime::Mode::threaded, 2, 1});
  rt.start();
  auto [first_tx, first_rx] = Watch<int>::channel(0);
  auto [second_tx, second_rx] = Watch<int>::channel(0);
  std::atomic<bool> first_running{false}, second_ran{false};
  std::promise<void> first_done, parked;
  std::atomic<int> parked_count{0};
  const auto count_parked = [&] {
    if (++parked_count == 2) parked.set_value();
  };
  rt.spawn([](Watch<int>::Receiver r, std::atomic<bool>& running, std::atomic<bool>& other,
              std::function<void()> on_parked, std::promise<void>& done) -> Task<void> {
    auto changed = r.changed();
    on_parked();
    co_await std::move(changed);
    running = true;
    while (!other.load()) std::this_thread::yield();  // holds its thread, never waits
    done.set_value();
  }(first_rx, first_running, second_ran, count_parked, first_done));
  rt.spawn([](Watch<int>::Receiver r, std::atomic<bool>& ran, std::function<void()> on_parked) -> Task<void> {
    auto changed = r.changed();
    on_parked();
    co_await std::move(changed);
    ran = true;
  }(second_rx, second_ran, count_parked));
  parked.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both parked, most likely
  first_tx.send(1);
  while (!first_running.load()) std::this_thread::yield();
  second_tx.send(1);
  first_done.get_future().get();
  EXPECT_TRUE(second_ran);
  rt.stop();
}

// A receiver waits with the same waiter again and again. After a wait that timed out, or one
// woken and timed out in the same batch, its next wait is woken by the next publish, once.
TEST(WakeBatch, AReceiverWaitsAgainAfterATimeOutAndIsWokenOnlyByPublishes) {
  enum class Do { publish, time_out, both };  // both: a publish and the time-out in one batch
  struct Case {
    const char* name;
    std::vector<Do> steps;  // the sender goes after them
    Log expected;
  };
  const Case cases[] = {
      {"time-outs, then a publish", {Do::time_out, Do::time_out, Do::publish}, {"w:t", "b:t", "w:t", "b:t", "w:1", "b:1", "w:end", "b:end"}},
      {"publishes between time-outs",
       {Do::publish, Do::time_out, Do::publish, Do::time_out, Do::publish},
       {"w:1", "b:1", "w:t", "b:t", "w:2", "b:2", "w:t", "b:t", "w:3", "b:3", "w:end", "b:end"}},
      // The time-out's timer is queued first: it wins, and the publish its wait had taken is gone.
      {"a publish and a time-out in one batch, then a publish",
       {Do::both, Do::publish},
       {"w:t", "b:t", "w:2", "b:2", "w:end", "b:end"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    VirtualTime vt;
    Runtime rt(Runtime::manual());
    auto [tx, rx] = Watch<int>::channel(0);
    auto btx = Broadcast<int>::channel(8);
    Log log;
    rt.spawn([](Watch<int>::Receiver r, Log& out) -> Task<void> {
      for (;;) {
        auto got = co_await timeout(1s, r.changed());
        if (!got) out.push_back("w:t");
        else if (!*got) break;
        else out.push_back("w:" + std::to_string(r.borrow()));
      }
      out.push_back("w:end");
    }(std::move(rx), log));
    rt.spawn([](Broadcast<int>::Receiver r, Log& out) -> Task<void> {
      for (;;) {
        auto got = co_await timeout(1s, r.recv());
        if (!got) out.push_back("b:t");
        else if (!got->ok()) break;
        else out.push_back("b:" + std::to_string(*got->item));
      }
      out.push_back("b:end");
    }(btx.subscribe(), log));
    rt.run_until_idle();
    int value = 0;
    for (Do d : k.steps) {
      if (d != Do::publish) VirtualTime::advance_clock(1s);
      if (d != Do::time_out) {
        tx.send(++value);
        btx.send(value);
      }
      rt.run_until_idle();
    }
    tx = {};
    btx = {};
    rt.run_until_idle();
    EXPECT_EQ(log, k.expected);
  }
}

// A receiver whose waiting task went with its runtime waits again on the next runtime, and is
// woken there once per publish.
TEST(WakeBatch, AReceiverThatOutlivesItsRuntimeWaitsOnTheNext) {
  VirtualTime vt;
  auto [tx, rx] = Watch<int>::channel(0);
  auto btx = Broadcast<int>::channel(4);
  auto brx = btx.subscribe();
  Log log;
  const auto watch = [](Watch<int>::Receiver& r, int times, Log& out) -> Task<void> {
    for (int i = 0; i < times; ++i)
      if (co_await r.changed()) out.push_back("w:" + std::to_string(r.borrow()));
  };
  const auto receive = [](Broadcast<int>::Receiver& r, int times, Log& out) -> Task<void> {
    for (int i = 0; i < times; ++i)
      if (auto m = co_await r.recv(); m.ok()) out.push_back("b:" + std::to_string(*m.item));
  };
  {
    Runtime gone(Runtime::manual());
    gone.spawn(watch(rx, 1, log));
    gone.spawn(receive(brx, 1, log));
    gone.run_until_idle();
  }
  Runtime rt(Runtime::manual());
  rt.spawn(watch(rx, 2, log));
  rt.spawn(receive(brx, 2, log));
  rt.run_until_idle();
  for (int v = 1; v <= 2; ++v) {
    tx.send(v);
    btx.send(v);
    rt.run_until_idle();
  }
  EXPECT_EQ(log, (Log{"w:1", "b:1", "w:2", "b:2"}));
}

// Receivers on a threaded runtime whose waits time out while a sender on another thread
// publishes: a time-out and a wake meet on one wait, and the next wait takes up the same waiter
// while the publish that woke the last may still be handing it over. A wait is never woken
// twice (values only rise), and once the time-outs stop, the next publish and the close reach
// every receiver (a wait left unwakeable hangs here).
TEST(WakeBatch, ThreadedWaitsTimingOutWhilePublishesHandOverStayWakeable) {
  struct Case {
    unsigned workers;
    int receivers;
    int messages;
    int per_tick;  // messages between two steps of the clock
  };
  const Case cases[] = {{2, 4, 3000, 1}, {4, 16, 1000, 2}};
  struct Seen {
    int last = 0;
    bool rising = true;
    bool closed = false;
    int timeouts = 0;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.workers) + " workers, " + std::to_string(k.receivers) + " receivers");
    VirtualTime vt;
    Runtime rt(Runtime::Options{Runtime::Mode::threaded, k.workers, 1});
    rt.start();
    auto btx = Broadcast<int>::channel(static_cast<std::size_t>(k.messages) + 1);
    auto [wtx, wrx] = Watch<int>::channel(0);
    std::atomic<bool> ticking{true};
    std::atomic<int> settled{0}, turns{0};  // turns: Broadcast waits ended, by a value or a time-out
    const auto settle = [&](bool& done) {
      if (!done) ++settled;
      done = true;
    };
    const auto n = static_cast<std::size_t>(k.receivers);
    // No strand: a time-out's two halves must not end on two threads at once all the same.
    const auto spawn = [&](Task<void> t) { rt.spawn(std::move(t)); };
    std::vector<std::promise<Seen>> broadcast_seen(n), watch_seen(n);
    for (std::size_t r = 0; r < n; ++r) {
      spawn([](Broadcast<int>::Receiver rx, std::atomic<bool>& ticking, std::atomic<int>& turns,
                  std::function<void(bool&)> settle, std::promise<Seen>& out) -> Task<void> {
        Seen s;
        bool done = false;
        for (;;) {
          std::optional<Recv<int>> m;
          if (ticking.load()) {
            m = co_await timeout(1ms, rx.recv());
            if (!m) ++s.timeouts;
            ++turns;
          } else {
            settle(done);
            m = co_await rx.recv();
          }
          if (!m) continue;
          if (!m->ok()) {
            s.closed = m->kind == Recv<int>::closed;
            break;
          }
          s.rising = s.rising && *m->item > s.last;
          s.last = *m->item;
        }
        out.set_value(s);
      }(btx.subscribe(), ticking, turns, settle, broadcast_seen[r]));
      spawn([](Watch<int>::Receiver rx, std::atomic<bool>& ticking, std::function<void(bool&)> settle,
                  std::promise<Seen>& out) -> Task<void> {
        Seen s;
        bool done = false;
        for (;;) {
          std::optional<bool> open;
          if (ticking.load()) {
            open = co_await timeout(1ms, rx.changed());
            if (!open) ++s.timeouts;
          } else {
            settle(done);
            open = co_await rx.changed();
          }
          if (!open) continue;
          if (!*open) {
            s.closed = true;
            break;
          }
          // Marks what it reads: the next change is a newer publish.
          const int v = rx.read_and_mark([](int value, std::uint64_t) { return value; });
          s.rising = s.rising && v > s.last;
          s.last = v;
        }
        out.set_value(s);
      }(wrx, ticking, settle, watch_seen[r]));
    }
    { auto drop = std::move(wrx); }
    for (int i = 1; i <= k.messages; ++i) {
      const int before = turns.load();
      btx.send(i);
      wtx.send(i);
      if (i % k.per_tick == 0) VirtualTime::advance_clock(1ms);
      // Paced by the receivers, so that they are parked when the next publish comes: a sender
      // far ahead leaves them values to take without waiting.
      const auto pace_until = std::chrono::steady_clock::now() + 1s;
      while (turns.load() < before + k.receivers && std::chrono::steady_clock::now() < pace_until)
        std::this_thread::yield();
    }
    // The time-outs stop: every wait still timed ends at the next steps of the clock.
    ticking = false;
    const auto until = std::chrono::steady_clock::now() + 3min;
    while (settled.load() < 2 * k.receivers && std::chrono::steady_clock::now() < until) {
      VirtualTime::advance_clock(1ms);
      std::this_thread::yield();
    }
    ASSERT_EQ(settled.load(), 2 * k.receivers) << "a receiver never woke again";
    const int last = k.messages + 1;
    btx.send(last);
    wtx.send(last);
    btx = {};
    wtx = {};
    int timeouts = 0;
    for (auto* all : {&broadcast_seen, &watch_seen})
      for (auto& p : *all) {
        auto f = p.get_future();
        ASSERT_EQ(f.wait_for(3min), std::future_status::ready) << "a receiver missed the last publish or the close";
        const Seen s = f.get();
        EXPECT_TRUE(s.rising) << "a value came twice";
        EXPECT_EQ(s.last, last);
        EXPECT_TRUE(s.closed);
        timeouts += s.timeouts;
      }
    EXPECT_GT(timeouts, 0) << "no wait timed out: the case showed nothing";
    rt.stop();
  }
}

struct Flag {
  bool* destroyed;
  ~Flag() { *destroyed = true; }
};

// A wake handed over but not yet run when the runtime goes: the task goes with the runtime and
// never resumes.
TEST(WakeBatch, WakeQueuedWhenTheRuntimeGoesIsDropped) {
  VirtualTime vt;
  auto [tx, rx] = Watch<int>::channel(0);
  bool destroyed = false;
  {
    Runtime rt(Runtime::manual());
    rt.spawn([](Watch<int>::Receiver r, bool* d) -> Task<void> {
      Flag f{d};
      co_await r.changed();
      ADD_FAILURE() << "resumed after the runtime was gone";
    }(rx, &destroyed));
    rt.run_until_idle();
    tx.send(1);  // queued for the runtime, which never runs it
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
  tx.send(2);
}

}  // namespace
