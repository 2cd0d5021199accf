#!/usr/bin/env bash
# Installs what is missing, builds the application (no tests) and starts Halvo.
#   bash scripts/run.sh                 the real Bluetooth stack (BlueZ on the system bus)
#   bash scripts/run.sh --fake-sensor   a stand-in BlueZ with one heart-rate sensor on a private bus
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

fake=0
case "${1:-}" in
  --fake-sensor) fake=1; shift ;;
  -h|--help) sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) die "unknown option $1 (try --help)" ;;
esac

use_node
# A virtual display's packages only where one will be started.
if [ -z "${DISPLAY:-}" ]; then install_packages run display; else install_packages run; fi
npm_install "$ROOT/ui"

echo "halvo: configuring and building the application (app preset)"
cmake --preset app -DHALVO_NODE="$HALVO_NODE" >/dev/null || die "cmake configure failed"
cmake --build --preset app -j "$(jobs)" --target halvo || die "build failed"

app="$ROOT/build/app/desktop/halvo"
[ -x "$app" ] || die "the application was not built ($app is missing)"

if [ "$fake" = 1 ]; then
  out=$(mktemp)
  /usr/bin/python3 "$ROOT/tools/testing/fake_bluez.py" --spawn-bus >"$out" &
  fake_pid=$!
  trap 'kill "$fake_pid" 2>/dev/null; rm -f "$out"' EXIT
  for _ in $(seq 100); do grep -q '^READY' "$out" && break; sleep 0.1; done
  address=$(sed -n 's/^DBUS_SYSTEM_BUS_ADDRESS=//p' "$out")
  [ -n "$address" ] || die "the fake sensor did not start"
  export DBUS_SYSTEM_BUS_ADDRESS="$address"
  echo "halvo: fake sensor \"Halvo Fake HR\" on a private bus ($address): scan and connect to it"
elif ! dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
       string:org.bluez 2>/dev/null | grep -q 'boolean true'; then
  echo "halvo: BlueZ is not running on the system bus: no sensor can be found (try --fake-sensor)"
fi

if [ -z "${DISPLAY:-}" ]; then
  echo "halvo: no display found; starting a virtual X display (Xvfb) for the application"
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$app"
else
  "$app"
fi
