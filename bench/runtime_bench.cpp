// Latency of a Watch publish until the waiting task runs, and Broadcast fan-out cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo::rt;

// The bench's own wait reads the counter at intervals: read back to back, it takes the counter's
// cache line from the receivers at every increment, and that cost is the bench's, not theirs.
static void relax() {
  for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

static void BM_WatchPublishToWake(benchmark::State& state) {
  Runtime rt(Runtime::Options{Runtime::Mode::threaded, 2, 1});
  rt.start();
  auto [tx, rx] = Watch<std::uint64_t>::channel(0);
  std::atomic<std::uint64_t> seen{0};
  rt.spawn([](Watch<std::uint64_t>::Receiver r, std::atomic<std::uint64_t>& out) -> Task<void> {
    while (co_await r.changed()) out.store(r.borrow(), std::memory_order_release);
  }(rx, seen));
  std::uint64_t i = 0;
  for (auto _ : state) {
    tx.send(++i);
    while (seen.load(std::memory_order_acquire) != i) relax();
  }
  rt.stop();
}
BENCHMARK(BM_WatchPublishToWake)->UseRealTime();

static void BM_BroadcastFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Runtime rt(Runtime::Options{Runtime::Mode::threaded, 4, 1});
  rt.start();
  auto tx = Broadcast<std::uint64_t>::channel(256);
  std::atomic<int> done{0};
  std::vector<Broadcast<std::uint64_t>::Receiver> rxs;
  for (int k = 0; k < n; ++k) rxs.push_back(tx.subscribe());
  std::atomic<std::uint64_t> target{0};
  for (auto& r : rxs)
    rt.spawn([](Broadcast<std::uint64_t>::Receiver rx, std::atomic<int>& d) -> Task<void> {
      for (;;) {
        auto m = co_await rx.recv();
        if (m.kind == Recv<std::uint64_t>::closed) co_return;
        d.fetch_add(1, std::memory_order_acq_rel);
      }
    }(std::move(r), done));
  rxs.clear();
  std::uint64_t i = 0;
  for (auto _ : state) {
    done.store(0);
    tx.send(++i);
    while (done.load(std::memory_order_acquire) < n) relax();
  }
  state.SetItemsProcessed(state.iterations() * n);
  rt.stop();
}
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// One send and every receiver's turn, all on the calling thread (a manual runtime): the CPU cost
// of the fan-out without threads meeting, so a single core measures it. Not inlined, so that
// `valgrind --tool=callgrind --toggle-collect='*fan_out_step*'` counts one step.
[[gnu::noinline]] void fan_out_step(Runtime& rt, Broadcast<std::uint64_t>::Sender& tx, std::uint64_t i) {
  tx.send(i);
  rt.run_until_idle();
}

static void BM_BroadcastFanOutOneThread(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  VirtualTime vt;
  Runtime rt(Runtime::manual());
  auto tx = Broadcast<std::uint64_t>::channel(256);
  std::uint64_t done = 0;
  for (int k = 0; k < n; ++k)
    rt.spawn([](Broadcast<std::uint64_t>::Receiver rx, std::uint64_t& d) -> Task<void> {
      for (;;) {
        auto m = co_await rx.recv();
        if (m.kind == Recv<std::uint64_t>::closed) co_return;
        ++d;
      }
    }(tx.subscribe(), done));
  rt.run_until_idle();
  std::uint64_t i = 0;
  for (auto _ : state) fan_out_step(rt, tx, ++i);
  if (done != i * static_cast<std::uint64_t>(n)) state.SkipWithError("a receiver missed a message");
  state.SetItemsProcessed(state.iterations() * n);
  tx = {};
  rt.run_until_idle();
}
BENCHMARK(BM_BroadcastFanOutOneThread)->Arg(1)->Arg(10)->Arg(100);

BENCHMARK_MAIN();
