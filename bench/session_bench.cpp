// Session files at their realistic upper end: a 4-hour session (one record a second, 14,400
// records) saved as CSV and as JSON, the recovery-file flush of the same recording (and the two
// JSON texts without the disk), and the listing of a sessions folder holding 10,000 files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "halvo/core/session/files.hpp"
#include "halvo/core/session/recorder.hpp"
#include "halvo/rt/files.hpp"

namespace fs = std::filesystem;
using namespace halvo;
using namespace halvo::core;

namespace {

// Each benchmark builds the same recording of this many records, and save_as reports this count as
// its records counter.
constexpr int FOUR_HOURS = 4 * 60 * 60;

// The generator's fixed seed of 7 makes the RR values, and so the encoded texts and file sizes,
// the same in every call and run. The recording is built before each timing loop, so building it
// is never timed.
SessionRecorder four_hour_session() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> rr(700.0, 900.0);
  const auto start = rt::SystemTime(std::chrono::seconds(1'772'360'130));
  std::vector<SessionRecord> records;
  records.reserve(FOUR_HOURS);
  for (int i = 0; i < FOUR_HOURS; ++i) {
    SessionRecord r;
    // The fixed nanosecond offset gives every timestamp a fraction of a second to encode, on top
    // of the whole-second step.
    r.timestamp = start + std::chrono::seconds(i) + std::chrono::nanoseconds(123'456'700);
    r.elapsed_secs = i + 0.1234567;
    // The heart rate cycles through 60 to 119: for i = 61, 60 + 61 % 60 gives 61.
    r.bpm = static_cast<std::uint16_t>(60 + i % 60);
    r.sensor_contact = true;
    r.raw_rr = std::vector<double>{rr(rng), rr(rng)};
    // Six raw bytes per record, the second of which repeats that record's bpm.
    r.raw_bytes = {0x16, static_cast<std::uint8_t>(r.bpm), 0x20, 0x03, 0x10, 0x03};
    // Stress climbs from 35.0 in steps of 0.1 and starts over every 400 records: i = 399 gives 35
    // + 39.9 = 74.9.
    r.stress = 35.0 + (i % 400) / 10.0;
    r.rmssd = 42.123;
    r.sdnn = 55.456;
    r.pnn50 = 12.5;
    records.push_back(std::move(r));
  }
  return SessionRecorder("session_20260301_101530", start, std::move(records), false);
}

// A temporary folder for one benchmark. It is created on construction and removed with all its
// contents on destruction. The error_code overload keeps the destructor from throwing if the
// removal fails.
struct Folder {
  // The random suffix gives each Folder its own path, so runs that overlap do not share files.
  Folder() : path(fs::temp_directory_path() / ("halvo_session_bench_" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Each iteration saves the whole recording once. file_bytes reports the size of the file the last
// iteration wrote.
void save_as(benchmark::State& state, ExportFormat format) {
  Folder dir;
  auto rec = four_hour_session();
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    auto path = save_session(dir.path, rec, format);  // replaces its own file each time
    if (!path) state.SkipWithError("save failed");
    bytes = fs::file_size(*path);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.counters["records"] = FOUR_HOURS;
}

void BM_SaveFourHourSessionCsv(benchmark::State& state) { save_as(state, ExportFormat::csv); }
void BM_SaveFourHourSessionJson(benchmark::State& state) { save_as(state, ExportFormat::json); }

void BM_FlushFourHourRecoveryFile(benchmark::State& state) {
  Folder dir;
  auto rec = four_hour_session();
  for (auto _ : state)
    if (!rec.write_active_file(dir.path / ACTIVE_SESSION_FILE)) state.SkipWithError("flush failed");
  // The recovery file is rewritten at the same path on every iteration, so its size after the loop
  // is the size of one flush.
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir.path / ACTIVE_SESSION_FILE));
}

// The texts alone, without the disk: what the flush does while it holds the session lock.
void BM_EncodeFourHourRecoveryText(benchmark::State& state) {
  auto rec = four_hour_session();
  // DoNotOptimize keeps the encoded text in use, so the encoding cannot be dropped as dead code.
  for (auto _ : state) benchmark::DoNotOptimize(rec.encode_active());
}
void BM_EncodeFourHourSessionJson(benchmark::State& state) {
  auto rec = four_hour_session();
  // The summary is computed once, outside the loop, so only the building of the JSON text is
  // timed.
  const auto summary = rec.summary();
  for (auto _ : state) benchmark::DoNotOptimize(session_json(rec.records, summary));
}

void BM_ListTenThousandSessionFiles(benchmark::State& state) {
  Folder dir;
  for (int i = 0; i < 10'000; ++i) {
    // Odd i gives .csv and even i gives .json, so the files are split half and half. 100000 + i
    // keeps the number six digits long for every i below 10,000.
    auto name = "session_2026" + std::to_string(100000 + i) + (i % 2 ? ".csv" : ".json");
    if (rt::write_file_atomic(dir.path / name, "timestamp\n")) {
      state.SkipWithError("could not create the folder");
      return;
    }
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    auto list = list_sessions(dir.path);
    listed = list.size();
    benchmark::DoNotOptimize(list);
  }
  // Reports what list_sessions returned, not the 10,000 files created.
  state.counters["files"] = static_cast<double>(listed);
}

}  // namespace

// The benchmarks that touch the disk use real time, because time spent waiting on I/O is not the
// thread's CPU time. The two encode benchmarks stay on the default CPU timing.
BENCHMARK(BM_SaveFourHourSessionCsv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveFourHourSessionJson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlushFourHourRecoveryFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeFourHourRecoveryText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFourHourSessionJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTenThousandSessionFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
