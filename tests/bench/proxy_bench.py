#!/usr/bin/env python3
"""Benchmark of polipo against privoxy and tinyproxy through one SOCKS5 parent.

Run by tests/bench/proxy, which installs the peers and builds polipo. Everything
listens on 127.0.0.1 on free ports with configuration files of its own in a
temporary folder, and is stopped at the end. For each SOCKS parent (microsocks,
dante-server, then "ssh -D" against a private loopback sshd; BENCH_PARENTS picks
some) it measures, through nginx as the origin:

  - requests per second for a small response with keep-alive, 1 and 50 clients
    (wrk), with p50/p99 latency of the 50-client run;
  - MB/s for one 100 MB body (curl);
  - peak resident memory of each proxy process over the whole run and during
    the 50-client runs alone (the high-water mark is reset before each), and
    its CPU time;
  - socket errors and non-2xx answers that wrk counted.

At the end it prints polipo's figures against its targets for each parent:
at 50 clients at least 0.75 of the parent alone, at 1 client at least 0.64,
at most 4.5 MiB plus the router's tables (as polipo logs their size; polipo
runs with the shipped tables, in the global mode) peak during the 50-client
runs, no socket error; beside each
ratio, the lowest and highest ratio of a single round.

Targets alternate within each round (the order rotates every round) and every
figure is the median over the rounds, since the machine is shared and noisy.
The SOCKS parent alone is measured with wrk under proxychains4 (wrk has no SOCKS
support) and with curl's own SOCKS client; "direct" is nginx without any proxy.
"one more bare hop" is the parent alone with a second microsocks in front of it
(proxychains chains the two): what one more relay that only copies bytes costs
at 50 clients, the anchor for polipo's own hop.

With BENCH_CPUS (sets of processors in taskset's form, blank-separated, such
as "12,13 2-14"), everything runs once per set on those processors alone
(this script's affinity, which every program it starts inherits; polipo
takes its worker threads from it), one table per set and parent, and
polipo's figure at 50 clients is also held against privoxy's (at least 1.0).

With --against OLD_POLIPO, another build of polipo (an older commit's) runs
as one more target in the same rounds, with the same configuration (a setting
it does not know it ignores), and polipo's figures are also given as ratios
to its, with the lowest and highest ratio of a single round.

    proxy_bench.py PATH/TO/polipo [--against OLD_POLIPO --against-name NAME]
                                         (BENCH_ROUNDS, BENCH_SECONDS, BENCH_PARENTS,
                                          BENCH_CPUS)
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
OPTIONS = None  # the command line (main)
PARENTS = os.environ.get("BENCH_PARENTS", "microsocks dante ssh").split()
SECONDS = int(os.environ.get("BENCH_SECONDS", "4"))
CPUS = os.environ.get("BENCH_CPUS", "").split()
BIG = 100 * 1000 * 1000
SMALL = 100
ENV = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, guard=30):
    end = time.monotonic() + guard
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("%s ended with code %s" % (what, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError("%s did not listen on %d" % (what, port))


class Procs:
    """Processes started here, each in its own group, stopped in reverse order."""

    def __init__(self, work):
        self.work, self.items = work, []

    def start(self, name, cmd, **kw):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, start_new_session=True, env=ENV, **kw)
        self.items.append((name, p))
        return p

    def stop(self, proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(15)

    def stop_all(self):
        for _, p in reversed(self.items):
            self.stop(p)
        self.items = []


def tree(pid):
    """pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def peak_rss_mib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def reset_peak_rss(pid):
    """Sets the high-water mark of pid and its descendants to their current size."""
    for p in tree(pid):
        try:
            with open("/proc/%d/clear_refs" % p, "w") as f:
                f.write("5")
        except OSError:
            pass


def cpu_seconds(pid):
    """CPU seconds of pid and all its descendants."""
    return cpu_of(tree(pid))


def cpu_of(pids):
    """CPU seconds of these processes themselves, each once (not their children)."""
    total = 0
    for p in set(pids):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


# ---------------------------------------------------------------- peers

