#!/usr/bin/env bash
# Runs a command inside its own X server (Xvfb) and its own D-Bus session, with a temporary
# HOME and XDG_RUNTIME_DIR, and ends every process it left behind.
#   tools/testing/run-under-xvfb.sh <command> [args...]
# Environment: HALVO_XVFB_SCREEN (default 1280x800x24).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in Xvfb dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "run-under-xvfb: $tool is missing" >&2; exit 2; }
done
[ $# -gt 0 ] || { echo "usage: run-under-xvfb.sh <command> [args...]" >&2; exit 2; }

tmp="$(mktemp -d /tmp/halvo-xvfb.XXXXXX)"
# Every process started from here carries this marker, so leftovers are found by it alone.
marker="halvo-xvfb-$$-$(basename "$tmp")"

cleanup() {
  local pass pid environ
  for pass in TERM KILL; do
    for environ in /proc/[0-9]*/environ; do
      pid="${environ#/proc/}"; pid="${pid%/environ}"
      [ "$pid" = "$$" ] && continue
      if grep -qxz "HALVO_XVFB_RUN=$marker" "$environ" 2>/dev/null; then
        kill "-$pass" "$pid" 2>/dev/null || true
      fi
    done
    [ "$pass" = TERM ] && sleep 0.3
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$tmp/home" "$tmp/services" "$tmp/config" "$tmp/data" "$tmp/cache"
mkdir -m 700 "$tmp/run"
sed "s|@SERVICEDIR@|$tmp/services|" "$here/dbus-test.conf" > "$tmp/dbus.conf"

export HALVO_XVFB_RUN="$marker"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" \
       XDG_CACHE_HOME="$tmp/cache" NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XAUTHORITY

# The server picks a free display itself (-displayfd), so parallel runs never race for one;
# -noreset keeps it from resetting (and refusing connections) whenever its last client leaves.
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "${HALVO_XVFB_SCREEN:-1280x800x24}" 3>"$tmp/display" \
  >"$tmp/xvfb.log" 2>&1 &
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "run-under-xvfb: Xvfb did not start:" >&2; cat "$tmp/xvfb.log" >&2; exit 2; }
export DISPLAY=":$(tr -d '[:space:]' < "$tmp/display")"

dbus-run-session --config-file="$tmp/dbus.conf" -- "$@" < /dev/null
status=$?
exit "$status"
