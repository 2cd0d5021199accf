#!/usr/bin/env bash
# Draws the streaming set-up demo shown by the onboarding: 33 s, 1280x720, H.264, silent.
# Everything is drawn here from text and shapes, so the video is ours and reproducible:
#   bash tools/video/make_demo_video.sh [output.mp4]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:-$root/ui/src/assets/obs-tutorial.mp4}"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
bold=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
mono=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
for f in "$font" "$bold" "$mono"; do [ -f "$f" ] || { echo "missing font $f (fonts-dejavu-core)" >&2; exit 1; }; done
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 1; }

# A slowly moving dark gradient behind six scenes of 5.5 s; `between(t,a,b)` shows a layer during its scene.
scene() { echo "between(t,$(( $1 * 11 / 2 )).0,$(( ($1 + 1) * 11 / 2 )).0)"; }
q() { printf '%s' "$1" | sed -e "s/\\\\/\\\\\\\\/g" -e "s/:/\\\\:/g" -e "s/'/\\\\'/g"; }
text() {  # scene x y size font colour text
  printf "drawtext=fontfile=%s:text='%s':x=%s:y=%s:fontsize=%s:fontcolor=%s:enable='%s'," \
    "$5" "$(q "$7")" "$2" "$3" "$4" "$6" "$(scene "$1")"
}

f="drawbox=x=0:y=0:w=1280:h=64:color=0x15181f:t=fill,"
f+="drawtext=fontfile=$bold:text='HALVO':x=40:y=20:fontsize=26:fontcolor=0xff4d6d,"
f+="drawtext=fontfile=$font:text='Stream set-up':x=160:y=24:fontsize=20:fontcolor=0x9aa3b2,"
# A mock streaming-software window on the right of scenes 1 to 4.
f+="drawbox=x=700:y=130:w=520:h=420:color=0x1d2230:t=fill:enable='between(t,5.5,27.5)',"
f+="drawbox=x=700:y=130:w=520:h=36:color=0x2a3042:t=fill:enable='between(t,5.5,27.5)',"
f+="drawtext=fontfile=$font:text='Sources':x=716:y=138:fontsize=18:fontcolor=0xc8cfdb:enable='between(t,5.5,27.5)',"

f+=$(text 0 'w/2-tw/2' 250 64 "$bold" white "Your heart rate on stream")
f+=$(text 0 'w/2-tw/2' 340 28 "$font" 0x9aa3b2 "Add the Halvo overlay to your streaming software in four steps")

f+=$(text 1 80 180 34 "$bold" white "1. Add a Browser source")
f+=$(text 1 80 250 24 "$font" 0x9aa3b2 "Sources, then +, then Browser")
f+="drawbox=x=720:y=190:w=480:h=44:color=0xff4d6d@0.85:t=fill:enable='$(scene 1)',"
f+=$(text 1 740 201 22 "$font" white "+  Browser")

f+=$(text 2 80 180 34 "$bold" white "2. Paste the overlay address")
f+=$(text 2 80 250 24 "$font" 0x9aa3b2 "The same address for every skin")
f+="drawbox=x=720:y=190:w=480:h=44:color=0x0f1117:t=fill:enable='$(scene 2)',"
f+=$(text 2 734 201 22 "$mono" 0x7ee787 "http://127.0.0.1:9876/")

f+=$(text 3 80 180 34 "$bold" white "3. Set the size")
f+=$(text 3 80 250 24 "$font" 0x9aa3b2 "Width 400, height 200: any size works")
f+=$(text 3 740 201 22 "$mono" 0xc8cfdb "Width   400")
f+=$(text 3 740 241 22 "$mono" 0xc8cfdb "Height  200")

f+=$(text 4 80 180 34 "$bold" white "4. Pick a skin on the Style page")
f+=$(text 4 80 250 24 "$font" 0x9aa3b2 "The stream follows your choice at once")
f+="drawbox=x=730:y=200:w=210:h=130:color=0xff4d6d@0.9:t=fill:enable='$(scene 4)',"
f+="drawbox=x=960:y=200:w=210:h=130:color=0x3a7bd5@0.9:t=fill:enable='$(scene 4)',"

f+=$(text 5 'w/2-tw/2' 170 44 "$bold" white "Done: you are live")
# The live overlay of the last scenes: a beating number and a moving trace dot.
f+="drawbox=x=440:y=300:w=400:h=200:color=0x15181f@0.95:t=fill:enable='gte(t,27.5)',"
f+="drawtext=fontfile=$bold:text='%{eif\\:72+6*sin(t*1.3)\\:d}':x=480:y=350:fontsize=96:fontcolor=0xff4d6d:enable='gte(t,27.5)',"
f+="drawtext=fontfile=$font:text='BPM':x=660:y=410:fontsize=28:fontcolor=0x9aa3b2:enable='gte(t,27.5)',"
f+="drawbox=x='460+mod(t*90\\,360)':y='470-12*sin(t*6)':w=8:h=8:color=0xff4d6d:t=fill:enable='gte(t,27.5)',"
# Moving progress bar so every frame differs a little.
f+="drawbox=x=0:y=712:w='t*1280/33':h=8:color=0xff4d6d:t=fill"

tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
common=(-y -hide_banner -loglevel error -f lavfi -i "gradients=s=1280x720:r=30:d=33:c0=0x0f1117:c1=0x1b1230:x0=0:y0=0:x1=1280:y1=720:speed=0.02" -vf "$f"
        -an -c:v libx264 -preset slow -b:v 205k -pix_fmt yuv420p -profile:v main -movflags +faststart)
(cd "$tmp" && ffmpeg "${common[@]}" -pass 1 -f mp4 /dev/null && ffmpeg "${common[@]}" -pass 2 "$tmp/out.mp4")
mkdir -p "$(dirname "$out")"
mv "$tmp/out.mp4" "$out"
echo "wrote $out ($(stat -c %s "$out") bytes)"
