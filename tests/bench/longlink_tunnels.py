#!/usr/bin/env python3
"""The tunnel programs over a long link: plinkex.exe under Wine, PuTTY 0.78's
unchanged plink (same source, same toolchain, under Wine) and OpenSSH's
"ssh -D" (the anchor), each with -C, each as a SOCKS listener.

Run by tests/bench/longlink. The user-space link relay (pelmar_test.relay: a
fixed delay each way, a fixed rate each direction, shared by every connection
through it) sits between the tunnels and the private loopback sshd of
proxy_bench.py; the origin, an HTTP/1.1 server with keep-alive, listens on
loopback at the server's side. Per link and tunnel:

  - bulk: one 16 MiB download of incompressible bytes through SOCKS (MB/s),
    timed from the request on (after the SOCKS answer; OpenSSH and plinkex
    answer once the server has opened the channel, PuTTY's plink at once, so
    its figure also holds the opening's round trip);
  - socks: 20 small fetches (2 KiB) in sequence, each on a fresh client
    connection straight through SOCKS;
  - polipo: the same through polipo (native, a fresh one each round) with the
    tunnel as its SOCKS parent;
  - page: 30 small objects over 6 client connections at once through polipo
    (5 each, in sequence, with keep-alive), as a browser loads a page.

Tunnels take turns within each round (the order rotates every round); the
figures are the medians over the rounds. Ratios are speeds (higher is
better): to the link limit (its rate for bulk; one round trip per fetch, five
per page) and to OpenSSH's figure on the same link.

    longlink_tunnels.py PLINKEX_EXE PLINK_EXE POLIPO WINE_RUN
        (BENCH_ROUNDS=3, BENCH_LINKS="75:20,125:50": one-way delay in ms and
         rate in Mbit/s, BENCH_TUNNELS="ssh plinkex plink")
"""
import argparse
import http.server
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
from longlink_pool import Origin, Small, fetch, socks_connect  # noqa: E402
from pelmar_test import relay  # noqa: E402
from pelmar_test.relay import run_relay  # noqa: E402
from proxy_bench import Procs, free_port, start_sshd, wait_port, write  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
LINKS = [tuple(float(x) for x in l.split(":")) for l in os.environ.get("BENCH_LINKS", "75:20,125:50").split(",")]
TUNNELS = os.environ.get("BENCH_TUNNELS", "ssh plinkex plink").split()
BULK = 16 * 1024 * 1024
FETCHES = 20
PAGE_OBJECTS, PAGE_CONNECTIONS = 30, 6
NAMES = {"ssh": "OpenSSH ssh -D", "plinkex": "plinkex.exe", "plink": "plink 0.78"}


class Handler(Small):
    """/small: 2 KiB; /bulk: BULK random bytes (made once)."""
    bulk = os.urandom(BULK)

    def do_GET(self):
        if not self.path.endswith("/bulk"):
            return Small.do_GET(self)
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.bulk)))
        self.end_headers()
        self.wfile.write(self.bulk)


def link_relay(*args):
    """The relay as the network: ahead of the programs under test for the CPU
    (on a loaded machine a late wake-up would be a slower link), and in larger
    pieces, so that it needs fewer wake-ups for the same bytes."""
    try:
        os.nice(-10)
    except OSError:
        pass
    relay.CHUNK = 65536
    run_relay(*args)


def serve_origin(port_out, ready):
    origin = Origin(("127.0.0.1", 0), Handler)
    port_out.value = origin.server_address[1]
    ready.set()
    origin.serve_forever()


# ---------------------------------------------------------------- tunnels