def start_nginx(procs, work):
    www = os.path.join(work, "www")
    os.makedirs(www)
    write(os.path.join(www, "small"), "x" * SMALL)
    with open(os.path.join(www, "big"), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(BIG // len(block)):
            f.write(block)
        f.write(block[:BIG % len(block)])
    port = free_port()
    conf = write(os.path.join(work, "nginx.conf"), """
daemon off;
worker_processes 1;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 10000000;
  keepalive_timeout 300;
  client_body_temp_path %(w)s/nginx-body;
  server { listen 127.0.0.1:%(p)d; root %(www)s; }
}
""" % {"w": work, "p": port, "www": www})
    p = procs.start("nginx", ["nginx", "-p", work, "-e", os.path.join(work, "nginx-error.log"), "-c", conf])
    wait_port(port, p, "nginx")
    return port


def start_microsocks(procs, work):
    port = free_port()
    p = procs.start("microsocks", ["microsocks", "-i", "127.0.0.1", "-p", str(port)])
    wait_port(port, p, "microsocks")
    return port


def start_dante(procs, work):
    port = free_port()
    conf = write(os.path.join(work, "danted.conf"), """
logoutput: stderr
internal: 127.0.0.1 port = %d
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }
socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }
""" % port)
    p = procs.start("danted", ["danted", "-f", conf, "-p", os.path.join(work, "danted.pid")])
    wait_port(port, p, "danted")
    return port


def start_sshd(procs, work):
    """A private sshd on loopback with a key login for root; (port, user key)."""
    os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege-separation folder
    hostkey, userkey = os.path.join(work, "hostkey"), os.path.join(work, "userkey")
    for k in (hostkey, userkey):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k], check=True)
    shutil.copy(userkey + ".pub", os.path.join(work, "authorized_keys"))
    sshd_port = free_port()
    conf = write(os.path.join(work, "sshd_config"), """
Port %d
ListenAddress 127.0.0.1
HostKey %s
PidFile %s/sshd.pid
AuthorizedKeysFile %s/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
""" % (sshd_port, hostkey, work, work))
    p = procs.start("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", conf])
    wait_port(sshd_port, p, "sshd")
    return sshd_port, userkey


def start_ssh(procs, work):
    sshd_port, userkey = start_sshd(procs, work)
    socks_port = free_port()
    c = procs.start("ssh", ["ssh", "-N", "-D", "127.0.0.1:%d" % socks_port, "-p", str(sshd_port), "-i", userkey,
                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                            "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "root@127.0.0.1"])
    wait_port(socks_port, c, "ssh -D")
    return socks_port


def tables(bindir):
    """The router's tables a polipo was built with: the domestic table and
    the CN ranges (an older polipo's domestic list was a text file)."""
    domestic = "domestic-domains.dat"
    if not os.path.exists(os.path.join(bindir, domestic)):
        domestic = "domestic-domains.txt"
    return (domestic, "cn-ranges.dat")


def tables_mib(work, tag):
    """What the router's tables take in polipo, as it logs them at start."""
    import re
    with open(os.path.join(work, tag + "-polipo.log"), errors="replace") as f:
        kib = [int(k) for k in re.findall(r"\((\d+) KiB\)", f.read())]
    return sum(kib) / 1024.0


OURS = "polipo (ours)"


def start_polipo(procs, d, polipo, socks_port, name):
    """polipo in folder d with the router's tables as shipped (in the global
    mode: everything through the parent, as without them)."""
    os.makedirs(d)
    port = free_port()
    names = tables(os.path.dirname(polipo))
    for f in names:
        shutil.copy(os.path.join(os.path.dirname(polipo), f), d)
    write(os.path.join(d, "pconfig"), 'proxyAddress = "127.0.0.1"\nproxyPort = %d\nsocksParentProxy = "127.0.0.1:%d"\n'
          'socksProxyType = socks5\ndomesticDomainsFile = "%s"\ncnRangesFile = "%s"\n' % ((port, socks_port) + names))
    p = procs.start(name, [polipo, "-c", "pconfig"], cwd=d)
    wait_port(port, p, name)
    return port, p


def start_proxies(procs, work, polipo, socks_port, tag):
    d = os.path.join(work, tag)
    out = {OURS: start_polipo(procs, d, polipo, socks_port, tag + "-polipo")}
    if OPTIONS.against:
        out[against_name()] = start_polipo(procs, os.path.join(d, "against"), OPTIONS.against, socks_port,
                                           tag + "-polipo-against")

    port = free_port()
    conf = write(os.path.join(d, "privoxy.conf"), """
confdir %s
logdir %s
listen-address 127.0.0.1:%d
forward-socks5 / 127.0.0.1:%d .
toggle 0
keep-alive-timeout 300
socket-timeout 300
connection-sharing 1
max-client-connections 1000
""" % (d, d, port, socks_port))
    p = procs.start(tag + "-privoxy", ["privoxy", "--no-daemon", conf])
    wait_port(port, p, "privoxy")
    out["privoxy"] = (port, p)

    port = free_port()
    conf = write(os.path.join(d, "tinyproxy.conf"), """
Port %d
Listen 127.0.0.1
Timeout 600
MaxClients 1000
Allow 127.0.0.1
LogLevel Critical
Upstream socks5 127.0.0.1:%d
""" % (port, socks_port))
    p = procs.start(tag + "-tinyproxy", ["tinyproxy", "-d", "-c", conf])
    wait_port(port, p, "tinyproxy")
    out["tinyproxy"] = (port, p)
    return out


# ---------------------------------------------------------------- measurements

LUA_DONE = """
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("BENCH %d %d %d %d %d\\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99), e.connect + e.read + e.write + e.status + e.timeout))
end
"""


def wrk(target, clients, seconds):
    """Returns (requests per second, p50 ms, p99 ms, errors)."""
    cmd = ["wrk", "-t1", "-c%d" % clients, "-d%ds" % seconds, "-s", target["lua"], target["url"]]
    if target.get("chains"):
        cmd = ["proxychains4", "-q", "-f", target["chains"]] + cmd
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=ENV,
                         timeout=seconds + 60).stdout.decode("utf-8", "replace")
    for line in out.splitlines():
        if line.startswith("BENCH "):
            n, dur, p50, p99, err = (int(x) for x in line.split()[1:])
            return n / (dur / 1e6), p50 / 1000, p99 / 1000, err
    raise RuntimeError("wrk said: " + out[-500:])


def bulk(target, origin_port):
    url = "http://127.0.0.1:%d/big" % origin_port
    cmd = ["curl", "-sS", "-o", "/dev/null", "--max-time", "300", "-w", "%{http_code} %{size_download} %{speed_download}"]
    if "curl" in target:
        cmd += target["curl"] + [url]
    else:  # curl has one SOCKS proxy; a chain of two goes through proxychains
        cmd = ["proxychains4", "-q", "-f", target["chains"]] + cmd + [url]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=400)
    code, size, speed = out.stdout.decode().split()
    if code != "200" or int(size) != BIG:
        raise RuntimeError("bulk through %s: %s %s" % (target["name"], out.stdout, out.stderr))
    return float(speed) / 1e6


