#!/usr/bin/env bash
# Installs what is missing, builds everything with sanitizers and runs every test.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
use_node
install_packages run display test
npm_install "$ROOT/tools/testing"
npm_install "$ROOT/ui"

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
cmake --preset sanitize -DHALVO_NODE="$HALVO_NODE" >/dev/null || die "cmake configure failed"
cmake --build --preset sanitize -j "$(jobs)" || die "build failed"
# The package check's release build belongs to the build phase: all cores, before any test.
echo "halvo: building the package's release binary (${build#$ROOT/}/package)"
"$ROOT/tools/packaging/check_package.sh" --build "$build/package" || die "the package's release build failed"

if [ -x "$ROOT/tools/testing/run_fuzz.sh" ]; then
  echo "halvo: fuzzing the zip reader briefly"
  "$ROOT/tools/testing/run_fuzz.sh" "$ROOT/build/fuzz" || die "fuzz run failed"
fi

# Each test has one try: a test that fails fails the run.
echo "halvo: running the tests"
failed_log="$build/Testing/Temporary/LastTestsFailed.log"
rm -f "$failed_log"
ctest --test-dir "$build" --output-on-failure -j "$(jobs)" --timeout 1200 && exit 0
[ -s "$failed_log" ] || die "ctest failed without naming a failed test"
die "failed: $(cut -d: -f2- "$failed_log" | paste -sd ' ')"