def host_key_fingerprint(work):
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(work, "hostkey.pub")],
                         check=True, capture_output=True, text=True).stdout
    return out.split()[1]  # "SHA256:..."


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def start_tunnel(kind, procs, args, work, relay_port, userkey, ppk, fingerprint, compress=True):
    """A tunnel of this kind as a SOCKS listener: (its port, its process);
    with -C unless compress is false."""
    socks = free_port()
    c = ["-C"] if compress else []
    if kind == "ssh":
        cmd = ["ssh"] + c + ["-N", "-D", "127.0.0.1:%d" % socks, "-p", str(relay_port), "-i", userkey,
                             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                             "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "root@127.0.0.1"]
    else:
        exe = args.plinkex if kind == "plinkex" else args.plink
        cmd = [args.wine_run, exe, "127.0.0.1", "-N", "-ssh", "-2", "-batch", "-P", str(relay_port), "-l", "root",
               "-i", winpath(ppk), "-hostkey", fingerprint] + c + ["-D", "127.0.0.1:%d" % socks]
    p = procs.start("%s-%d-%s" % (kind, relay_port, "C" if compress else "plain"), cmd, stdin=subprocess.DEVNULL)
    wait_port(socks, p, NAMES[kind], guard=120)
    return socks, p


# ---------------------------------------------------------------- measuring

def bulk(socks, origin_port):
    """MB/s of one BULK download through SOCKS (from the request on)."""
    with socks_connect(socks, origin_port) as s:
        start = time.monotonic()
        s.sendall(b"GET /bulk HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        pieces = []  # joined once: adding bytes up piece by piece costs more than the link
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            pieces.append(piece)
        took = time.monotonic() - start
        answer = b"".join(pieces)
    if not answer.endswith(Handler.bulk[-4096:]) or len(answer) < BULK:
        raise RuntimeError("bulk download cut short: %d bytes" % len(answer))
    return BULK / took / 1e6


def fetches(via, port, origin_port):
    start = time.monotonic()
    for _ in range(FETCHES):
        fetch(via, port, origin_port)
    return time.monotonic() - start


def read_response(s, buf):
    """One HTTP/1.1 response with Content-Length from s (its body counted, not
    kept, so that a large one costs no copying); returns what came after it."""
    while b"\r\n\r\n" not in buf:
        piece = s.recv(65536)
        if not piece:
            raise RuntimeError("connection closed in a response head")
        buf += piece
    head, buf = buf.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("answer: %r" % head[:200])
    length = next(int(l.split(b":", 1)[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    got = len(buf)
    while got < length:
        buf = s.recv(max(65536, min(1 << 20, length - got)))
        if not buf:
            raise RuntimeError("connection closed in a body")
        got += len(buf)
    return buf[len(buf) - (got - length):] if got > length else b""


def page(proxy_port, origin_port):
    """Seconds for PAGE_OBJECTS small objects over PAGE_CONNECTIONS client
    connections to the HTTP proxy at once, each fetching its share in sequence."""
    errors = []

    def one_connection(n):
        try:
            with socket.create_connection(("127.0.0.1", proxy_port), timeout=120) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                buf = b""
                for _ in range(n):
                    s.sendall(b"GET http://localhost:%d/small HTTP/1.1\r\nHost: localhost:%d\r\n\r\n"
                              % (origin_port, origin_port))
                    buf = read_response(s, buf)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    share = PAGE_OBJECTS // PAGE_CONNECTIONS
    threads = [threading.Thread(target=one_connection, args=(share,)) for _ in range(PAGE_CONNECTIONS)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError("page: %s" % errors[0])
    return time.monotonic() - start


def with_polipo(procs, work, polipo, socks, what):
    d = tempfile.mkdtemp(dir=work)
    port = free_port()
    write(os.path.join(d, "pconfig"), 'proxyAddress = "127.0.0.1"\nproxyPort = %d\n'
          'socksParentProxy = "127.0.0.1:%d"\nsocksProxyType = socks5\n' % (port, socks))
    p = procs.start("polipo-%d" % port, [polipo, "-c", "pconfig"], cwd=d)
    try:
        wait_port(port, p, "polipo")
        return what(port)
    finally:
        procs.stop(p)
        procs.items.remove(("polipo-%d" % port, p))


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("plinkex")
    parser.add_argument("plink")
    parser.add_argument("polipo")
    parser.add_argument("wine_run")
    args = parser.parse_args()
    args.polipo = os.path.abspath(args.polipo)
    work = tempfile.mkdtemp(prefix="pelmar-longlink-")
    procs = Procs(work)
    ctx = multiprocessing.get_context("fork")
    port_value, ready = ctx.Value("i", 0), ctx.Event()
    origin = ctx.Process(target=serve_origin, args=(port_value, ready), daemon=True)
    origin.start()
    ready.wait(30)
    origin_port = port_value.value
    relays = [origin]
    results = {}  # (link, tunnel, workload) -> median
    try:
        sshd_port, userkey = start_sshd(procs, work)
        ppk = userkey + ".ppk"
        subprocess.run(["puttygen", userkey, "-O", "private", "-o", ppk], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        fingerprint = host_key_fingerprint(work)
        for link in LINKS:
            delay_ms, rate_mbit = link
            relay_port = free_port()
            relay_ready = ctx.Event()
            # The relay in a process of its own, so that the measuring
            # threads here do not slow its clock.
            relay = ctx.Process(target=link_relay, daemon=True,
                                args=(relay_port, sshd_port, delay_ms / 1000, rate_mbit * 125000, relay_ready))
            relay.start()
            relays.append(relay)
            relay_ready.wait(10)
            tunnels = {k: start_tunnel(k, procs, args, work, relay_port, userkey, ppk, fingerprint) for k in TUNNELS}
            samples = {}
            for r in range(ROUNDS):
                order = TUNNELS[r % len(TUNNELS):] + TUNNELS[:r % len(TUNNELS)]
                for kind in order:
                    socks = tunnels[kind][0]
                    runs = {
                        "bulk": lambda: bulk(socks, origin_port),
                        "socks": lambda: fetches("socks", socks, origin_port),
                        "polipo": lambda: with_polipo(procs, work, args.polipo, socks,
                                                      lambda port: fetches("http", port, origin_port)),
                        "page": lambda: with_polipo(procs, work, args.polipo, socks,
                                                    lambda port: page(port, origin_port)),
                    }
                    for workload, run in runs.items():
                        samples.setdefault((kind, workload), []).append(run())
                print("  %g ms / %g Mbit/s: round %d/%d done" % (delay_ms, rate_mbit, r + 1, ROUNDS),
                      file=sys.stderr, flush=True)
            for kind in TUNNELS:
                procs.stop(tunnels[kind][1])
            relay.terminate()
            for key, values in samples.items():
                results[(link, ) + key] = statistics.median(values)
    finally:
        procs.stop_all()
        for p in relays:
            p.terminate()
        shutil.rmtree(work, ignore_errors=True)
    report(results)


def report(results):
    print()
    print("Tunnels over a long link, each with -C; medians of %d rounds; ratios are speeds (higher is better)"
          % ROUNDS)
    print("bulk: one %d MiB download through SOCKS; socks/polipo: %d fetches of 2 KiB in sequence, each on a fresh"
          % (BULK >> 20, FETCHES))
    print("client connection; page: %d objects over %d client connections through polipo"
          % (PAGE_OBJECTS, PAGE_CONNECTIONS))
    anchor = "ssh" if "ssh" in TUNNELS else None
    for link in LINKS:
        delay_ms, rate_mbit = link
        rate = rate_mbit * 125000 / 1e6
        rtt = 2 * delay_ms / 1000
        limits = {"bulk": rate, "socks": FETCHES * rtt, "polipo": FETCHES * rtt,
                  "page": PAGE_OBJECTS // PAGE_CONNECTIONS * rtt}
        print()
        print("link %g ms each way, %g Mbit/s (limits: bulk %.2f MB/s; socks/polipo %.2f s; page %.2f s)"
              % (delay_ms, rate_mbit, rate, limits["socks"], limits["page"]))
        print("%-16s %10s %7s %7s  %9s %7s %7s  %9s %7s %7s  %9s %7s %7s" % (
            "tunnel", "bulk MB/s", "/limit", "/ssh", "socks s", "/limit", "/ssh", "polipo s", "/limit", "/ssh",
            "page s", "/limit", "/ssh"))
        for kind in TUNNELS:
            cells = []
            for workload in ("bulk", "socks", "polipo", "page"):
                v = results.get((link, kind, workload))
                a = results.get((link, anchor, workload)) if anchor else None
                if workload == "bulk":
                    cells += [v, v / limits[workload], v / a if a else float("nan")]
                else:
                    cells += [v, limits[workload] / v, a / v if a else float("nan")]
            print("%-16s %10.2f %7.2f %7.2f  %9.2f %7.2f %7.2f  %9.2f %7.2f %7.2f  %9.2f %7.2f %7.2f"
                  % tuple([NAMES[kind]] + cells))
    if "plinkex" in TUNNELS and anchor:
        print()
        for link in LINKS:
            delay_ms, rate_mbit = link
            v = results[(link, "plinkex", "bulk")]
            to_limit, to_ssh = v / (rate_mbit * 125000 / 1e6), v / results[(link, "ssh", "bulk")]
            ok = to_limit >= 0.9 and to_ssh >= 1.0
            print("target %g ms / %g Mbit/s: bulk through plinkex.exe at least 0.9x the link limit and at least "
                  "OpenSSH: %.3fx limit, %.3fx OpenSSH %s" % (delay_ms, rate_mbit, to_limit, to_ssh,
                                                             "ok" if ok else "MISSED"))


if __name__ == "__main__":
    main()
