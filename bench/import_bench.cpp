// Skin import against `unzip -q` of the same archive (Info-ZIP zip, Deflate level 6), in one
// run, with the ratios: a 20 MiB skin of 52 files, and a skin of 10,000 small entries (the
// most an archive may hold) in 100 folders. The import includes what unzip does not do: the
// check of every entry before writing, the staging folder, the flush of everything to disk and
// the swap. Both start from an empty place: the installed skin and unzip's output are removed
// between iterations, outside the timing.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "halvo/core/monitor/monitor.hpp"
#include "halvo/overlay/manager.hpp"
#include "halvo/rt/watch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path g_root;
fs::path g_big;    // 20 MiB skin
fs::path g_many;   // 10,000 entries
std::map<std::string, double> g_ms;  // benchmark -> real time per iteration (ms)

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 8 MiB of page text in 40 files and 12 MiB of image-like noise in 12 files.
void make_big_skin(const fs::path& dir) {
  write_bytes(dir / "manifest.json", R"({"name":"bench","author":"b","version":"1","description":"20 MiB"})");
  std::uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  static const char* WORDS[] = {"function ", "return ", "bpm ", "{ ", "} ", "color: #e33; ", "\n", "var(--pulse) ",
                                 "<div class=\"hr\">", "</div>", "0.75s ", "transform "};
  for (int f = 0; f < 40; ++f) {
    std::string text;
    while (text.size() < (200u << 10)) text += WORDS[next() % std::size(WORDS)];
    write_bytes(dir / (f == 0 ? std::string("overlay.html") : "js/part" + std::to_string(f) + ".js"), text);
  }
  for (int f = 0; f < 12; ++f) {
    std::string noise(1u << 20, '\0');
    for (std::size_t i = 0; i < noise.size(); i += 8) {
      const std::uint64_t v = next();
      for (int k = 0; k < 8; ++k) noise[i + k] = static_cast<char>(v >> (8 * k));
    }
    write_bytes(dir / "img" / ("frame" + std::to_string(f) + ".png"), noise);
  }
}

// manifest.json, overlay.html and 9,998 files of 200 to 2,000 bytes in 100 folders.
void make_many_skin(const fs::path& dir) {
  write_bytes(dir / "manifest.json", R"({"name":"bench","author":"b","version":"1","description":"10k"})");
  write_bytes(dir / "overlay.html", "<!doctype html><html><head></head><body>{{HEART}}</body></html>\n");
  for (int i = 0; i < 9998; ++i) {
    std::string text = "/* frame " + std::to_string(i) + " */\n";
    while (text.size() < 200u + static_cast<unsigned>(i * 7919 % 1800)) text += ".f" + std::to_string(i) + " { opacity: 0.5; }\n";
    write_bytes(dir / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".css"), text);
  }
}

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path installed() { return g_root / "data" / "halvo" / "overlays" / "bench"; }

void import_bench(benchmark::State& state, const fs::path& archive, std::int64_t bytes) {
  auto monitor = halvo::rt::Watch<halvo::core::MonitorSnapshot>::channel(halvo::core::MonitorSnapshot{});
  halvo::overlay::OverlayManager mgr(monitor.second);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(installed());
    state.ResumeTiming();
    const auto r = mgr.import(archive.string());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void unzip_bench(benchmark::State& state, const fs::path& archive, std::int64_t bytes) {
  const fs::path out = g_root / "unzipped";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    if (run({"unzip", "-q", "-o", archive.string(), "-d", out.string()}) != 0) state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void BM_ImportTwentyMiB(benchmark::State& state) { import_bench(state, g_big, 20 << 20); }
void BM_UnzipTwentyMiB(benchmark::State& state) { unzip_bench(state, g_big, 20 << 20); }
void BM_ImportTenThousandEntries(benchmark::State& state) { import_bench(state, g_many, 0); }
void BM_UnzipTenThousandEntries(benchmark::State& state) { unzip_bench(state, g_many, 0); }

BENCHMARK(BM_ImportTwentyMiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_UnzipTwentyMiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ImportTenThousandEntries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_UnzipTenThousandEntries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own reporter does.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) g_ms[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

bool make_archive(const fs::path& skin, const fs::path& archive) {
  // -D: no entries for folders, so the 10,000 entries are all files
  return run({"sh", "-c", "cd '" + skin.string() + "' && zip -q -r -D '" + archive.string() + "' ."}) == 0;
}

void print_ratio(const char* what, const char* import, const char* unzip) {
  const auto imp = g_ms.find(import);
  const auto unz = g_ms.find(unzip);
  if (imp != g_ms.end() && unz != g_ms.end())
    std::printf("%s import / unzip -q: %.3f ms / %.3f ms = %.2f\n", what, imp->second, unz->second,
                imp->second / unz->second);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "halvo-import-bench-XXXXXX").string();
  g_root = mkdtemp(tmpl.data());
  setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
  make_big_skin(g_root / "big");
  make_many_skin(g_root / "many");
  g_big = g_root / "big.halvo-overlay";
  g_many = g_root / "many.halvo-overlay";
  if (!make_archive(g_root / "big", g_big) || !make_archive(g_root / "many", g_many)) {
    std::fprintf(stderr, "zip failed\n");
    return 1;
  }
  std::fprintf(stderr, "archives: %ju bytes (20 MiB unpacked), %ju bytes (10,000 entries)\n",
               static_cast<std::uintmax_t>(fs::file_size(g_big)), static_cast<std::uintmax_t>(fs::file_size(g_many)));

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratio("20 MiB skin:", "BM_ImportTwentyMiB", "BM_UnzipTwentyMiB");
  print_ratio("10,000 entries:", "BM_ImportTenThousandEntries", "BM_UnzipTenThousandEntries");
  fs::remove_all(g_root);
  return 0;
}
