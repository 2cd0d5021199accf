// Import of a 20 MiB Deflate skin (Info-ZIP zip, level 6) against `unzip -q` of the same
// archive, in one run, with the ratio. The import includes what unzip does not do: the check of
// every entry before writing, the staging folder, the flush to disk and the swap with the old
// skin folder.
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
fs::path g_archive;
std::map<std::string, double> g_ms;  // benchmark -> real time per iteration (ms)

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 8 MiB of page text in 40 files and 12 MiB of image-like noise in 12 files.
void make_skin(const fs::path& dir) {
  write_bytes(dir / "manifest.json", R"({"name":"bench","author":"b","version":"1","description":"20 MiB"})");
  std::uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  static const char* kWords[] = {"function ", "return ", "bpm ", "{ ", "} ", "color: #e33; ", "\n", "var(--pulse) ",
                                 "<div class=\"hr\">", "</div>", "0.75s ", "transform "};
  for (int f = 0; f < 40; ++f) {
    std::string text;
    while (text.size() < (200u << 10)) text += kWords[next() % std::size(kWords)];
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

void BM_Import(benchmark::State& state) {
  auto monitor = halvo::rt::Watch<halvo::core::MonitorSnapshot>::channel(halvo::core::MonitorSnapshot{});
  halvo::overlay::OverlayManager mgr(monitor.second);
  for (auto _ : state) {
    const auto r = mgr.import(g_archive.string());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (20 << 20));
}

void BM_Unzip(benchmark::State& state) {
  const fs::path out = g_root / "unzipped";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    if (run({"unzip", "-q", "-o", g_archive.string(), "-d", out.string()}) != 0) state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (20 << 20));
}

BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) g_ms[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "halvo-import-bench-XXXXXX").string();
  g_root = mkdtemp(tmpl.data());
  setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
  make_skin(g_root / "skin");
  g_archive = g_root / "skin.halvo-overlay";
  if (run({"sh", "-c", "cd '" + (g_root / "skin").string() + "' && zip -q -r '" + g_archive.string() + "' ."}) != 0) {
    std::fprintf(stderr, "zip failed\n");
    return 1;
  }
  std::printf("archive: %ju bytes (20 MiB unpacked, Deflate)\n", static_cast<std::uintmax_t>(fs::file_size(g_archive)));

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto imp = g_ms.find("BM_Import");
  const auto unz = g_ms.find("BM_Unzip");
  if (imp != g_ms.end() && unz != g_ms.end())
    std::printf("import / unzip -q: %.3f ms / %.3f ms = %.2f\n", imp->second, unz->second, imp->second / unz->second);
  fs::remove_all(g_root);
  return 0;
}
