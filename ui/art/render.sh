#!/usr/bin/env bash
# Renders the logo sources in ui/art to the PNGs the front end bundles (committed, so a build
# does not need the renderer). Needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/../src/assets"
command -v rsvg-convert >/dev/null || { echo "render.sh: rsvg-convert is missing (apt-get install librsvg2-bin)" >&2; exit 2; }
rsvg-convert -w 532 -h 532 "$here/halvo-mark.svg" -o "$out/halvo-mark.png"
rsvg-convert -w 1547 -h 494 "$here/halvo-title-no-bg.svg" -o "$out/halvo-title-no-bg.png"
