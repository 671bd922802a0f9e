#!/usr/bin/env python3
"""A page over a lossy long link: one TCP flow against several.

Run by tests/bench/longlink (as root: it makes network namespaces). Real TCP
between two network namespaces that this script makes, joined through
vde_switch and wirefilter (Debian's vde2): one switch with a tap in each
namespace, a third between them, and one wirefilter per direction (the one
towards the server delays, limits and loses only what goes to the server,
the other only what comes back), so each direction's queue is a process of
its own; never dpipe. Both namespaces' routes between them use CUBIC (the
default a Windows client and a Linux server use; the machine's own default
may differ). The link: BENCH_LINK="DELAY:MBIT:LOSS" (default 100 ms each way,
20 Mbit/s, 1 % loss each way).

The server's namespace holds a private sshd (key login for root) and the
origin, an HTTP/1.1 server with keep-alive; the client's holds the tunnels:
OpenSSH's "ssh -C -D" and eight plinkex.exe under Wine (a prefix of the
namespace's own, so their sockets are made there), each with its own SOCKS
listener, all up before the first measurement, as a tunnel is long before a
page loads. For each load a fresh native polipo (an empty pool) on
127.0.0.1:8123 of the client's namespace has the first N plinkex listeners as
its SOCKS parents.

A page: 30 objects of 27,500 bytes (825 KB, incompressible), loaded over 6
fresh client connections at once, each fetching 5 in sequence with
keep-alive, as a browser does:

  direct   6 TCP connections to the origin itself (the limit)
  ssh -D   6 connections through OpenSSH's SOCKS listener (the anchor)
  8123 xN  6 connections to polipo, whose parents are N plinkex.exe

each twice (BENCH_KINDS="idle busy"): the page alone, and the page while a
download runs through the same way (started 3 s before), as when a page is
opened while something else downloads: one TCP flow under loss keeps a small
window, and every channel on it shares that window.

Before the loads every tunnel's SSH connection carries BENCH_WARM_MB (default
2) MB, all at once, as the connection of a tunnel in use has carried traffic
before: TCP keeps the slow-start threshold its losses taught it for the
connection's life, while a fresh direct connection starts without one (Linux
saves no threshold for new connections by default). BENCH_WARM_MB=0 measures
fresh tunnels instead. Then BENCH_LOADS loads each (default 7), taking turns
(the order rotates every round); then one download of BENCH_BULK_MB (default
20) MB through each.
The round trip is measured idle and during the direct download.

    longlink_lossy.py PLINKEX_EXE POLIPO WINE_RUN
        (BENCH_LOADS=7, BENCH_CONNECTIONS="1 2 4 8", BENCH_BULK_MB=20,
         BENCH_WARM_MB=2, BENCH_KINDS="idle busy", BENCH_LINK=100:20:1)
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

LOADS = int(os.environ.get("BENCH_LOADS", "7"))
COUNTS = [int(n) for n in os.environ.get("BENCH_CONNECTIONS", "1 2 4 8").split()]
BULK_MB = float(os.environ.get("BENCH_BULK_MB", "20"))
WARM_MB = float(os.environ.get("BENCH_WARM_MB", "2"))
# The page alone ("idle"), and beside a download through the same way ("busy").
KINDS = os.environ.get("BENCH_KINDS", "idle busy").split()
BUSY_LEAD, BUSY_LEAD_BYTES = 3.0, 256 * 1024
DELAY_MS, RATE_MBIT, LOSS_PCT = (float(x) for x in os.environ.get("BENCH_LINK", "100:20:1").split(":"))
OBJECTS, OBJECT_BYTES, CONNECTIONS = 30, 27500, 6
BULK_GUARD = 600  # seconds one download may take before it is given up

# Private test addresses inside the namespaces this script makes.
CLIENT_ADDR, SERVER_ADDR = "10.240.40.1", "10.240.40.2"
ORIGIN_PORT, ECHO_PORT, SSHD_PORT, POLIPO_PORT = 80, 7, 22, 8123
CLONE_NEWNET = 0x40000000


def run(*cmd, check=True):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


# ---------------------------------------------------------------- the origin (server namespace)

def serve_origin():
    """Objects /obj/N, the download /bulk, and a one-byte echo for round trips."""
    import http.server
    import socketserver
    objects = os.urandom(OBJECT_BYTES)
    bulk = os.urandom(int(BULK_MB * 1e6)) if BULK_MB > 0 else b""
    warm = os.urandom(int(WARM_MB * 1e6)) if WARM_MB > 0 else b""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if self.path.endswith("/stream"):
                return self.stream()
            body = bulk if self.path.endswith("/bulk") else warm if self.path.endswith("/warm") else objects
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def stream(self):
            """A download that lasts until the client goes."""
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(1 << 34))
            self.end_headers()
            try:
                while True:
                    self.wfile.write(objects)
            except OSError:
                pass
            self.close_connection = True

        def log_message(self, *args):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True
        request_queue_size = 128

    def echo():
        with socket.socket() as ls:
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ls.bind((SERVER_ADDR, ECHO_PORT))
            ls.listen(16)
            while True:
                c, _ = ls.accept()

                def one(c=c):
                    with c:
                        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        while True:
                            b = c.recv(64)
                            if not b:
                                return
                            c.sendall(b)
                threading.Thread(target=one, daemon=True).start()

    threading.Thread(target=echo, daemon=True).start()
    Server((SERVER_ADDR, ORIGIN_PORT), Handler).serve_forever()


# ---------------------------------------------------------------- the link

class Namespaces:
    """Two namespaces joined by two wirefilters through three switches."""

    def __init__(self, work):
        tag = "%d" % os.getpid()
        self.client, self.server = "pelmar-lc-" + tag, "pelmar-ls-" + tag
        self.work, self.pids = work, []

    def up(self):
        d = self.work
        for ns in (self.client, self.server):
            run("ip", "netns", "add", ns)
        for ns, sw in ((self.client, "swc"), (self.server, "sws")):
            run("ip", "netns", "exec", ns, "vde_switch", "-t", "tap0", "-s", "%s/%s" % (d, sw), "-d",
                "-p", "%s/%s.pid" % (d, sw))
        run("vde_switch", "-s", d + "/swm", "-d", "-p", d + "/swm.pid")
        for sw in ("swc", "sws", "swm"):
            self.wait_file("%s/%s/ctl" % (d, sw))
        bw = int(RATE_MBIT * 125000)
        buf = max(64000, int(bw * 2 * DELAY_MS / 1000) * 2)  # twice the bandwidth-delay product
        for name, left, right, way in (("wf-up", "swc", "swm", "LR"), ("wf-down", "swm", "sws", "RL")):
            run("wirefilter", "-v", "%s/%s:%s/%s" % (d, left, d, right),
                "-d", "%s%g" % (way, DELAY_MS), "-b", "%s%d" % (way, bw), "-l", "%s%g" % (way, LOSS_PCT),
                "-c", "%s%d" % (way, buf), "--daemon", "--pidfile", "%s/%s.pid" % (d, name))
        for ns, addr in ((self.client, CLIENT_ADDR), (self.server, SERVER_ADDR)):
            ex = ("ip", "netns", "exec", ns)
            run(*ex, "ip", "link", "set", "lo", "up")
            run(*ex, "ip", "addr", "add", addr + "/24", "dev", "tap0")
            run(*ex, "ip", "link", "set", "tap0", "up")
            # CUBIC on the link, whatever the machine's default: a new
            # namespace may only choose among the allowed ones, a route may
            # name any.
            run(*ex, "ip", "route", "replace", "10.240.40.0/24", "dev", "tap0", "congctl", "cubic")

    @staticmethod
    def wait_file(path):
        end = time.monotonic() + 10
        while not os.path.exists(path):
            if time.monotonic() > end:
                raise RuntimeError(path + " did not appear")
            time.sleep(0.1)

    def down(self):
        for f in ("wf-up", "wf-down", "swm", "swc", "sws"):
            try:
                with open("%s/%s.pid" % (self.work, f)) as fh:
                    os.kill(int(fh.read().strip()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        for ns in (self.client, self.server):
            run("ip", "netns", "delete", ns, check=False)

    def enter_client(self):
        """This process (its main thread, and what it starts from now on) in
        the client's namespace."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + self.client, os.O_RDONLY)
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        os.close(fd)


