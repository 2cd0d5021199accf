// Cost of one heart-rate notification through the live pipeline: parse, vitals (60 s window of
// about 75 intervals), monitor publish and the JSON text of the monitor snapshot.
// The replaced operator new/delete below pair malloc with free; GCC cannot see that once it
// inlines them into library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "halvo/core/ble/measurement.hpp"
#include "halvo/core/monitor/monitor.hpp"
#include "halvo/core/timer/timer.hpp"
#include "halvo/core/vitals/processor.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/testing.hpp"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace halvo;
using namespace halvo::core;
using namespace std::chrono_literals;

// Notifications with contact, 16-bit rate and one RR interval jittering around 800 ms.
std::vector<std::vector<std::uint8_t>> notifications() {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < 16; ++i) {
    const int rr = 819 + (i * 37 % 41) - 20;  // 1/1024 s units, about 780..820 ms
    out.push_back({0x17, 75, 0, static_cast<std::uint8_t>(rr & 0xFF), static_cast<std::uint8_t>(rr >> 8)});
  }
  return out;
}

constexpr int WARMUP = 80;  // fills the 60 s window at one interval per 800 ms

// The whole loop as it runs: measurement broadcast -> vitals task -> vitals broadcast ->
// monitor task -> monitor channel, then the snapshot's JSON text as an overlay sends it.
void BM_PipelinePerNotification(benchmark::State& state) {
  rt::VirtualTime vt;
  rt::Runtime exec(rt::Runtime::manual());
  auto hr_tx = rt::Broadcast<HrMeasurement>::channel(256);
  auto vitals = std::make_shared<VitalsProcessor>(hr_tx.subscribe());
  auto timer = std::make_shared<Timer>();
  auto [ble_tx, ble_rx] = rt::Watch<BleState>::channel(BleState::connected("Strap", "0C:8C:DC:1A:2B:3C"));
  auto monitor = std::make_shared<Monitor>(ble_rx, *vitals, *timer);
  auto out = monitor->subscribe();
  exec.spawn(vitals_task(vitals));
  exec.spawn(monitor_task(monitor));
  exec.run_until_idle();

  const auto notes = notifications();
  std::size_t i = 0;
  std::size_t bytes = 0;
  // Allocations per stage: the parse, the two loops with their channels, the snapshot's copy
  // and text.
  std::uint64_t parse_allocs = 0, loop_allocs = 0, text_allocs = 0;
  // The reader's copy, assigned over its previous value: the texts and the interval list
  // keep their storage, and the text is made outside the channel's lock.
  MonitorSnapshot copy;
  auto step = [&] {
    rt::VirtualTime::advance_clock(800ms);
    const std::uint64_t s0 = g_allocs.load(std::memory_order_relaxed);
    auto m = parse_hr_measurement(notes[i++ % notes.size()]);
    const std::uint64_t s1 = g_allocs.load(std::memory_order_relaxed);
    hr_tx.send(std::move(*m));
    exec.run_until_idle();
    const std::uint64_t s2 = g_allocs.load(std::memory_order_relaxed);
    out.read_and_mark([&](const MonitorSnapshot& s, std::uint64_t) { copy = s; });
    const std::string text = to_json_text(copy);
    text_allocs += g_allocs.load(std::memory_order_relaxed) - s2;
    loop_allocs += s2 - s1;
    parse_allocs += s1 - s0;
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  };
  for (int k = 0; k < WARMUP; ++k) step();
  const std::size_t window = exec.block_on([](VitalsProcessor& p) -> rt::Task<std::size_t> {
    auto st = co_await p.state().lock();
    co_return st->rr_window.len();
  }(*vitals));

  parse_allocs = loop_allocs = text_allocs = 0;
  const std::uint64_t a0 = g_allocs.load();
  std::uint64_t n = 0;
  for (auto _ : state) {
    step();
    ++n;
  }
  const std::uint64_t allocs = g_allocs.load() - a0;
  const auto per = [n](std::uint64_t v) { return static_cast<double>(v) / static_cast<double>(n); };
  state.counters["allocs_per_notification"] = per(allocs);
  state.counters["allocs_parse"] = per(parse_allocs);
  state.counters["allocs_loops"] = per(loop_allocs);
  state.counters["allocs_copy_text"] = per(text_allocs);
  state.counters["window_intervals"] = static_cast<double>(window);
  state.counters["json_bytes"] = static_cast<double>(bytes) / static_cast<double>(n + WARMUP);

  // End both loops before the runtime goes.
  hr_tx = rt::Broadcast<HrMeasurement>::Sender();
  exec.run_until_idle();
}
BENCHMARK(BM_PipelinePerNotification);

// The same work without the runtime: parse, vitals step, the snapshot assigned in place as the
// monitor publishes it, JSON text.
void BM_PipelineSynchronous(benchmark::State& state) {
  rt::VirtualTime vt;
  VitalsState vs;
  const BleState link = BleState::connected("Strap", "0C:8C:DC:1A:2B:3C");
  MonitorSnapshot snap;
  const auto notes = notifications();
  std::size_t i = 0;
  auto step = [&] {
    rt::VirtualTime::advance_clock(800ms);
    auto m = parse_hr_measurement(notes[i++ % notes.size()]);
    snap.ble.assign(link);
    snap.vitals = process_measurement(vs, *m);
    snap.session = TimerState{true, 12.3};
    const std::string text = to_json_text(snap);
    benchmark::DoNotOptimize(text.data());
  };
  for (int k = 0; k < WARMUP; ++k) step();
  const std::uint64_t a0 = g_allocs.load();
  std::uint64_t n = 0;
  for (auto _ : state) {
    step();
    ++n;
  }
  state.counters["allocs_per_notification"] =
      static_cast<double>(g_allocs.load() - a0) / static_cast<double>(n);
  state.counters["window_intervals"] = static_cast<double>(vs.rr_window.len());
}
BENCHMARK(BM_PipelineSynchronous);

// The JSON text of one live snapshot alone.
void BM_SnapshotJson(benchmark::State& state) {
  VitalsSnapshot v{75, RrIntervals{800.78125}, true, std::nullopt, 61.5, StressBand::high_focus,
                   11.9, 12.4, 0.0, 1};
  const MonitorSnapshot snap{BleStatePayload::from_state(BleState::connected("Strap", "0C:8C:DC:1A:2B:3C")), v,
                             TimerState{true, 12.3}};
  const std::uint64_t a0 = g_allocs.load();
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string text = to_json_text(snap);
    benchmark::DoNotOptimize(text.data());
    ++n;
  }
  state.counters["allocs_per_snapshot"] = static_cast<double>(g_allocs.load() - a0) / static_cast<double>(n);
}
BENCHMARK(BM_SnapshotJson);

// The arithmetic alone over a 75-interval window.
void BM_HrvMetrics75(benchmark::State& state) {
  std::vector<double> rr;
  for (int i = 0; i < 75; ++i) rr.push_back(780.0 + (i * 37 % 41));
  for (auto _ : state) benchmark::DoNotOptimize(compute_hrv_metrics(rr));
}
BENCHMARK(BM_HrvMetrics75);

}  // namespace

BENCHMARK_MAIN();
