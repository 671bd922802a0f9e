#!/usr/bin/env python3
"""What the SSH client's compression (-C, zlib) gives and costs over a long
link: plinkex.exe under Wine with and without -C, OpenSSH's "ssh -D" with and
without -C beside it, each behind a native polipo, as a browser uses them.

Run by tests/bench/longlink (BENCH_PARTS=compression). The user-space link
relay of longlink_pool.py (a fixed delay each way, a fixed rate each
direction) sits between the tunnels and the private loopback sshd of
proxy_bench.py ("0:0": no relay, the tunnels reach the sshd at once); the
origin listens on loopback at the server's side. Per link and tunnel, in
rounds (the order rotates every round; medians over rounds), on a tunnel of
its own each time:

  - text: a text-heavy page, one document of up to TEXT_BYTES of text (this
    checkout's own sources and documents, about 4x smaller under zlib), over
    http through polipo;
  - text https: the same page over https through a CONNECT tunnel of polipo:
    the SSH tunnel carries it encrypted, as it carries most of the web;
  - random: one download of incompressible bytes (as images and video are);
  - for each, MB/s from the request to the last byte, and the CPU seconds
    per MB of the SSH client (for plinkex its Wine process, not Wine's
    server) and of the server's sshd session.

"C/no" rows are each tunnel's figures with -C over the same without it
(speed: higher is better; CPU: lower is better).

    longlink_compression.py PLINKEX_EXE POLIPO WINE_RUN
        (BENCH_ROUNDS=3, BENCH_LINKS="75:20,125:50,10:200,0:0": one-way delay
         in ms and rate in Mbit/s, BENCH_TUNNELS="plinkex ssh")
"""
import argparse
import http.server
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import ssl
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exchanges_bench import open_tunnel  # noqa: E402
from longlink_pool import Origin  # noqa: E402
from longlink_tunnels import host_key_fingerprint, link_relay, read_response, start_tunnel, with_polipo  # noqa: E402
from proxy_bench import Procs, cpu_of, free_port, start_sshd, tree  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
LINKS = [tuple(float(x) for x in l.split(":"))
         for l in os.environ.get("BENCH_LINKS", "75:20,125:50,10:200,0:0").split(",")]
TUNNELS = os.environ.get("BENCH_TUNNELS", "plinkex ssh").split()
TEXT_BYTES = 2 * 1024 * 1024
RANDOM_BYTES = 12 * 1024 * 1024
WORKLOADS = {"text": (b"/text", False), "text https": (b"/text", True), "random": (b"/random", False)}
NAMES = {"plinkex": "plinkex.exe", "ssh": "OpenSSH ssh -D"}
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def page_text():
    """Up to TEXT_BYTES of text: this checkout's sources and documents, one
    after another."""
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "*.cpp", "*.h", "*.py", "*.md", "*.txt"],
                           capture_output=True, text=True, check=True).stdout.split()
    out = bytearray()
    for f in sorted(files):
        with open(os.path.join(ROOT, f), "rb") as fh:
            out += fh.read()
        if len(out) >= TEXT_BYTES:
            break
    return bytes(out[:TEXT_BYTES])


class Handler(http.server.BaseHTTPRequestHandler):
    """/text: the text page; /random: RANDOM_BYTES of noise."""
    protocol_version = "HTTP/1.1"
    text = page_text()
    noise = os.urandom(RANDOM_BYTES)

    def do_GET(self):
        if self.path.endswith("/text"):
            body, kind = self.text, "text/html"
        else:
            body, kind = self.noise, "application/octet-stream"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve_origin(work, ports, ready):
    """The origin in a process of its own: plain HTTP on ports[0], HTTPS
    (a self-signed certificate) on ports[1]."""
    plain = Origin(("127.0.0.1", 0), Handler)
    secure = Origin(("127.0.0.1", 0), Handler)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(work, "cert.pem"), os.path.join(work, "key.pem"))
    secure.socket = tls.wrap_socket(secure.socket, server_side=True)
    ports[0], ports[1] = plain.server_address[1], secure.server_address[1]
    threading.Thread(target=secure.serve_forever, daemon=True).start()
    ready.set()
    plain.serve_forever()


