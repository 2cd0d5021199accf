#!/usr/bin/env bash
# Installs what is missing, builds everything with sanitizers and runs every test.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
check_node
install_packages run display test
npm_install "$ROOT/tools/testing"
npm_install "$ROOT/ui"

# The one switch of a retry: a failed test with this ctest label would run once more (e.g.
# web_engine, the tests that start the web engine). Empty: each test has one try.
retry_label=

# Tests never touch the user's own files or desktop session (the compiler cache stays shared).
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
if [ -n "${HALVO_TEST_HOME:-}" ]; then
  export HOME="$HALVO_TEST_HOME"
else
  export HOME="$(mktemp -d /tmp/halvo-test-home.XXXXXX)"
  trap 'rm -rf "$HOME"' EXIT
fi
unset XDG_DATA_HOME XDG_CONFIG_HOME
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

build="$ROOT/build/sanitize"
echo "halvo: configuring and building (sanitize preset)"
cmake --preset sanitize >/dev/null || die "cmake configure failed"
cmake --build --preset sanitize -j "$(jobs)" || die "build failed"
# The package check's release build belongs to the build phase: all cores, before any test.
echo "halvo: building the package's release binary (${build#$ROOT/}/package)"
"$ROOT/tools/packaging/check_package.sh" --build "$build/package" || die "the package's release build failed"

if [ -x "$ROOT/tools/testing/run_fuzz.sh" ]; then
  echo "halvo: fuzzing the zip reader briefly"
  "$ROOT/tools/testing/run_fuzz.sh" "$ROOT/build/fuzz" || die "fuzz run failed"
fi

failed_tests() { [ -f "$build/Testing/Temporary/LastTestsFailed.log" ] && cut -d: -f2- "$build/Testing/Temporary/LastTestsFailed.log"; true; }
run_ctest() { ctest --test-dir "$build" --output-on-failure -j "$(jobs)" --timeout 1200 "$@"; }

echo "halvo: running the tests"
if run_ctest; then exit 0; fi
failed=$(failed_tests)
[ -n "$failed" ] || die "ctest failed without naming a failed test"
retryable=""
[ -n "$retry_label" ] && retryable=$(ctest --test-dir "$build" -N -L "^${retry_label}\$" | sed -n 's/^ *Test *#[0-9]*: //p')
again=() final=()
for t in $failed; do
  if grep -qxF "$t" <<<"$retryable"; then again+=("$t"); else final+=("$t"); fi
done
second=()
if [ ${#again[@]} -gt 0 ]; then
  echo "halvo: once more, the failed tests labelled $retry_label: ${again[*]}"
  rm -f "$build/Testing/Temporary/LastTestsFailed.log"
  run_ctest -R "^($(IFS='|'; echo "${again[*]}"))\$" || true
  for t in "${again[@]}"; do
    if failed_tests | grep -qxF "$t"; then final+=("$t"); else second+=("$t"); fi
  done
fi
[ ${#second[@]} -eq 0 ] || echo "halvo: passed only on the second try: ${second[*]}"
[ ${#final[@]} -eq 0 ] || die "failed: ${final[*]}"
