#!/usr/bin/env python3
"""polipo's start with its tables and its peak memory, today's beside an
earlier one's: each program is started in bypass_cn with the tables it was
built with, in a folder of its own, timed from its start to the moment it
has loaded its tables (its "routing: mode" line, which follows them) and its
listener accepts a connection; its peak resident memory (VmHWM) is read then. Rounds
alternate between the programs; medians are printed with their ratios to the
limits (start: 100 ms; peak: the earlier one's + 3 MiB) and to the earlier
one. A benchmark: it prints and asserts nothing.

    route_start.py NAME=BINDIR [NAME=BINDIR...]   (the first is today's)
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "11"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepare(bindir, work):
    domestic = "domestic-domains.dat"
    if not os.path.exists(os.path.join(bindir, domestic)):
        domestic = "domestic-domains.txt"  # the hand-kept list of earlier versions
    for f in (domestic, "cn-ranges.dat"):
        shutil.copy(os.path.join(bindir, f), work)
    port = free_port()
    with open(os.path.join(work, "pconfig"), "w") as f:
        f.write('proxyAddress = "127.0.0.1"\nproxyPort = %d\nsocksParentProxy = "127.0.0.1:9"\n'
                'domesticDomainsFile = "%s"\ncnRangesFile = "cn-ranges.dat"\n' % (port, domestic))
    return port, os.path.getsize(os.path.join(work, domestic))


def one_start(program, work, port):
    start = time.monotonic()
    p = subprocess.Popen([program, "-c", "pconfig", "-m", "bypass_cn"], cwd=work, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    try:
        for line in p.stderr:
            if "routing: mode" in line:
                break
        else:
            raise SystemExit("%s ended at start (%s)" % (program, p.wait()))
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if p.poll() is not None:
                    raise SystemExit("%s ended at start (%d)" % (program, p.returncode))
                time.sleep(0.0005)
        took = (time.monotonic() - start) * 1000
        with open("/proc/%d/status" % p.pid) as f:
            peak = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
        return took, peak
    finally:
        p.kill()
        p.wait()


def main():
    programs = []
    work = tempfile.mkdtemp(prefix="pelmar-route-start.")
    try:
        for arg in sys.argv[1:]:
            name, _, bindir = arg.partition("=")
            d = os.path.join(work, name)
            os.makedirs(d)
            port, table = prepare(bindir, d)
            programs.append({"name": name, "program": os.path.join(bindir, "polipo"), "dir": d, "port": port,
                             "table": table, "start": [], "peak": []})
        for _ in range(ROUNDS):
            for p in programs:
                took, peak = one_start(p["program"], p["dir"], p["port"])
                p["start"].append(took)
                p["peak"].append(peak)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    anchor = programs[-1]
    a_start, a_peak = statistics.median(anchor["start"]), statistics.median(anchor["peak"])
    print("\npolipo's start in bypass_cn with its tables, medians of %d rounds" % ROUNDS)
    print("%-16s %12s %10s %10s %10s %12s %10s %10s" % ("polipo", "domestic", "start ms", "/100 ms", "/earlier",
                                                      "peak KiB", "above", "/3 MiB"))
    for p in programs:
        start, peak = statistics.median(p["start"]), statistics.median(p["peak"])
        print("%-16s %9d KiB %10.1f %10.2f %10.2f %12d %+10d %10.2f"
              % (p["name"], p["table"] // 1024, start, start / 100.0, start / a_start, peak, peak - a_peak,
                 (peak - a_peak) / 3072.0))


if __name__ == "__main__":
    main()
