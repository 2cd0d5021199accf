#!/usr/bin/env bash
# Installs what is missing, builds the `bench` preset, runs every bench against its peer (Node
# `ws`, nginx with wrk, `unzip -q`) and prints the goal table: Halvo's figure, the peer's from the
# same run, the ratio, the goal and whether it is met. Everything a run printed is kept in
# build/bench/results/<time>/.
#   bash bench/run.sh                   the whole run (about 5 minutes of benches, 8 under load,
#                                       and the footprint bench: 7 more)
#   bash bench/run.sh --quick           shorter cases (about 3 minutes), for a look, not a record
#   HALVO_BENCH_JOBS=8 bash bench/run.sh    build with more jobs (default 2)
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
cd "$ROOT"

quick=0
case "${1:-}" in
  --quick) quick=1; shift ;;
  -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) die "unknown option $1 (try --help)" ;;
esac

use_node
install_packages run bench
npm_install "$ROOT/tools/testing"
for tool in node nginx wrk unzip zip taskset python3; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

echo "halvo: configuring and building the benchmarks (bench preset)"
cmake --preset bench -B build/bench -DHALVO_NODE="$HALVO_NODE" >/dev/null || die "cmake configure failed"
targets=$(for f in bench/*_bench.cpp; do basename "$f" .cpp; done)
# shellcheck disable=SC2086
cmake --build build/bench -j "${HALVO_BENCH_JOBS:-2}" --target $targets || die "build failed"

bin="$ROOT/build/bench/bench"
out="$ROOT/build/bench/results/$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$out"
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "halvo: results in ${out#$ROOT/}"
{ echo "start: $(date -u '+%F %T') UTC, load average $(load), $(nproc) cores"; } | tee "$out/load.txt"

if [ "$quick" = 1 ]; then
  gb_min=(--benchmark_min_time=0.2)
  fanout=(--seconds 2 --clients 1,100,500)
  static=(--seconds 3 --rounds 1)
else
  gb_min=()
  fanout=(--seconds 4 --clients 1,100,500)
  static=(--seconds 5 --rounds 3)
fi

# Google Benchmark programs: the console as usual, the figures as JSON for the table.
for b in runtime_bench pipeline_bench session_bench import_bench; do
  echo "halvo: $b"
  "$bin/$b" "${gb_min[@]}" --benchmark_out="$out/$b.json" --benchmark_out_format=json 2>&1 | tee "$out/$b.txt" \
    || die "$b failed"
done
echo "halvo: static_asset_bench (the overlay server against nginx, wrk -t2 -c50)"
"$bin/static_asset_bench" "${static[@]}" 2>&1 | tee "$out/static_asset_bench.txt" || die "static_asset_bench failed"
echo "halvo: overlay_fanout_bench (the overlay server against Node ws)"
"$bin/overlay_fanout_bench" "${fanout[@]}" 2>&1 | tee "$out/overlay_fanout_bench.txt" \
  || die "overlay_fanout_bench failed"
footprint=(); [ "$quick" = 1 ] && footprint=(--seconds 20 --settle 10)
echo "halvo: footprint (the whole app under Xvfb, bench/footprint.sh)"
bash "$ROOT/bench/footprint.sh" "${footprint[@]}" 2>&1 | tee "$out/footprint.txt" || die "the footprint bench failed"
echo "end: $(date -u '+%F %T') UTC, load average $(load)" | tee -a "$out/load.txt"

echo
python3 "$ROOT/bench/report.py" "$out" | tee "$out/table.txt"
