#!/usr/bin/env bash
# Memory of the web engine alone: builds bench/engine_page_soak.c, shows bench/engine_page_soak.html
# in plain WebKitWebViews under Xvfb and samples every engine process's RSS and PSS every minute,
# with the growth per hour fitted from minute 10 on (as bench/footprint.sh fits the app's).
#   bash bench/engine_page_soak.sh [--minutes 30] [--interval 60] [--out <file>] [--drive] [--accelerated]
#        [--transparent] [--size WxH] [--pages 'kind=dash kind=overlay']
# One window per page; a page is the html's query, or a whole URL (http://...) shown as it is.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

minutes=30 interval=60 out="" pages="kind=dash kind=overlay" flags=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --interval) interval="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --pages) pages="$2"; shift 2 ;;
    --drive|--accelerated|--transparent) flags+=("$1"); shift ;;
    --size) flags+=("$1" "$2"); shift 2 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "engine_page_soak: unknown option $1" >&2; exit 2 ;;
  esac
done

bin="$root/build/bench/engine_page_soak"
mkdir -p "$(dirname "$bin")"
if [ ! -x "$bin" ] || [ "$here/engine_page_soak.c" -nt "$bin" ]; then
  # shellcheck disable=SC2046
  cc -O2 -Wall -o "$bin" "$here/engine_page_soak.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
fi
drive=0
for f in "${flags[@]}"; do [ "$f" = --drive ] && drive=1; done
urls=()
for p in $pages; do
  case "$p" in *://*) urls+=("$p") ;; *) urls+=("$here/engine_page_soak.html?$p&drive=$drive") ;; esac
done
out="${out:-$root/build/bench/results/engine-page-soak-$(date -u +%Y%m%dT%H%M%SZ).txt}"
mkdir -p "$(dirname "$out")"
{ echo "start: $(date -u '+%F %T') UTC; $(uptime)"; echo "pages: $pages; flags: ${flags[*]:-none}"; } | tee "$out"

# The sampler runs in the X server's session, whose stdin is /dev/null: it goes as -c.
sampler=$(cat <<'EOF'
import os, subprocess, sys, time
binary, minutes, interval, out = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
app = subprocess.Popen([binary] + sys.argv[5:])

# Every process below the tool (the engine may start its processes through a sandbox helper).
def children(pid):
    parent = {}
    for d in os.listdir('/proc'):
        try:
            if d.isdigit():
                parent[int(d)] = int(open(f'/proc/{d}/stat').read().rsplit(')', 1)[1].split()[1])
        except (OSError, IndexError):
            pass
    below, todo = [], [pid]
    while todo:
        top = todo.pop()
        kids = [p for p, pp in parent.items() if pp == top]
        below += kids
        todo += kids
    return below

def memory(pid):
    try:
        kb = {l.split(':')[0]: int(l.split()[1]) for l in open(f'/proc/{pid}/smaps_rollup') if l.endswith('kB\n')}
        name = open(f'/proc/{pid}/comm').read().strip()
        return name, kb['Rss'] / 1024, kb['Pss'] / 1024
    except (OSError, KeyError):
        return None

def slope(xs, ys):
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0

rows = []
with open(out, 'a') as f:
    def say(text):
        print(text, flush=True)
        f.write(text + '\n'); f.flush()
    t0 = time.time() + 10  # the first sample once the pages have loaded
    for sample in range(int(minutes * 60 / interval) + 1):
        time.sleep(max(0.0, t0 + sample * interval - time.time()))
        if app.poll() is not None:
            say(f'engine_page_soak: the tool ended (status {app.returncode})')
            sys.exit(1)
        procs = [m for m in (memory(p) for p in [app.pid] + children(app.pid)) if m]
        web = [m for m in procs[1:] if m[0].startswith('WebKitWebProces')]
        net = [m for m in procs[1:] if m[0].startswith('WebKitNetwork')]
        minute = sample * interval / 60
        row = (minute, procs[0][1], sum(m[1] for m in web), sum(m[2] for m in web), sum(m[1] for m in net))
        rows.append(row)
        say(f'minute {minute:5.1f}  tool {row[1]:7.1f} MB  web RSS {row[2]:7.1f} MB (' +
            ' + '.join(f'{m[1]:.1f}' for m in web) + f')  web PSS {row[3]:7.1f} MB  network {row[4]:6.1f} MB')
    fit = [r for r in rows if r[0] >= 10] if minutes > 10 else rows
    xs = [r[0] for r in fit]
    say(f'growth from minute {xs[0]:.0f} on (linear fit): tool {slope(xs, [r[1] for r in fit]) * 60:+.1f} MB/h, '
        f'web {slope(xs, [r[2] for r in fit]) * 60:+.1f} MB/h RSS, {slope(xs, [r[3] for r in fit]) * 60:+.1f} MB/h PSS, '
        f'network {slope(xs, [r[4] for r in fit]) * 60:+.1f} MB/h')
app.terminate()
app.wait()
EOF
)
"$root/tools/testing/run-under-xvfb.sh" python3 -c "$sampler" "$bin" "$minutes" "$interval" "$out" "${flags[@]}" "${urls[@]}"
echo "end: $(date -u '+%F %T') UTC; $(uptime)" | tee -a "$out"