def make_targets(work, tag, origin_port, socks_port, hop_port, proxies):
    direct_lua = write(os.path.join(work, "direct.lua"), 'wrk.path = "/small"\n' + LUA_DONE)
    proxy_lua = write(os.path.join(work, "proxy.lua"),
                      'wrk.path = "http://127.0.0.1:%d/small"\nwrk.headers["Host"] = "127.0.0.1:%d"\n'
                      % (origin_port, origin_port) + LUA_DONE)
    chain = "strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n[ProxyList]\n"
    chains = write(os.path.join(work, tag + "-proxychains.conf"), chain + "socks5 127.0.0.1 %d\n" % socks_port)
    hop_chains = write(os.path.join(work, tag + "-proxychains-hop.conf"),
                       chain + "socks5 127.0.0.1 %d\nsocks5 127.0.0.1 %d\n" % (hop_port, socks_port))
    origin = "http://127.0.0.1:%d" % origin_port
    targets = [
        {"name": "direct (no proxy)", "url": origin, "lua": direct_lua, "curl": []},
        {"name": "SOCKS parent alone", "url": origin, "lua": direct_lua, "chains": chains,
         "curl": ["--socks5-hostname", "127.0.0.1:%d" % socks_port]},
        {"name": "one more bare hop", "url": origin, "lua": direct_lua, "chains": hop_chains},
    ]
    for name, (port, proc) in proxies.items():
        targets.append({"name": name, "url": "http://127.0.0.1:%d" % port, "lua": proxy_lua,
                        "curl": ["-x", "http://127.0.0.1:%d" % port], "proc": proc})
    return targets


