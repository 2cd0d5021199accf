#!/usr/bin/env bash
# The Debian package from a release build of the application, and its checks: its files unpack
# into a scratch root, the desktop entry and the AppStream metadata validate, and lintian reports
# no error and no warning (its manual-page checks included).
#   tools/packaging/check_package.sh <build folder>           build, make the package, check it
#   tools/packaging/check_package.sh --build <build folder>   only the release build (all cores)
#   tools/packaging/check_package.sh --check <build folder>   only the package and its checks, from
#                                                             the release build made by --build
# The test command builds first and lets the test only check, so the release build never runs
# beside the tests. The .deb is left in the build folder. HALVO_NODE, where set (the set-up
# scripts set it), is the Node.js that builds the front end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build=1 check=1
case "${1:-}" in
  --build) check=0; shift ;;
  --check) build=0; shift ;;
esac
dir="${1:?usage: check_package.sh [--build|--check] <build folder>}"
jobs="${HALVO_PACKAGE_JOBS:-$(nproc)}"

if [ "$build" = 1 ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_BUILD_TESTS=OFF \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache ${HALVO_NODE:+"-DHALVO_NODE=$HALVO_NODE"} >/dev/null
  cmake --build "$dir" -j "$jobs"
fi
[ "$check" = 1 ] || exit 0

if [ "$build" = 0 ]; then
  # A missing release build is named, not made here. A stale one (sources changed since --build)
  # is brought up to date, and that is said: the package must hold the current program. (ninja -n
  # cannot tell: with globbed sources its dry run stops at the manifest check.)
  [ -f "$dir/build.ninja" ] || { echo "no release build in $dir: run tools/packaging/check_package.sh --build $dir first (scripts/test.sh does)"; exit 1; }
  out=$(cmake --build "$dir" -j "$jobs" 2>&1) || { echo "$out"; exit 1; }
  if grep -v -e 'Re-checking globbed directories' -e '^ninja: no work to do' <<<"$out" | grep -q .; then
    echo "check_package: the release build in $dir was not current and was brought up to date here (scripts/test.sh builds it before the tests)"
  fi
fi

rm -f "$dir"/halvo_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/halvo_*.deb)
echo "package: $deb"

scratch=$(mktemp -d); trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | sort > "$scratch.list"
missing=0
for f in /usr/bin/halvo /usr/share/applications/com.halvolab.desktop /usr/share/metainfo/com.halvolab.Halvo.metainfo.xml \
         /usr/share/doc/halvo/copyright /usr/share/doc/halvo/changelog.gz /usr/share/man/man1/halvo.1.gz \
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
# Its info tags are not failures: the hardening ones follow the build's flags, and the spelling
# ones in the executable are pieces of neighbouring strings that the compiler stores together.
lintian --fail-on error,warning --suppress-tags-from-file /dev/null "$deb"
echo "package checked: $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