def fetch(port, origins, workload):
    """Seconds for one answer through polipo at `port`, from the request to its
    last byte: over http, or over https through a CONNECT tunnel."""
    path, secure = WORKLOADS[workload]
    origin = origins[1] if secure else origins[0]
    with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start = time.monotonic()
        if not secure:
            s.sendall(b"GET http://localhost:%d%s HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (origin, path, origin))
            read_response(s, b"")
            return time.monotonic() - start
        open_tunnel(s, b"localhost:%d" % origin)  # the server speaks first only after TLS's hello
        client = ssl.create_default_context()
        client.check_hostname, client.verify_mode = False, ssl.CERT_NONE
        with client.wrap_socket(s, server_hostname="localhost") as t:
            t.sendall(b"GET %s HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (path, origin))
            read_response(t, b"")
        return time.monotonic() - start


def sshd_sessions(sshd_pid):
    """The per-connection processes of the sshd (its whole tree but itself)."""
    return [p for p in tree(sshd_pid) if p != sshd_pid]


def size_of(workload):
    return len(Handler.text) if WORKLOADS[workload][0] == b"/text" else RANDOM_BYTES


def measure_tunnel(procs, work, args, tunnel, sshd_pid, origins, samples):
    """One tunnel of its own for each measurement, so that its CPU and the
    server's session are this measurement's alone: each workload once."""
    kind, compress, relay_port, userkey, ppk, fingerprint = tunnel
    before = set(sshd_sessions(sshd_pid))
    socks, client = start_tunnel(kind, procs, args, work, relay_port, userkey, ppk, fingerprint, compress)
    session = [p for p in sshd_sessions(sshd_pid) if p not in before]
    client_pids = tree(client.pid)
    try:
        for workload in WORKLOADS:
            c0, s0 = cpu_of(client_pids), cpu_of(session)
            took = with_polipo(procs, work, args.polipo, socks, lambda port: fetch(port, origins, workload))
            mb = size_of(workload) / 1e6
            for key, value in (("s", took), ("client", (cpu_of(client_pids) - c0) / mb),
                               ("sshd", (cpu_of(session) - s0) / mb)):
                samples.setdefault((kind, compress, workload, key), []).append(value)
    finally:
        procs.stop(client)
        procs.items.remove(next(i for i in procs.items if i[1] is client))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("plinkex")
    parser.add_argument("polipo")
    parser.add_argument("wine_run")
    args = parser.parse_args()
    args.plink = None
    args.polipo = os.path.abspath(args.polipo)
    work = tempfile.mkdtemp(prefix="pelmar-compression-")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", os.path.join(work, "key.pem"), "-out", os.path.join(work, "cert.pem")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs = Procs(work)
    ctx = multiprocessing.get_context("fork")
    ports, ready = ctx.Array("i", 2), ctx.Event()
    origin = ctx.Process(target=serve_origin, args=(work, ports, ready), daemon=True)
    origin.start()
    relays = [origin]
    results = {}  # (link, tunnel, compressed, workload, figure) -> median
    kinds = [(t, c) for t in TUNNELS for c in (True, False)]
    try:
        if not ready.wait(30):
            raise RuntimeError("the origin did not start")
        origins = (ports[0], ports[1])
        sshd_port, userkey = start_sshd(procs, work)
        sshd_pid = procs.items[-1][1].pid
        ppk = userkey + ".ppk"
        subprocess.run(["puttygen", userkey, "-O", "private", "-o", ppk], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        fingerprint = host_key_fingerprint(work)
        for link in LINKS:
            delay_ms, rate_mbit = link
            relay_port, relay = sshd_port, None
            if rate_mbit > 0:  # 0:0 is no link at all: the tunnels reach the sshd at once
                relay_port, relay_ready = free_port(), ctx.Event()
                relay = ctx.Process(target=link_relay, daemon=True,
                                    args=(relay_port, sshd_port, delay_ms / 1000, rate_mbit * 125000, relay_ready))
                relay.start()
                relays.append(relay)
                relay_ready.wait(10)
            samples = {}
            for r in range(ROUNDS):
                for kind, compress in kinds[r % len(kinds):] + kinds[:r % len(kinds)]:
                    measure_tunnel(procs, work, args, (kind, compress, relay_port, userkey, ppk, fingerprint),
                                   sshd_pid, origins, samples)
                print("  %s: round %d/%d done" % (link_name(link), r + 1, ROUNDS), file=sys.stderr, flush=True)
            if relay:
                relay.terminate()
            for key, values in samples.items():
                results[(link,) + key] = statistics.median(values)
    finally:
        procs.stop_all()
        for p in relays:
            p.terminate()
        shutil.rmtree(work, ignore_errors=True)
    report(results)


def link_name(link):
    return "no link" if link[1] <= 0 else "%g ms/%g Mbit" % link


def report(results):
    text = Handler.text
    print()
    print("Compression (-C) over a long link, through polipo; medians of %d rounds" % ROUNDS)
    print("text: one page of %.1f MB of text (zlib makes it %.1fx smaller), over http and over https (through "
          "CONNECT: the tunnel carries it encrypted); random: one download of %.1f MB of incompressible bytes"
          % (len(text) / 1e6, len(text) / len(zlib.compress(text, 6)), RANDOM_BYTES / 1e6))
    print("MB/s of each, and the CPU seconds per MB of the SSH client (plinkex: its Wine process) and of the "
          "server's sshd session; \"C/no\": the figure with -C over the one without")
    print("%-16s %-16s %-5s" % ("link", "tunnel", "-C") + "".join(
        " %13s %6s %6s" % (w + " MB/s", "client", "sshd") for w in WORKLOADS))
    for link in LINKS:
        for kind in TUNNELS:
            def row(compress):
                out = []
                for w in WORKLOADS:
                    f = lambda key: results[(link, kind, compress, w, key)]  # noqa: E731
                    out.append((size_of(w) / 1e6 / f("s"), f("client"), f("sshd")))
                return out
            on, off = row(True), row(False)
            for label, cells in (("yes", on), ("no", off)):
                print("%-16s %-16s %-5s" % (link_name(link), NAMES[kind], label) + "".join(
                    " %13.2f %6.3f %6.3f" % c for c in cells))
            print("%-16s %-16s %-5s" % (link_name(link), NAMES[kind], "C/no") + "".join(
                " %13.2f %6.2f %6.2f" % (a[0] / b[0], a[1] / max(b[1], 1e-3), a[2] / max(b[2], 1e-3))
                for a, b in zip(on, off)))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
