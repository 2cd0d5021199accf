#!/usr/bin/env python3
"""Prints the goal table from one bench run's folder (see bench/run.sh).

Reads the Google Benchmark JSON files and the tables of static_asset_bench and
overlay_fanout_bench; every row shows Halvo's figure, the peer's figure from the same run (or
the absolute goal), the ratio and whether the goal is met. Exits 0 either way: a goal not met is
a result, not a failure of the run; a figure that is missing is printed as such.
"""
import json
import pathlib
import re
import sys

UNIT_TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def google(folder, program):
    path = folder / f"{program}.json"
    if not path.exists():
        return {}
    runs = {}
    for b in json.loads(path.read_text()).get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        # "BM_X/10/min_time:3.000/real_time" -> "BM_X/10": the options are not part of the name
        parts = [p for p in b["name"].split("/") if p != "real_time" and not p.startswith("min_time:")]
        runs["/".join(parts)] = b
    return runs


def time_us(run, which):
    return run[which] * UNIT_TO_US[run.get("time_unit", "ns")]


def table_rows(folder, program, columns, first):
    """The split lines of `program`'s printed table with `columns` fields whose first field is one
    of `first`."""
    path = folder / f"{program}.txt"
    if not path.exists():
        return []
    return [f for f in (line.split() for line in path.read_text().splitlines()) if len(f) == columns and f[0] in first]


def fanout(folder):
    """(server, rate, N) -> {msgs, p99, cpu, rss, sys}"""
    return {(f[0], f[1], int(f[2])): {"msgs": float(f[4]), "p99": float(f[6]), "cpu": float(f[7]), "rss": float(f[8]),
                                      "sys": float(f[9])}
            for f in table_rows(folder, "overlay_fanout_bench", 10, ("halvo", "node")) if f[1] in ("10Hz", "full")}


def static(folder):
    """(server, pinned) -> {rps, us}"""
    return {(f[0], f[1] == "yes"): {"rps": float(f[2]), "us": float(f[3])}
            for f in table_rows(folder, "static_asset_bench", 4, ("halvo", "nginx")) if f[1] in ("yes", "no")}


class Table:
    def __init__(self):
        self.rows = []

    def add(self, measure, halvo, peer, peer_name, goal_text, bound, at_most, fmt):
        """A ratio row when `peer` is a figure, an absolute row when it is None (the goal is then
        compared with Halvo's figure itself)."""
        if halvo is None or (peer_name and peer is None):
            self.rows.append((measure, "missing", "", "", goal_text, "not measured"))
            return
        value = halvo / peer if peer_name else halvo
        if peer_name and peer == 0:
            value = float("inf")
        met = value <= bound if at_most else value >= bound
        peer_text = f"{peer_name} {fmt.format(peer)}" if peer_name else "goal"
        ratio_text = f"{value:.2f}x" if peer_name else ""
        self.rows.append((measure, fmt.format(halvo), peer_text, ratio_text, goal_text, "met" if met else "not met"))

    def info(self, measure, halvo, peer, peer_name, fmt):
        """A row without a goal, not counted among the goals."""
        if halvo is None or peer is None:
            self.rows.append((measure, "missing", "", "", "", "-"))
            return
        ratio = f"{halvo / peer:.2f}x" if peer else ""
        self.rows.append((measure, fmt.format(halvo), f"{peer_name} {fmt.format(peer)}", ratio, "", "-"))

    def print(self):
        head = ("measure", "halvo", "peer", "ratio", "goal", "result")
        widths = [max(len(r[i]) for r in self.rows + [head]) for i in range(len(head))]
        line = lambda r: "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
        print(line(head))
        print(line(tuple("-" * w for w in widths)))
        for r in self.rows:
            print(line(r))
        met = sum(1 for r in self.rows if r[5] == "met")
        goals = sum(1 for r in self.rows if r[5] != "-")
        print(f"\n{met} of {goals} goal rows met")


def get(d, *keys):
    for k in keys:
        if d is None or k not in d:
            return None
        d = d[k]
    return d


