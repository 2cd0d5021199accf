#!/usr/bin/env bash
# Installs what is missing, builds and starts Halvo.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
install_packages
npm_install "$ROOT/ui"

echo "halvo: configuring and building (default preset)"
cmake --preset default >/dev/null || die "cmake configure failed"
cmake --build --preset default -j "$(jobs)" || die "build failed"

app="$ROOT/build/default/desktop/halvo"
[ -x "$app" ] || die "the application was not built ($app is missing)"

if [ -z "${DISPLAY:-}" ]; then
  echo "halvo: no display found; starting a virtual X display (Xvfb) for the application"
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$app" "$@"
fi
exec "$app" "$@"
