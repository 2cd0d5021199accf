#!/usr/bin/python3
"""The open descriptors of a process and of every process below it, as JSON on standard output.

    fd_report.py <pid> [<pid>...]

Further pids name processes the first one started that are not below it (a launcher that forks
twice leaves its program to init); they are listed as children too.

{"root": {...}, "children": [{...}], "shared": [...], "kcmp": true|false} where each process is
{"pid", "ppid", "comm", "cmdline", "fds": [{"fd", "target", "cloexec", "dev", "ino"}]} (cloexec
from fdinfo's flags; dev/ino of what the descriptor refers to, null when it cannot be read) and
each "shared" entry {"pid", "fd", "root_fd", "target"} names a child descriptor that is the very
same open file as one of the root's (kcmp KCMP_FILE). Where the kernel refuses kcmp, "kcmp" is
false and "shared" lists only sockets with the same inode (a socket cannot be opened again by
name, so the same inode means the same socket).
"""
import ctypes
import errno
import json
import os
import platform
import sys

SYS_KCMP = {"x86_64": 312, "aarch64": 272}.get(platform.machine(), -1)
KCMP_FILE = 0
O_CLOEXEC = 0o2000000

libc = ctypes.CDLL(None, use_errno=True)


def ppid_of(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read().decode("latin1")
    return int(stat[stat.rindex(")") + 2:].split()[1])


def describe(pid):
    def read(name):
        try:
            with open(f"/proc/{pid}/{name}", "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    fds = []
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        names = []
    for name in sorted(names, key=int):
        entry = {"fd": int(name), "target": None, "cloexec": None, "dev": None, "ino": None}
        try:
            entry["target"] = os.readlink(f"/proc/{pid}/fd/{name}")
            st = os.stat(f"/proc/{pid}/fd/{name}")
            entry["dev"], entry["ino"] = st.st_dev, st.st_ino
        except OSError:
            pass
        for line in read(f"fdinfo/{name}").splitlines():
            if line.startswith("flags:"):
                entry["cloexec"] = bool(int(line.split()[1], 8) & O_CLOEXEC)
        if entry["target"] is not None:
            fds.append(entry)
    return {"pid": pid, "ppid": None, "comm": read("comm").strip(),
            "cmdline": read("cmdline").split("\0")[:-1], "fds": fds}


def descendants(root):
    parent = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                parent[int(name)] = ppid_of(name)
            except (OSError, ValueError):
                pass
    below, frontier = [], [root]
    while frontier:
        p = frontier.pop()
        kids = sorted(c for c, pp in parent.items() if pp == p)
        below.extend((k, p) for k in kids)
        frontier.extend(kids)
    return below


def main():
    root = int(sys.argv[1])
    report = {"root": describe(root), "children": [], "shared": [], "kcmp": True}
    started = descendants(root) + [(int(p), None) for p in sys.argv[2:]]
    for pid, ppid in started:
        child = describe(pid)
        child["ppid"] = ppid
        report["children"].append(child)

    mine = {}
    for e in report["root"]["fds"]:
        if e["ino"] is not None:
            mine.setdefault((e["dev"], e["ino"]), []).append(e)
    for child in report["children"]:
        for e in child["fds"]:
            for r in mine.get((e["dev"], e["ino"]), []):
                if report["kcmp"]:
                    res = libc.syscall(SYS_KCMP, root, child["pid"], KCMP_FILE, r["fd"], e["fd"])
                    err = ctypes.get_errno()
                    if res == 0:
                        report["shared"].append({"pid": child["pid"], "fd": e["fd"], "root_fd": r["fd"],
                                                 "target": e["target"]})
                        continue
                    if res > 0 or err not in (errno.EPERM, errno.ENOSYS, errno.EACCES):
                        continue
                    report["kcmp"] = False
                if e["target"].startswith("socket:"):
                    report["shared"].append({"pid": child["pid"], "fd": e["fd"], "root_fd": r["fd"],
                                             "target": e["target"]})
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
