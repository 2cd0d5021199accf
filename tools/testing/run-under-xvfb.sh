#!/usr/bin/env bash
# Runs a command inside its own X server (Xvfb), its own D-Bus session and its own network
# namespace (loopback only), with a temporary HOME and XDG_RUNTIME_DIR, and ends every process it
# left behind. With a namespace of its own each run has its own 127.0.0.1:9876, so runs that
# serve or reach that port go side by side.
#   tools/testing/run-under-xvfb.sh <command> [args...]
# Environment: HALVO_XVFB_SCREEN (default 1280x800x24).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in Xvfb dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "run-under-xvfb: $tool is missing" >&2; exit 2; }
done
[ $# -gt 0 ] || { echo "usage: run-under-xvfb.sh <command> [args...]" >&2; exit 2; }

# The namespace holds the X server too: its abstract socket is then the namespace's own, so every
# run may be :0, and its clients (libxcb tries the abstract socket first) reach their own server,
# whatever holds the socket file in /tmp/.X11-unix. The namespace needs root (or CAP_SYS_ADMIN);
# without it the run shares the machine's loopback and says so, and the build then holds the
# tests that need 127.0.0.1:9876 to one at a time (desktop/CMakeLists.txt).
if [ "${HALVO_XVFB_NETNS:-}" = entered ]; then
  unset HALVO_XVFB_NETNS
  ip link set lo up || { echo "run-under-xvfb: could not bring up lo in the new network namespace" >&2; exit 2; }
elif unshare --net true 2>/dev/null; then
  HALVO_XVFB_NETNS=entered exec unshare --net -- "$0" "$@"
else
  echo "run-under-xvfb: no network namespace of its own (unshare --net is not allowed): sharing the machine's 127.0.0.1" >&2
fi

tmp="$(mktemp -d /tmp/halvo-xvfb.XXXXXX)"
# Every process started from here carries this marker, so leftovers are found by it alone.
marker="halvo-xvfb-$$-$(basename "$tmp")"

cleanup() {
  local pass pids
  for pass in TERM KILL; do
    # One grep over every process's environment: a grep per process takes minutes on a busy machine.
    pids=$(grep -lxzs "HALVO_XVFB_RUN=$marker" /proc/[0-9]*/environ | cut -d/ -f3 | grep -vx "$$")
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill "-$pass" $pids 2>/dev/null || true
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
xvfb=$!
# Until it names its display or ends; the bound is for a server that hangs, minutes on a loaded machine.
for _ in $(seq 1200); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "run-under-xvfb: Xvfb did not start:" >&2; cat "$tmp/xvfb.log" >&2; exit 2; }
export DISPLAY=":$(tr -d '[:space:]' < "$tmp/display")"

dbus-run-session --config-file="$tmp/dbus.conf" -- "$@" < /dev/null
status=$?
exit "$status"
