#!/usr/bin/env bash
# Builds the zip fuzz target with the fuzz preset in BUILD_DIR and runs it for a fixed number of
# inputs over a seed corpus made here from zip, 7z and zlib. Exit status 0 when nothing was found.
#   tools/testing/run_fuzz.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: run_fuzz.sh BUILD_DIR [RUNS]}
runs=${2:-20000}
src=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)

(cd "$src" && cmake --preset fuzz -B "$build" >"$build/fuzz-configure.log") || { cat "$build/fuzz-configure.log"; exit 1; }
cmake --build "$build" --target zip_fuzz -j3

seeds="$build/zip_fuzz_seeds"
corpus="$build/zip_fuzz_corpus"
rm -rf "$seeds" "$corpus"
mkdir -p "$seeds/skin/img" "$corpus"
for i in 1 2 3 4 5 6; do echo "pulse heart rate overlay $i <div class=bpm>72</div>" ; done >"$seeds/skin/overlay.html"
printf '{"name":"seed","author":"a","version":"1","description":"d"}' >"$seeds/skin/manifest.json"
head -c 3000 /dev/zero >"$seeds/skin/img/zeros.bin"
(
  cd "$seeds/skin"
  zip -q -X -r ../plain.zip .
  zip -q -X -r - . | cat >../piped.zip
  zip -q -X -r -fz ../zip64.zip .
  for m in Deflate64 BZip2 LZMA; do 7z a -tzip -mm=$m "../$m.zip" . >/dev/null; done
)
# Selector byte 0: archive; 1: Deflate against zlib; 2: Deflate64. Raw streams come out of the
# archives' entries.
python3 - "$seeds" "$corpus" <<'PY'
import os, struct, sys, zipfile, zlib
seeds, corpus = sys.argv[1], sys.argv[2]
n = 0
def put(sel, data):
    global n
    n += 1
    with open(os.path.join(corpus, "seed%02d" % n), "wb") as f:
        f.write(bytes([sel]) + data)
for name in sorted(os.listdir(seeds)):
    if not name.endswith(".zip"):
        continue
    raw = open(os.path.join(seeds, name), "rb").read()
    put(0, raw)
    for info in zipfile.ZipFile(os.path.join(seeds, name)).infolist():
        if info.compress_type in (8, 9) and info.compress_size:
            off = info.header_offset
            nlen, xlen = struct.unpack("<HH", raw[off + 26:off + 30])
            body = raw[off + 30 + nlen + xlen:off + 30 + nlen + xlen + info.compress_size]
            put(1 if info.compress_type == 8 else 2, body)
for level in (0, 1, 9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    put(1 + 4 * level, c.compress(b"abcabcabd" * 300 + bytes(range(256))) + c.flush())
PY

"$build/overlay/fuzz/zip_fuzz" -runs="$runs" -seed=1 -max_len=65536 -timeout=30 -rss_limit_mb=2048 \
  -artifact_prefix="$build/zip_fuzz-" "$corpus" 2>"$build/zip_fuzz.log" || { tail -50 "$build/zip_fuzz.log"; exit 1; }
tail -2 "$build/zip_fuzz.log"