# ---------------------------------------------------------------- processes

class Procs:
    def __init__(self, work):
        self.work, self.items = work, []

    def start(self, name, cmd, **kw):
        log = open(os.path.join(self.work, name + ".log"), "ab")
        p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True, **kw)
        self.items.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(15)
        if p in self.items:
            self.items.remove(p)

    def stop_all(self):
        for p in reversed(list(self.items)):
            self.stop(p)


def wait_port(host, port, proc, what, guard=60):
    end = time.monotonic() + guard
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("%s ended with code %s" % (what, proc.returncode))
        try:
            socket.create_connection((host, port), timeout=2).close()
            return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError("%s did not listen on %s:%d" % (what, host, port))


def start_sshd(procs, ns, work):
    os.makedirs("/run/sshd", exist_ok=True)
    hostkey, userkey = os.path.join(work, "hostkey"), os.path.join(work, "userkey")
    for k in (hostkey, userkey):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k], check=True)
    shutil.copy(userkey + ".pub", os.path.join(work, "authorized_keys"))
    conf = os.path.join(work, "sshd_config")
    with open(conf, "w") as f:
        f.write("Port %d\nListenAddress %s\nHostKey %s\nPidFile %s/sshd.pid\nAuthorizedKeysFile %s/authorized_keys\n"
                "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "UsePAM no\nStrictModes no\nAllowTcpForwarding yes\nMaxStartups 64\n"
                % (SSHD_PORT, SERVER_ADDR, hostkey, work, work))
    p = procs.start("sshd", ["ip", "netns", "exec", ns, "/usr/sbin/sshd", "-D", "-e", "-f", conf])
    return p, userkey