def main():
    folder = pathlib.Path(sys.argv[1])
    rt = google(folder, "runtime_bench")
    pipe = google(folder, "pipeline_bench")
    sess = google(folder, "session_bench")
    imp = google(folder, "import_bench")
    fo = fanout(folder)
    st = static(folder)
    t = Table()

    def fo_val(server, rate, n, key):
        return get(fo, (server, rate, n), key)

    # Each page's frame is one TCP send over loopback, whose receiving side the kernel runs in the
    # sender's time as well: the kernel's part is the floor both servers pay, user space is ours.
    def user(server):
        cpu, sys_ = fo_val(server, "10Hz", 500, "cpu"), fo_val(server, "10Hz", 500, "sys")
        return None if cpu is None or sys_ is None else cpu - sys_

    t.add("push, 500 pages at 10 Hz: server user CPU (s/s)", user("halvo"), user("node"), "node ws",
          "<= 0.33x node ws", 1 / 3, True, "{:.3f}")
    t.info("push, 500 pages at 10 Hz: server kernel CPU (s/s)", fo_val("halvo", "10Hz", 500, "sys"),
           fo_val("node", "10Hz", 500, "sys"), "node ws", "{:.3f}")
    for n in (100, 500):
        t.add(f"push, {n} pages at 10 Hz: p99 fan-out skew (us)", fo_val("halvo", "10Hz", n, "p99"),
              fo_val("node", "10Hz", n, "p99"), "node ws", "<= 1x node ws", 1.0, True, "{:.0f}")
    for n in (1, 100):
        t.add(f"push, full speed, {n} page{'s' if n > 1 else ''}: messages/s", fo_val("halvo", "full", n, "msgs"),
              fo_val("node", "full", n, "msgs"), "node ws", ">= 1x node ws", 1.0, False, "{:.0f}")

    t.add("static asset 10 KiB: CPU per request (us)", get(st, ("halvo", False), "us"),
          get(st, ("nginx", False), "us"), "nginx", "<= 1.5x nginx", 1.5, True, "{:.1f}")
    t.add("static asset 10 KiB, pinned to one core: requests/s", get(st, ("halvo", True), "rps"),
          get(st, ("nginx", True), "rps"), "nginx", ">= 0.8x nginx", 0.8, False, "{:.0f}")

    watch = rt.get("BM_WatchPublishToWake")
    t.add("Watch publish-to-wake (us)", watch and time_us(watch, "real_time"), None, None, "<= 5 us", 5.0, True,
          "{:.2f}")
    bcast = rt.get("BM_BroadcastFanOut/10")
    t.add("Broadcast per receiver, 10 receivers (us)", bcast and time_us(bcast, "real_time") / 10, None, None,
          "<= 1 us", 1.0, True, "{:.2f}")

    p = pipe.get("BM_PipelinePerNotification")
    t.add("live pipeline per notification (us CPU)", p and time_us(p, "cpu_time"), None, None, "<= 3 us", 3.0, True,
          "{:.2f}")
    t.add("live pipeline per notification: allocations", p and p.get("allocs_per_notification"), None, None,
          "<= 10", 10, True, "{:.1f}")
    s = pipe.get("BM_SnapshotJson")
    t.add("MonitorSnapshot JSON text (us CPU)", s and time_us(s, "cpu_time"), None, None, "<= 0.5 us", 0.5, True,
          "{:.2f}")
    t.add("MonitorSnapshot JSON text: allocations", s and s.get("allocs_per_snapshot"), None, None, "<= 2", 2, True,
          "{:.1f}")

    for label, name, goal in (("skin import, 20 MiB skin (ms)", "TwentyMiB", 1.2),
                              ("skin import, 10,000 small entries (ms)", "TenThousandEntries", 1.5)):
        a, b = imp.get("BM_Import" + name), imp.get("BM_Unzip" + name)
        t.add(label, a and time_us(a, "real_time") / 1e3, b and time_us(b, "real_time") / 1e3, "unzip -q",
              f"<= {goal}x unzip -q", goal, True, "{:.1f}")

    e = sess.get("BM_SaveFourHourSessionJson")
    t.add("4 h session: JSON export (ms)", e and time_us(e, "real_time") / 1e3, None, None, "<= 50 ms", 50, True,
          "{:.1f}")
    f = sess.get("BM_FlushFourHourRecoveryFile")
    t.add("4 h session: recovery flush (ms)", f and time_us(f, "real_time") / 1e3, None, None, "<= 30 ms", 30, True,
          "{:.1f}")

    t.add("server process memory, 500 pages (MiB RSS)", fo_val("halvo", "10Hz", 500, "rss"),
          fo_val("node", "10Hz", 500, "rss"), "node ws", "<= 0.3x node ws", 0.3, True, "{:.1f}")

    load = folder / "load.txt"
    if load.exists():
        print(load.read_text().rstrip())
        print()
    t.print()


if __name__ == "__main__":
    main()