def measure(work, tag, origin_port, socks_port, hop_port, proxies):
    targets = make_targets(work, tag, origin_port, socks_port, hop_port, proxies)
    for t in targets:  # warm-up: connections, caches, thread pools
        wrk(t, 10, 1)
        t["results"] = {"rps1": [], "rps50": [], "p50": [], "p99": [], "bulk": [], "errors": 0, "rss50": 0.0}
    for r in range(ROUNDS):
        order = targets[r % len(targets):] + targets[:r % len(targets)]
        if r % 2:
            order.reverse()
        for t in order:
            rps, p50, p99, err = wrk(t, 1, SECONDS)
            t["results"]["rps1"].append(rps)
            t["results"]["errors"] += err
        for t in order:
            if "proc" in t:
                reset_peak_rss(t["proc"].pid)
            rps, p50, p99, err = wrk(t, 50, SECONDS)
            if "proc" in t:
                t["results"]["rss50"] = max(t["results"]["rss50"], peak_rss_mib(t["proc"].pid))
            t["results"]["rps50"].append(rps)
            t["results"]["p50"].append(p50)
            t["results"]["p99"].append(p99)
            t["results"]["errors"] += err
        for t in order:
            t["results"]["bulk"].append(bulk(t, origin_port))
        print("  round %d/%d done" % (r + 1, ROUNDS), file=sys.stderr, flush=True)
    for t in targets:
        res = t["results"]
        t["med"] = {k: statistics.median(v) for k, v in res.items() if isinstance(v, list)}
        if "proc" in t:
            t["med"]["rss"] = peak_rss_mib(t["proc"].pid)
            t["med"]["rss50"] = res["rss50"]
            t["med"]["cpu"] = cpu_seconds(t["proc"].pid)
    return targets