def start_tunnels(procs, args, work, userkey):
    """OpenSSH's ssh -D and max(COUNTS) plinkex.exe; their SOCKS ports."""
    ppk = userkey + ".ppk"
    subprocess.run(["puttygen", userkey, "-O", "private", "-o", ppk], check=True, capture_output=True)
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(work, "hostkey.pub")],
                         check=True, capture_output=True, text=True).stdout
    fingerprint = out.split()[1]
    ssh_port = 10050
    ssh = procs.start("ssh", ["ssh", "-C", "-N", "-D", "127.0.0.1:%d" % ssh_port, "-p", str(SSHD_PORT), "-i", userkey,
                              "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                              "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "root@" + SERVER_ADDR])
    wait_port("127.0.0.1", ssh_port, ssh, "ssh -D", guard=60)
    env = dict(os.environ, PELMAR_WINEPREFIX=os.path.join(work, "wineprefix"))
    ports = []
    for i in range(max(COUNTS)):
        port = 10060 + i
        p = procs.start("plinkex-%d" % i,
                        [args.wine_run, args.plinkex, SERVER_ADDR, "-N", "-ssh", "-2", "-batch", "-P", str(SSHD_PORT),
                         "-l", "root", "-i", "Z:" + ppk.replace("/", "\\"), "-hostkey", fingerprint, "-C",
                         "-D", "127.0.0.1:%d" % port], env=env)
        wait_port("127.0.0.1", port, p, "plinkex.exe %d" % i, guard=180)
        ports.append(port)
    return ssh_port, ports


