#!/usr/bin/env python3
"""What polipo's pool of idle upstream connections saves on a long link.

Run by tests/bench/longlink_pool. A user-space link relay (a fixed delay each
way, a fixed rate each direction, shared by every connection through it; this
kernel has no netem) sits between OpenSSH's "ssh -C -D" and a private loopback
sshd; the origin, an HTTP/1.1 server with keep-alive, listens on loopback at
the server's side. Each round times 20 small fetches (2 KiB), one after the
other, each on a fresh client connection of a small client in this script
(no program start to blur the round trips):

  - straight through the SOCKS listener of the tunnel (every fetch opens a
    channel and a connection at the server's side: two round trips);
  - through polipo on 127.0.0.1:8123 (a fresh polipo each round, so the first
    fetch opens the upstream connection that the other 19 reuse), in the
    global mode: through the tunnel;
  - through polipo in the bypass_cn mode, where the name (localhost, a name
    without a dot) is ruled direct: the fetches never cross the link.

The two take turns (the order alternates every round); the figures are the
medians over the rounds. The target: through polipo at most 0.55 of the time
through SOCKS. "limit" is one round trip per fetch.

    longlink_pool.py POLIPO      (BENCH_ROUNDS=3, BENCH_LINKS="75:20,125:50":
                                  one-way delay in ms and rate in Mbit/s)
"""
import argparse
import http.server
import os
import shutil
import socket
import socketserver
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
from pelmar_test.relay import run_relay  # noqa: E402
from proxy_bench import Procs, free_port, start_sshd, wait_port, write  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
LINKS = [tuple(float(x) for x in l.split(":")) for l in os.environ.get("BENCH_LINKS", "75:20,125:50").split(",")]
FETCHES = 20
SMALL = 2048
POLIPO_PORT = 8123


# ---------------------------------------------------------------- peers

class Small(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    body = b"x" * SMALL

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


class Origin(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def start_tunnel(procs, relay_port, userkey):
    socks = free_port()
    p = procs.start("ssh", ["ssh", "-C", "-N", "-D", "127.0.0.1:%d" % socks, "-p", str(relay_port), "-i", userkey,
                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                            "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "root@127.0.0.1"])
    wait_port(socks, p, "ssh -D", guard=60)
    return socks


# ---------------------------------------------------------------- measuring

def read_answer(sock):
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            return data
        data += piece


def socks_connect(port, origin_port, timeout=120):
    """A connection through the SOCKS5 listener on port to localhost:origin_port
    (the name resolved on the server's side)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    host = b"localhost"
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise RuntimeError("SOCKS greeting refused")
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + origin_port.to_bytes(2, "big"))
    reply = s.recv(4)
    s.recv({1: 6, 4: 18}.get(reply[3], 0) if len(reply) == 4 else 0)
    if reply[:2] != b"\x05\x00":
        raise RuntimeError("SOCKS connect refused: %r" % reply)
    return s


def fetch(via, port, origin_port):
    """One GET of the small body on a fresh connection: "socks" through a SOCKS5
    listener (the name goes to the server's side), "http" through an HTTP proxy."""
    if via == "socks":
        s = socks_connect(port, origin_port, timeout=60)
        target = b"/small"
    else:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        target = b"http://localhost:%d/small" % origin_port
    with s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n" % (target, origin_port))
        answer = read_answer(s)
    if not answer.startswith(b"HTTP/1.1 200") or not answer.endswith(Small.body):
        raise RuntimeError("fetch %s: %r" % (via, answer[:200]))


def fetches(via, port, origin_port):
    """Seconds for FETCHES fetches in sequence, each on a fresh connection."""
    start = time.monotonic()
    for _ in range(FETCHES):
        fetch(via, port, origin_port)
    return time.monotonic() - start


def through_polipo(procs, work, polipo, socks, origin_port, mode="global"):
    d = tempfile.mkdtemp(dir=work)
    for f in ("domestic-domains.dat", "cn-ranges.dat"):
        shutil.copy(os.path.join(os.path.dirname(polipo), f), d)
    write(os.path.join(d, "pconfig"), 'proxyAddress = "127.0.0.1"\nproxyPort = %d\n'
          'socksParentProxy = "127.0.0.1:%d"\nsocksProxyType = socks5\ndomesticDomainsFile = "domestic-domains.dat"\n'
          'cnRangesFile = "cn-ranges.dat"\n' % (POLIPO_PORT, socks))
    p = procs.start("polipo", [polipo, "-c", "pconfig", "-m", mode], cwd=d)
    try:
        wait_port(POLIPO_PORT, p, "polipo")
        return fetches("http", POLIPO_PORT, origin_port)
    finally:
        procs.stop(p)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("polipo")
    polipo = os.path.abspath(parser.parse_args().polipo)
    work = tempfile.mkdtemp(prefix="pelmar-longlink-pool-")
    procs = Procs(work)
    origin = Origin(("127.0.0.1", 0), Small)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    origin_port = origin.server_address[1]
    results = []
    try:
        sshd_port, userkey = start_sshd(procs, work)
        for delay_ms, rate_mbit in LINKS:
            relay_port = free_port()
            ready = threading.Event()
            threading.Thread(target=run_relay, args=(relay_port, sshd_port, delay_ms / 1000, rate_mbit * 125000, ready),
                             daemon=True).start()
            ready.wait(10)
            socks = start_tunnel(procs, relay_port, userkey)
            tunnel = procs.items[-1][1]
            times = {"socks": [], "polipo": [], "bypass": []}
            for r in range(ROUNDS):
                order = ["socks", "polipo", "bypass"]
                order = order[r % 3:] + order[:r % 3]
                for way in order:
                    t = (fetches("socks", socks, origin_port) if way == "socks"
                         else through_polipo(procs, work, polipo, socks, origin_port,
                                             "bypass_cn" if way == "bypass" else "global"))
                    times[way].append(t)
                print("  %g ms / %g Mbit/s: round %d/%d done" % (delay_ms, rate_mbit, r + 1, ROUNDS),
                      file=sys.stderr, flush=True)
            procs.stop(tunnel)
            results.append((delay_ms, rate_mbit, statistics.median(times["socks"]), statistics.median(times["polipo"]),
                            statistics.median(times["bypass"])))
    finally:
        procs.stop_all()
        origin.shutdown()
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("%d fetches of %d B in sequence, each on a fresh client connection; tunnel ssh -C -D; medians of %d rounds"
          % (FETCHES, SMALL, ROUNDS))
    print("%-22s %12s %14s %14s %10s %18s" % ("link (one way, rate)", "limit s", "via SOCKS s", "via polipo s",
                                               "polipo/SOCKS", "bypass_cn direct s"))
    for delay_ms, rate_mbit, socks_t, polipo_t, bypass_t in results:
        limit = FETCHES * 2 * delay_ms / 1000
        print("%-22s %12.2f %14.2f %14.2f %10.2f %18.3f" % ("%g ms, %g Mbit/s" % (delay_ms, rate_mbit), limit,
                                                           socks_t, polipo_t, polipo_t / socks_t, bypass_t))
    for delay_ms, rate_mbit, socks_t, polipo_t, bypass_t in results:
        if delay_ms == 125:
            ratio = polipo_t / socks_t
            print("target on the 125 ms link: through polipo at most 0.55 of the time through SOCKS: %.2f %s"
                  % (ratio, "ok" if ratio <= 0.55 else "MISSED"))


if __name__ == "__main__":
    main()