def report(title, targets, tables):
    print()
    print("SOCKS parent: %s -- medians of %d rounds, %d s per wrk run, small body %d B, bulk %d MB"
          % (title, ROUNDS, SECONDS, SMALL, BIG // 1000000))
    print("%-20s %10s %10s %9s %9s %10s %9s %9s %8s %6s" % ("target", "req/s c=1", "req/s c=50", "p50 ms", "p99 ms",
                                                            "bulk MB/s", "peak MiB", "c=50 MiB", "CPU s", "errors"))
    for t in targets:
        m = t["med"]
        print("%-20s %10.0f %10.0f %9.2f %9.2f %10.0f %9s %9s %8s %6d" % (
            t["name"], m["rps1"], m["rps50"], m["p50"], m["p99"], m["bulk"],
            "%.1f" % m["rss"] if "rss" in m else "-", "%.2f" % m["rss50"] if "rss50" in m else "-",
            "%.1f" % m["cpu"] if "cpu" in m else "-", t["results"]["errors"]))
    by = {t["name"]: t["med"] for t in targets}
    ours = by[OURS]
    peers = ["privoxy", "tinyproxy"]
    print("%-20s %10s %10s %10s %12s %10s" % ("polipo as ratio of", "privoxy", "tinyproxy", "best peer",
                                               "parent alone", "direct"))
    for key, label in (("rps1", "req/s c=1"), ("rps50", "req/s c=50"), ("bulk", "bulk MB/s")):
        best = max(by[p][key] for p in peers)
        print("%-20s %10.2f %10.2f %10.2f %12.2f %10.2f" % (
            label, ours[key] / by["privoxy"][key], ours[key] / by["tinyproxy"][key], ours[key] / best,
            ours[key] / by["SOCKS parent alone"][key], ours[key] / by["direct (no proxy)"][key]))
    sys.stdout.flush()
    parent = by["SOCKS parent alone"]
    results = {t["name"]: t["results"] for t in targets}
    errors = results[OURS]["errors"]

    def rounds(key, name=OURS, to="SOCKS parent alone"):
        # The ratio within each round, where the two ran close together in
        # time: their spread shows how much of a difference this machine can show.
        ratios = [a / b for a, b in zip(results[name][key], results[to][key])]
        return "%.2f-%.2f" % (min(ratios), max(ratios))

    hop = by["one more bare hop"]
    against = []
    if OPTIONS.against:
        old = by[against_name()]
        print("%-20s %10s %10s %10s %10s" % ("polipo / " + OPTIONS.against_name, "req/s c=1", "req/s c=50",
                                              "bulk MB/s", "c=50 MiB"))
        print("%-20s %10.3f %10.3f %10.3f %10.3f" % ("median", ours["rps1"] / old["rps1"], ours["rps50"] / old["rps50"],
                                                     ours["bulk"] / old["bulk"], ours["rss50"] / old["rss50"]))
        print("%-20s %10s %10s %10s" % ("single rounds", rounds("rps1", to=against_name()),
                                        rounds("rps50", to=against_name()), rounds("bulk", to=against_name())))
        sys.stdout.flush()
        against = [("req/s c=1 / " + OPTIONS.against_name, ours["rps1"] / old["rps1"], "~", 1.0,
                    rounds("rps1", to=against_name())),
                   ("req/s c=50 / " + OPTIONS.against_name, ours["rps50"] / old["rps50"], "~", 1.0,
                    rounds("rps50", to=against_name())),
                   ("bulk / " + OPTIONS.against_name, ours["bulk"] / old["bulk"], "~", 1.0,
                    rounds("bulk", to=against_name()))]
    peer = [("req/s c=50 / privoxy", ours["rps50"] / by["privoxy"]["rps50"], ">=", 1.0,
             rounds("rps50", to="privoxy"))] if CPUS else []
    return peer + [("req/s c=50 / parent alone", ours["rps50"] / parent["rps50"], ">=", 0.75, rounds("rps50")),
            ("  bare hop c=50 / parent", hop["rps50"] / parent["rps50"], "", "", rounds("rps50", "one more bare hop")),
            ("req/s c=1 / parent alone", ours["rps1"] / parent["rps1"], ">=", 0.64, rounds("rps1")),
            ("peak MiB during c=50", ours["rss50"], "<=", round(4.5 + tables, 2), "4.5 + tables %.2f" % tables),
            ("socket errors", errors, "<=", 0, "")] + against


def summary(checks):
    print()
    print("polipo against its targets (same run, same SOCKS parent):")
    print("%-26s %-28s %10s %12s %6s  %s" % ("parent", "figure", "measured", "target", "", "single rounds"))
    for title, rows in checks:
        for name, value, op, limit, spread in rows:
            ok = value >= limit if op == ">=" else value <= limit if op == "<=" else None
            print("%-26s %-28s %10s %12s %6s  %s" % (title, name, ("%.2f" % value) if isinstance(value, float) else value,
                                                     "%s %s" % (op, limit) if op else "(anchor)",
                                                     "" if ok is None else "ok" if ok else "MISSED", spread))
    sys.stdout.flush()


def against_name():
    return "polipo " + OPTIONS.against_name


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("polipo")
    parser.add_argument("--against", help="another polipo to run beside it (an older commit's build)")
    parser.add_argument("--against-name", default="before", help="its name in the tables")
    OPTIONS = parser.parse_args()
    OPTIONS.polipo = polipo = os.path.abspath(OPTIONS.polipo)
    if OPTIONS.against:
        OPTIONS.against = os.path.abspath(OPTIONS.against)
    top = tempfile.mkdtemp(prefix="pelmar-bench-")
    os.chmod(top, 0o755)  # nginx workers and danted run as nobody
    checks = []
    try:
        for n, cpus in enumerate(CPUS or [None]):
            work = os.path.join(top, str(n))
            os.makedirs(work)
            os.chmod(work, 0o755)
            if cpus:
                os.sched_setaffinity(0, parse_cpus(cpus))
            checks += measure_all(work, polipo, cpus)
        summary(checks)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def parse_cpus(text):
    """taskset's list form: "12,13", "2-14", "2,4-6"."""
    out = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        out.update(range(int(first), int(last or first) + 1))
    return out


def measure_all(work, polipo, cpus):
    """Every parent in turn with its own origin, on the processors this
    process has (`cpus` names them, or None); the checks of each."""
    on = " on CPUs %s (%d)" % (cpus, len(parse_cpus(cpus))) if cpus else ""
    procs = Procs(work)
    checks = []
    try:
        origin_port = start_nginx(procs, work)
        hop_port = start_microsocks(procs, work)
        for tag, title, starter in (("microsocks", "microsocks", start_microsocks),
                                    ("dante", "dante-server (danted)", start_dante),
                                    ("ssh", "ssh -D to a loopback sshd", start_ssh)):
            if tag not in PARENTS:
                continue
            print("measuring through %s%s ..." % (title, on), file=sys.stderr, flush=True)
            socks_port = starter(procs, work)
            proxies = start_proxies(procs, work, polipo, socks_port, tag)
            targets = measure(work, tag, origin_port, socks_port, hop_port, proxies)
            checks.append((tag + (" CPUs " + cpus if cpus else ""), report(title + on, targets, tables_mib(work, tag))))
            for _, proc in proxies.values():
                procs.stop(proc)
    finally:
        procs.stop_all()
    return checks


if __name__ == "__main__":
    main()
