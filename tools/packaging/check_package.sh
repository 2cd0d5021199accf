#!/usr/bin/env bash
# Builds the Debian package from a release build of the application and checks it: its files
# unpack into a scratch root, the desktop entry and the AppStream metadata validate, and lintian
# reports no error.
#   tools/packaging/check_package.sh <build folder>      (the .deb is left in that folder)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:?usage: check_package.sh <build folder>}"
jobs="${HALVO_PACKAGE_JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_BUILD_TESTS=OFF \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j "$jobs" --target halvo halvo_icons halvo_changelog
rm -f "$build"/halvo_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/halvo_*.deb)
echo "package: $deb"

scratch=$(mktemp -d); trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | sort > "$scratch.list"
missing=0
for f in /usr/bin/halvo /usr/share/applications/com.halvolab.desktop /usr/share/metainfo/com.halvolab.Halvo.metainfo.xml \
         /usr/share/doc/halvo/copyright /usr/share/doc/halvo/changelog.gz \
         /usr/share/icons/hicolor/16x16/apps/com.halvolab.png /usr/share/icons/hicolor/512x512/apps/com.halvolab.png; do
  if [ ! -e "$scratch$f" ]; then echo "missing from the package: $f"; missing=1; fi
done
grep -q '^/usr/local' "$scratch.list" && { echo "files under /usr/local in the package"; missing=1; }
rm -f "$scratch.list"
[ "$missing" = 0 ] || exit 1
[ -x "$scratch/usr/bin/halvo" ] || { echo "halvo is not executable"; exit 1; }

dpkg-deb -f "$deb" Depends | grep -q gstreamer1.0-libav || { echo "Depends lacks the GStreamer plugins"; exit 1; }
desktop-file-validate "$scratch/usr/share/applications/com.halvolab.desktop"
appstreamcli validate --no-net "$scratch/usr/share/metainfo/com.halvolab.Halvo.metainfo.xml"
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb"
echo "package checked: $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
