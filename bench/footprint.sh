#!/usr/bin/env bash
# The footprint bench in one command: builds `halvo` with the bench preset (a release build),
# then runs bench/footprint_bench.mjs under its own Xvfb and D-Bus session, in a network
# namespace of its own where it can (so the app's 127.0.0.1:9876 meets no other run's).
#   bash bench/footprint.sh                          the four scenarios, 60 s each (about 7 minutes)
#   bash bench/footprint.sh --soak-minutes 60        the same, then the 60-minute run of (b)
#   bash bench/footprint.sh --scenarios b --soak-minutes 60   only the soak and (b)
# Other options go to the bench: --seconds N, --settle N, --clients N, --fit-from M (minute),
# --soak-scenario a|b|c|d, --page-script <file.js> (run in the main page before the soak),
# --js-heap on (the page heaps' collections in every soak sample).
# Environment: HALVO_BENCH_JOBS (build jobs, default 2), HALVO_GPU (on|off, passed to the app).
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
cd "$ROOT"

case "${1:-}" in -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac

use_node
install_packages run display test
npm_install "$ROOT/tools/testing"
for tool in node Xvfb WebKitWebDriver dbus-run-session ss; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

echo "halvo: building the app (bench preset)"
cmake --preset bench -B build/bench -DHALVO_NODE="$HALVO_NODE" >/dev/null || die "cmake configure failed"
cmake --build build/bench -j "${HALVO_BENCH_JOBS:-2}" --target halvo || die "build failed"

out="$ROOT/build/bench/results/footprint-$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$out"
{ echo "start: $(date -u '+%F %T') UTC"; uptime; echo "$(nproc) cores"; } | tee "$out/load.txt"

run=(tools/testing/run-under-xvfb.sh node bench/footprint_bench.mjs --app "$ROOT/build/bench/desktop/halvo" --out "$out" "$@")
status=0
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  unshare -n bash -c 'ip link set lo up && exec "$@"' footprint "${run[@]}" || status=$?
else
  echo "halvo: no network namespace here; the app needs 127.0.0.1:9876 free"
  "${run[@]}" || status=$?
fi
{ echo "end: $(date -u '+%F %T') UTC"; uptime; } | tee -a "$out/load.txt"
exit "$status"