# ---------------------------------------------------------------- measuring

def socks_connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise RuntimeError("SOCKS greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(SERVER_ADDR) + struct.pack("!H", ORIGIN_PORT))
    reply = b""
    while len(reply) < 10:
        piece = s.recv(10 - len(reply))
        if not piece:
            raise RuntimeError("SOCKS connection closed")
        reply += piece
    if reply[1] != 0:
        raise RuntimeError("SOCKS refused: %d" % reply[1])
    return s


def open_way(way):
    """A fresh client connection and the request line's target form."""
    kind, port = way
    if kind == "direct":
        s = socket.create_connection((SERVER_ADDR, ORIGIN_PORT), timeout=120)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s, ""
    if kind == "socks":
        return socks_connect(port), ""
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s, "http://%s" % SERVER_ADDR


def read_response(s, buf):
    while b"\r\n\r\n" not in buf:
        piece = s.recv(65536)
        if not piece:
            raise RuntimeError("closed in a response head")
        buf += piece
    head, buf = buf.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("response: %r" % head[:120])
    length = next(int(l.split(b":", 1)[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    pieces, have = [buf], len(buf)
    while have < length:
        piece = s.recv(1 << 20)
        if not piece:
            raise RuntimeError("closed in a body")
        pieces.append(piece)
        have += len(piece)
    buf = b"".join(pieces)
    return buf[length:], length


def page(way):
    """Seconds for OBJECTS objects over CONNECTIONS fresh connections at once."""
    errors = []
    share = OBJECTS // CONNECTIONS

    def one(first):
        try:
            s, prefix = open_way(way)
            with s:
                buf = b""
                for n in range(first, first + share):
                    s.sendall(b"GET %s/obj/%d HTTP/1.1\r\nHost: %s\r\n\r\n" % (prefix.encode(), n, SERVER_ADDR.encode()))
                    buf, _ = read_response(s, buf)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=one, args=(i * share,)) for i in range(CONNECTIONS)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError("page: %s" % errors[0])
    return time.monotonic() - start


def busy_page(way):
    """page() while a download runs through the same way, as when a page is
    opened while something else downloads: the download has at least
    BUSY_LEAD seconds and BUSY_LEAD_BYTES to settle first."""
    s, prefix = open_way(way)
    got = [0]

    def drain():
        try:
            while True:
                piece = s.recv(1 << 20)
                if not piece:
                    return
                got[0] += len(piece)
        except OSError:
            pass
    with s:
        s.sendall(b"GET %s/stream HTTP/1.1\r\nHost: %s\r\n\r\n" % (prefix.encode(), SERVER_ADDR.encode()))
        t = threading.Thread(target=drain, daemon=True)
        t.start()
        start = time.monotonic()
        time.sleep(BUSY_LEAD)
        while got[0] < BUSY_LEAD_BYTES and time.monotonic() - start < 60:
            time.sleep(0.1)
        if got[0] < BUSY_LEAD_BYTES:
            raise RuntimeError("the download beside the page did not get going: %d bytes in 60 s" % got[0])
        took = page(way)
        s.shutdown(socket.SHUT_RDWR)
    t.join(30)
    return took


def download(way, path="/bulk"):
    """MB/s of one download, from the request on; None when it took too long."""
    s, prefix = open_way(way)
    with s:
        s.settimeout(BULK_GUARD)
        start = time.monotonic()
        s.sendall(b"GET %s%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                  % (prefix.encode(), path.encode(), SERVER_ADDR.encode()))
        try:
            _, length = read_response(s, b"")
        except socket.timeout:
            return None
        return length / (time.monotonic() - start) / 1e6


def round_trips(n=5):
    """Seconds of one-byte round trips to the server's echo."""
    out = []
    with socket.create_connection((SERVER_ADDR, ECHO_PORT), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(n):
            t = time.monotonic()
            s.sendall(b"x")
            s.recv(1)
            out.append(time.monotonic() - t)
            time.sleep(0.3)
    return out


class Polipo:
    """A fresh native polipo on 8123 with the given SOCKS parents."""

    def __init__(self, procs, work, polipo, parents):
        self.procs = procs
        self.dir = tempfile.mkdtemp(dir=work)
        with open(os.path.join(self.dir, "pconfig"), "w") as f:
            f.write('proxyAddress = "127.0.0.1"\nproxyPort = %d\nsocksParentProxy = "%s"\nsocksProxyType = socks5\n'
                    % (POLIPO_PORT, ",".join("127.0.0.1:%d" % p for p in parents)))
        self.p = procs.start("polipo", [polipo, "-c", "pconfig"], cwd=self.dir)
        wait_port("127.0.0.1", POLIPO_PORT, self.p, "polipo")

    def stop(self):
        self.procs.stop(self.p)
        shutil.rmtree(self.dir, ignore_errors=True)


def measure(procs, args, work, ssh_port, plinkex_ports):
    names = ["direct", "ssh -D"] + ["8123 x%d" % n for n in COUNTS]
    ways = {"direct": ("direct", 0), "ssh -D": ("socks", ssh_port)}
    pages = {(k, n): [] for k in KINDS for n in names}

    def through(name, what):
        if not name.startswith("8123"):
            return what(ways[name])
        n = int(name.split("x")[1])
        px = Polipo(procs, work, args.polipo, plinkex_ports[:n])
        try:
            return what(("http", POLIPO_PORT))
        finally:
            px.stop()

    if WARM_MB > 0:
        start = time.monotonic()
        threads = [threading.Thread(target=download, args=(("socks", p), "/warm"))
                   for p in [ssh_port] + plinkex_ports]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("  every tunnel carried %g MB first (%.0f s)" % (WARM_MB, time.monotonic() - start),
              file=sys.stderr, flush=True)
    for kind in KINDS:
        for r in range(LOADS):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                pages[(kind, name)].append(through(name, busy_page if kind == "busy" else page))
            print("  %s load %d/%d: %s" % (kind, r + 1, LOADS, "  ".join("%s %.2f" % (n, pages[(kind, n)][-1])
                                                                       for n in names)), file=sys.stderr, flush=True)
    bulks, loaded_rtt = {}, []
    if BULK_MB > 0:
        for name in names:
            if name == "direct":
                stop = threading.Event()

                def sample():
                    while not stop.is_set():
                        try:
                            loaded_rtt.extend(round_trips(1))
                        except OSError:
                            pass
                        stop.wait(1)
                t = threading.Thread(target=sample, daemon=True)
                t.start()
                try:
                    bulks[name] = through(name, download)
                finally:
                    stop.set()
                    t.join(30)
            else:
                bulks[name] = through(name, download)
            print("  download %s: %s MB/s" % (name, "%.3f" % bulks[name] if bulks[name] else "given up"),
                  file=sys.stderr, flush=True)
    return names, pages, bulks, loaded_rtt


def report(names, pages, bulks, idle_rtt, loaded_rtt):
    rate = RATE_MBIT * 125000 / 1e6
    print()
    print("A page over a lossy long link: real TCP (CUBIC) between two network namespaces through wirefilter,")
    print("%g ms each way, %g Mbit/s, %g %% loss each way; round trip idle %.0f ms, during the download %s ms"
          % (DELAY_MS, RATE_MBIT, LOSS_PCT, statistics.median(idle_rtt) * 1000,
             "%.0f" % (statistics.median(loaded_rtt) * 1000) if loaded_rtt else "-"))
    print("page: %d objects of %d bytes (%d KB) over %d fresh connections at once; %d loads each, taking turns"
          % (OBJECTS, OBJECT_BYTES, OBJECTS * OBJECT_BYTES // 1000, CONNECTIONS, LOADS))
    print("tunnels: %s" % ("each SSH connection carried %g MB before the loads, as one in use has" % WARM_MB
                           if WARM_MB > 0 else "fresh SSH connections (no traffic before the loads)"))
    print("8123 xN: polipo (native) with N plinkex.exe under Wine as its SOCKS parents; ratios are times (lower is better)")
    print("idle: the page alone; busy: the page while a download runs through the same way (%g s ahead)" % BUSY_LEAD)
    for kind in KINDS:
        print()
        print("%-5s %-10s %8s %8s %8s %9s %9s" % (kind, "way", "page s", "min", "max", "/direct", "/ssh -D"))
        direct = statistics.median(pages[(kind, "direct")])
        anchor = statistics.median(pages[(kind, "ssh -D")])
        for name in names:
            v = pages[(kind, name)]
            m = statistics.median(v)
            print("%-5s %-10s %8.2f %8.2f %8.2f %9.2f %9.2f" % (kind, name, m, min(v), max(v), m / direct, m / anchor))
        for name in names:
            if name.startswith("8123"):
                m = statistics.median(pages[(kind, name)])
                ok = m <= 0.6 * anchor and m <= 1.5 * direct
                print("target %s %s: page at most 0.6x ssh -D and 1.5x direct: %.2fx ssh -D, %.2fx direct %s"
                      % (kind, name, m / anchor, m / direct, "ok" if ok else "missed"))
    if bulks:
        print()
        print("%-10s %12s %7s" % ("way", "%g MB MB/s" % BULK_MB, "/link"))
        for name in names:
            b = bulks.get(name)
            print("%-10s %12s %7s" % (name, "%.3f" % b if b else "given up", "%.3f" % (b / rate) if b else "-"))
    print()
    print("samples (s): " + json.dumps({"%s %s" % k: [round(x, 2) for x in v] for k, v in pages.items()}))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "origin":
        return serve_origin()
    parser = argparse.ArgumentParser()
    parser.add_argument("plinkex")
    parser.add_argument("polipo")
    parser.add_argument("wine_run")
    args = parser.parse_args()
    args.polipo = os.path.abspath(args.polipo)
    if os.geteuid() != 0:
        sys.exit("longlink_lossy.py makes network namespaces: run it as root")
    work = tempfile.mkdtemp(prefix="pelmar-lossy-")
    ns = Namespaces(work)
    procs = Procs(work)
    try:
        ns.up()
        procs.start("origin", ["ip", "netns", "exec", ns.server, sys.executable, os.path.abspath(__file__), "origin"])
        sshd, userkey = start_sshd(procs, ns.server, work)
        ns.enter_client()
        wait_port(SERVER_ADDR, ORIGIN_PORT, None, "origin", guard=60)
        wait_port(SERVER_ADDR, SSHD_PORT, sshd, "sshd", guard=30)
        idle_rtt = round_trips()
        ssh_port, plinkex_ports = start_tunnels(procs, args, work, userkey)
        print("link and %d tunnels up; idle round trip %.0f ms" % (1 + len(plinkex_ports),
                                                                   statistics.median(idle_rtt) * 1000),
              file=sys.stderr, flush=True)
        names, pages, bulks, loaded_rtt = measure(procs, args, work, ssh_port, plinkex_ports)
    finally:
        procs.stop_all()
        prefix = os.path.join(work, "wineprefix")
        subprocess.run(["env", "WINEPREFIX=" + prefix, "wineserver", "-k"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:  # the display tests/wine-run started for the prefix
            with open(prefix + ".xvfb") as f:
                os.kill(int(f.read().split()[0]), signal.SIGTERM)
        except (OSError, ValueError, IndexError):
            pass
        ns.down()
        shutil.rmtree(work, ignore_errors=True)
    report(names, pages, bulks, idle_rtt, loaded_rtt)


if __name__ == "__main__":
    main()
