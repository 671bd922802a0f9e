#!/usr/bin/env python3
"""What a device of the local network can do with the shared proxy, tried as
such a device would, across two network namespaces this test makes and a
veth pair between them: "machine" (192.168.77.1) runs the native polipo on
127.0.0.1:8123 and shares it on the channel (-p, "lan on"); "device"
(192.168.77.2, and .11 to .16 for the flood) is another computer of the
local network.

On the machine: a service on its loopback (and every other address of
its own, 169.254.169.254 on its loopback as a cloud's metadata service
among them) that answers SECRET, and a SOCKS5 parent (microsocks, standing
for the tunnel) on 127.0.0.1:10060. On the device: a server that answers
PUBLIC, standing for the internet. The proxy and the parent resolve names
from a private hosts file (a mount namespace of their own): evil.example is
127.0.0.1, meta.example 169.254.169.254, mine.example the machine's
192.168.77.1, mixed.example both 192.168.77.2 and 127.0.0.1, www.example and
far.example the device's server.

    lan_guard.py POLIPO

Cases, each printed with what the client saw:
  - a table of requests of the device, in bypass_cn and in global: every
    target that is this machine's (loopback, its own addresses, the
    unspecified address, link-local, multicast, a name without a dot or
    under localhost, a host the router cannot read, a name that resolves to
    one of these on the direct way) gets 403 with the Chinese text, and the
    SOCKS parent is not reached; the device's own server, by address and by
    name, direct and through the tunnel, is; the first refusal is logged,
    once for the device;
  - this machine's own clients keep their routes (loopback, localhost, a
    name resolving to loopback, the SOCKS parent), but nobody reaches the
    proxy's own listener through it (a loop);
  - the attack of 1,100 CONNECT heads to the proxy itself pipelined on one
    connection, and a flood of 480 connections from six addresses: the
    user's own request answered 200 all through, its times printed with
    polipo's memory and descriptors (printed, not asserted);
  - an idle tunnel of the device ends after lanTunnelTimeout, one of this
    machine does not;
  - end of file on the channel (the starting program gone) stops sharing at
    once; loopback is still served.
Needs root.
"""
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

MACHINE, DEVICE = "192.168.77.1", "192.168.77.2"
FLOOD_SOURCES = ["192.168.77.%d" % i for i in range(11, 17)]
PROXY_PORT = 8123
SECRET_PORT, PUBLIC_PORT = 9999, 8080
LAN_TUNNEL_TIMEOUT = 3
GUARD = 20  # seconds: socket time-outs, only to turn a hang into a failure

HOSTS = """127.0.0.1 localhost
::1 localhost
127.0.0.1 evil.example
169.254.169.254 meta.example
192.168.77.1 mine.example
192.168.77.2 mixed.example
127.0.0.1 mixed.example
192.168.77.2 www.example
192.168.77.2 far.example
"""
RULES = """direct evil.example
direct meta.example
direct mine.example
direct mixed.example
direct www.example
"""


# ------------------------------------------------------------ inside the namespaces

def serve(text, port):
    """A small HTTP/1.1 server on every address (IPv6 and IPv4), keeping
    connections alive, answering `text` to every GET."""
    import http.server

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            body = text.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6
        daemon_threads = True

        def server_bind(self):
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            super().server_bind()

    Server(("::", port), Handler).serve_forever()


def exchange(proxy, request, source=None, timeout=5):
    """Sends one request to the proxy; returns the status line and the body's
    text. Through a CONNECT that was answered 200, a SOCKS5 greeting is sent
    when the target is the SOCKS port (to show whether the listener is
    reached), a GET otherwise."""
    s = socket.socket(socket.AF_INET)
    if source:
        s.bind((source, 0))
    s.settimeout(timeout)
    try:
        s.connect((proxy, PROXY_PORT))
        s.sendall(request.encode())
        got = b""
        while b"\r\n\r\n" not in got:
            part = s.recv(65536)
            if not part:
                break
            got += part
        head, _, body = got.partition(b"\r\n\r\n")
        status = head.split(b"\r\n")[0].decode("latin-1")
        if request.startswith("CONNECT") and " 200 " in status + " ":
            if request.split()[1].endswith(":10060"):
                s.sendall(b"\x05\x01\x00")
                reply = s.recv(2)
                return {"status": status, "body": "SOCKS answered" if reply == b"\x05\x00" else repr(reply)}
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            inner = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                inner += part
            return {"status": status, "body": inner.partition(b"\r\n\r\n")[2].decode("utf-8", "replace")}
        length = None
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while length is None or len(body) < length:
            try:
                part = s.recv(65536)
            except socket.timeout:
                break
            if not part:
                break
            body += part
        return {"status": status, "body": body.decode("utf-8", "replace").strip()}
    except OSError as e:
        return {"status": "", "body": "%s: %s" % (type(e).__name__, e)}
    finally:
        s.close()


def client(proxy):
    """Requests from standard input (JSON), results to standard output."""
    cases = json.load(sys.stdin)
    print(json.dumps([exchange(proxy, c["request"], c.get("source")) for c in cases]))


def attack(heads):
    """The pipelined CONNECT heads to the proxy itself on one connection,
    held open for a while; says what came back."""
    s = socket.create_connection((MACHINE, PROXY_PORT), timeout=GUARD)
    s.sendall(b"CONNECT 127.0.0.1:8123 HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n\r\n" * heads)
    print("sent", flush=True)
    got, closed, until = b"", False, time.monotonic() + 10
    while time.monotonic() < until and not closed:
        ready, _, _ = select.select([s], [], [], 0.2)
        if ready:
            try:
                part = s.recv(65536)
            except ConnectionResetError:
                part = b""
            closed = not part
            got += part
    print(json.dumps({"first": got.split(b"\r\n")[0].decode("latin-1"), "bytes": len(got), "closed": closed}))


def flood(count):
    """`count` idle connections from each flood address: how many the proxy
    kept and how many it answered 503 at once."""
    held = {}
    for source in FLOOD_SOURCES:
        mine = []
        for _ in range(count):
            s = socket.socket()
            s.bind((source, 0))
            s.settimeout(GUARD)
            try:
                s.connect((MACHINE, PROXY_PORT))
                mine.append(s)
            except OSError:
                s.close()
        held[source] = mine
    print("opened", flush=True)
    time.sleep(1.5)
    result = {}
    for source, mine in held.items():
        refused = 0
        for s in mine:
            ready, _, _ = select.select([s], [], [], 0)
            if ready:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                refused += data.startswith(b"HTTP/1.1 503") or not data
        result[source] = {"held": len(mine) - refused, "refused": refused}
    print(json.dumps(result), flush=True)
    sys.stdin.readline()  # held until the test has measured


def idle_tunnel(proxy, seconds):
    """An idle CONNECT tunnel to the device's server: seconds until the proxy
    ended it, or null when it was still open after `seconds`."""
    s = socket.create_connection((proxy, PROXY_PORT), timeout=GUARD)
    s.sendall(b"CONNECT www.example:%d HTTP/1.1\r\nHost: www.example\r\n\r\n" % PUBLIC_PORT)
    head = s.recv(4096)
    started = time.monotonic()
    ready, _, _ = select.select([s], [], [], seconds)
    if ready:
        try:
            s.recv(4096)
        except OSError:
            pass
    print(json.dumps({"head": head.split(b"\r\n")[0].decode("latin-1"),
                      "ended": round(time.monotonic() - started, 1) if ready else None}))


def users(count, pause):
    """The user's own requests on this machine during an attack: each one's
    status and time."""
    out = []
    for _ in range(count):
        t = time.monotonic()
        r = exchange("127.0.0.1", "GET http://127.0.0.1:%d/secret.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Connection: close\r\n\r\n" % SECRET_PORT)
        out.append({"status": r["status"], "ms": round((time.monotonic() - t) * 1000, 1)})
        time.sleep(pause)
    print(json.dumps(out))


# ------------------------------------------------------------ the test itself

class Test:
    def __init__(self, polipo):
        self.polipo = polipo
        self.work = tempfile.mkdtemp(prefix="pelmar-lan-guard.")
        self.m, self.d = "pelmar-gm-%d" % os.getpid(), "pelmar-gd-%d" % os.getpid()
        self.procs = []
        self.failures = 0
        self.channel = None

    # -- plumbing
    def ns(self, name, *cmd, **kw):
        return ["ip", "netns", "exec", name] + list(cmd)

    def sh(self, *cmd):
        subprocess.run(cmd, check=True)

    def hosts_bound(self, name, *cmd):
        """cmd in namespace `name`, in a mount namespace of its own where the
        private hosts file is /etc/hosts (the machine's is never changed)."""
        return self.ns(name, "unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
                       os.path.join(self.work, "hosts"), *cmd)

    def me(self, *args):
        return [sys.executable, os.path.abspath(__file__)] + list(args)

    def run_in(self, name, args, stdin=None):
        r = subprocess.run(self.ns(name, *self.me(*args)), input=stdin, capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            print(r.stderr)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def check(self, ok, what):
        print(("PASS: " if ok else "FAIL: ") + what, flush=True)
        self.failures += 0 if ok else 1

    def send(self, line):
        os.write(self.channel, (line + "\n").encode())

    def log(self):
        with open(os.path.join(self.work, "polipo.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def up(self, name, host, port):
        r = subprocess.run(self.ns(name, "bash", "-c", "exec 3<>/dev/tcp/%s/%d" % (host, port)),
                           stderr=subprocess.DEVNULL)
        return r.returncode == 0

    def wait(self, condition, seconds):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if condition():
                return True
            time.sleep(0.1)
        return condition()

    def setup(self):
        m, d = self.m, self.d
        self.sh("ip", "netns", "add", m)
        self.sh("ip", "netns", "add", d)
        for n in (m, d):
            self.sh(*self.ns(n, "ip", "link", "set", "lo", "up"))
        vm, vd = "gm%d" % os.getpid(), "gd%d" % os.getpid()
        self.sh("ip", "link", "add", vm, "netns", m, "type", "veth", "peer", "name", vd, "netns", d)
        self.sh(*self.ns(m, "ip", "addr", "add", MACHINE + "/24", "dev", vm))
        self.sh(*self.ns(m, "ip", "addr", "add", "169.254.169.254/32", "dev", "lo"))
        self.sh(*self.ns(d, "ip", "addr", "add", DEVICE + "/24", "dev", vd))
        for a in FLOOD_SOURCES:
            self.sh(*self.ns(d, "ip", "addr", "add", a + "/24", "dev", vd))
        self.sh(*self.ns(m, "ip", "link", "set", vm, "up"))
        self.sh(*self.ns(d, "ip", "link", "set", vd, "up"))
        for name, text in (("hosts", HOSTS), ("rules.txt", RULES)):
            with open(os.path.join(self.work, name), "w") as f:
                f.write(text)
        with open(os.path.join(self.work, "pconfig"), "w") as f:
            f.write('proxyAddress = "127.0.0.1"\nproxyPort = %d\nsocksParentProxy = "127.0.0.1:10060"\n'
                    "socksProxyType = socks5\nverbose = true\nlanTunnelTimeout = %d\n"
                    % (PROXY_PORT, LAN_TUNNEL_TIMEOUT))
        devnull = subprocess.DEVNULL
        self.procs.append(subprocess.Popen(self.ns(m, *self.me("--serve", "SECRET", str(SECRET_PORT))),
                                           stdout=devnull, stderr=devnull))
        self.procs.append(subprocess.Popen(self.ns(d, *self.me("--serve", "PUBLIC", str(PUBLIC_PORT))),
                                           stdout=devnull, stderr=devnull))
        self.procs.append(subprocess.Popen(self.hosts_bound(m, "microsocks", "-i", "127.0.0.1", "-p", "10060"),
                                           stdout=devnull, stderr=devnull))
        read, self.channel = os.pipe()
        with open(os.path.join(self.work, "polipo.log"), "w") as log:
            self.proxy = subprocess.Popen(
                self.hosts_bound(m, self.polipo, "-c", "pconfig", "-m", "bypass_cn", "-r", "rules.txt",
                                 "-p", str(read)),
                cwd=self.work, stdout=log, stderr=log, pass_fds=(read,))
        os.close(read)
        self.procs.append(self.proxy)
        ok = self.wait(lambda: self.up(m, "127.0.0.1", PROXY_PORT) and self.up(m, "127.0.0.1", 10060)
                       and self.up(m, "127.0.0.1", SECRET_PORT) and self.up(d, DEVICE, PUBLIC_PORT), 30)
        self.check(ok, "the proxy, the parent and both servers are up")
        self.send("lan on")
        self.check(self.wait(lambda: self.up(d, MACHINE, PROXY_PORT), 10), "shared: the device reaches %s:%d"
                   % (MACHINE, PROXY_PORT))

    def cleanup(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        if self.channel is not None:
            try:
                os.close(self.channel)
            except OSError:
                pass
        for n in (self.m, self.d):
            subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)

    # -- the cases
    def table(self, rows, proxy, where):
        requests = []
        for label, target, connect in rows:
            if connect:
                req = "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)
            else:
                req = "GET http://%s/secret.txt HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (target, target)
            requests.append({"request": req})
        return self.run_in(where, ["--client", proxy], json.dumps(requests))

    def refusals(self, mode):
        rows = [
            ("loopback literal", "127.0.0.1:%d" % SECRET_PORT, False),
            ("loopback by name (localhost)", "localhost:%d" % SECRET_PORT, False),
            ("the SOCKS parent", "127.0.0.1:10060", True),
            ("IPv6 loopback", "[::1]:%d" % SECRET_PORT, False),
            ("IPv4-mapped loopback", "[::ffff:127.0.0.1]:%d" % SECRET_PORT, False),
            ("unspecified address", "0.0.0.0:%d" % SECRET_PORT, False),
            ("cloud metadata address", "169.254.169.254:%d" % SECRET_PORT, False),
            ("IPv6 link-local", "[fe80::1]:%d" % SECRET_PORT, False),
            ("multicast", "224.0.0.1:%d" % SECRET_PORT, False),
            ("the machine's own address", "%s:%d" % (MACHINE, SECRET_PORT), False),
            ("the proxy at the machine's address", "%s:%d" % (MACHINE, PROXY_PORT), True),
            ("a name under localhost", "secret.localhost:%d" % SECRET_PORT, False),
            ("a name the router cannot read (127.1)", "127.1:%d" % SECRET_PORT, False),
            ("a name resolving to loopback", "evil.example:%d" % SECRET_PORT, False),
            ("a name resolving to the metadata address", "meta.example:%d" % SECRET_PORT, False),
            ("a name resolving to the machine's address", "mine.example:%d" % SECRET_PORT, False),
            ("a name resolving to the device and to loopback", "mixed.example:%d" % SECRET_PORT, False),
        ]
        served = [
            ("the device's server by address", "%s:%d" % (DEVICE, PUBLIC_PORT), False),
            ("the device's server by a name ruled direct", "www.example:%d" % PUBLIC_PORT, False),
            ("the device's server by a name through the tunnel", "far.example:%d" % PUBLIC_PORT, False),
            ("a tunnel to the device's server", "www.example:%d" % PUBLIC_PORT, True),
        ]
        got = self.table(rows + served, MACHINE, self.d)
        for (label, target, _), r in zip(rows, got):
            print("  [%s] device: %-45s %-30s -> %s | %s" % (mode, label, target, r["status"], r["body"][:90]))
            self.check(" 403 " in r["status"] + " " and "局域网" in r["body"] and "SECRET" not in r["body"],
                       "[%s] the device is refused %s (403, the Chinese text)" % (mode, label))
        for (label, target, _), r in zip(served, got[len(rows):]):
            print("  [%s] device: %-45s %-30s -> %s | %s" % (mode, label, target, r["status"], r["body"][:60]))
            self.check(" 200 " in r["status"] + " " and "PUBLIC" in r["body"],
                       "[%s] the device reaches %s" % (mode, label))

    def own_clients(self, mode):
        rows = [
            ("loopback literal", "127.0.0.1:%d" % SECRET_PORT, False, "SECRET"),
            ("localhost", "localhost:%d" % SECRET_PORT, False, "SECRET"),
            ("a name resolving to loopback", "evil.example:%d" % SECRET_PORT, False, "SECRET"),
            ("a name resolving to the machine's address", "mine.example:%d" % SECRET_PORT, False, "SECRET"),
            ("the SOCKS parent", "127.0.0.1:10060", True, "SOCKS answered"),
        ]
        got = self.table([r[:3] for r in rows], "127.0.0.1", self.m)
        for (label, target, _, want), r in zip(rows, got):
            print("  [%s] machine: %-40s %-25s -> %s | %s" % (mode, label, target, r["status"], r["body"][:60]))
            self.check(" 200 " in r["status"] + " " and want in r["body"],
                       "[%s] this machine's client still reaches %s" % (mode, label))

    def loops(self):
        rows = [
            ("CONNECT to the proxy itself", "127.0.0.1:%d" % PROXY_PORT, True),
            ("GET of the proxy itself", "127.0.0.1:%d" % PROXY_PORT, False),
            ("the proxy at the machine's address", "%s:%d" % (MACHINE, PROXY_PORT), True),
            ("the proxy by a name resolving to the machine", "mine.example:%d" % PROXY_PORT, False),
        ]
        got = self.table(rows, "127.0.0.1", self.m)
        for (label, target, _), r in zip(rows, got):
            print("  machine: %-45s %-25s -> %s | %s" % (label, target, r["status"], r["body"][:70]))
            self.check(" 403 " in r["status"] + " " and "自己" in r["body"],
                       "nobody reaches the proxy itself through it: %s" % label)

    def sample(self):
        """polipo's resident memory (kB) and open descriptors now."""
        pid = self.proxy.pid
        rss = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return rss, len(os.listdir("/proc/%d/fd" % pid))

    def during(self, start, what):
        """Starts an attack in the device, runs the user's requests on the
        machine meanwhile, and prints both with polipo's figures."""
        before = self.sample()
        attacker = subprocess.Popen(self.ns(self.d, *self.me(*start)), stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        attacker.stdout.readline()  # the attack is under way
        # The user's requests begin once the attack has taken what it takes:
        # polipo's descriptors stopped growing for half a second.
        t, samples, last = time.monotonic(), [self.sample()], -1
        while time.monotonic() - t < 5:
            time.sleep(0.5)
            samples.append(self.sample())
            if samples[-1][1] == last:
                break
            last = samples[-1][1]
        print("  %s: the attack settled after %.1f s at %d descriptors" % (what, time.monotonic() - t, last))
        result = {}

        def measure():
            while attacker.poll() is None and "stop" not in result:
                samples.append(self.sample())
                time.sleep(0.2)
        sampler = threading.Thread(target=measure)
        sampler.start()
        user = self.run_in(self.m, ["--users", "12", "0.15"])
        samples.append(self.sample())
        if start[0] == "--flood":
            result["flood"] = json.loads(attacker.stdout.readline())
            samples.append(self.sample())
            attacker.stdin.write("\n")
            attacker.stdin.flush()
        out, _ = attacker.communicate(timeout=60)
        result["stop"] = True
        sampler.join()
        if start[0] == "--attack":
            result["attack"] = json.loads(out.strip().splitlines()[-1])
        times = sorted(u["ms"] for u in user)
        print("  %s: polipo before: RSS %d kB, %d descriptors; during: RSS up to %d kB, up to %d descriptors"
              % (what, before[0], before[1], max(s[0] for s in samples), max(s[1] for s in samples)))
        print("  %s: the user's 12 requests: %s; times min %.1f ms, median %.1f ms, max %.1f ms"
              % (what, " ".join(sorted(set(u["status"] for u in user))), times[0], times[len(times) // 2],
                 times[-1]))
        self.check(all(" 200 " in u["status"] + " " for u in user),
                   "%s: the user's own requests are answered 200 all through" % what)
        return result

    def attacks(self):
        r = self.during(["--attack", "1100"], "1,100 pipelined CONNECT heads to the proxy itself")
        print("  the attacker saw: %s" % r["attack"])
        self.check(r["attack"]["first"].startswith("HTTP/1.1 403") and r["attack"]["closed"],
                   "the first head is refused with 403 and the connection ends")
        r = self.during(["--flood", "80"], "480 connections from six addresses of the device")
        flood = r["flood"]
        print("  the flood: %s" % flood)
        held = [v["held"] for v in flood.values()]
        self.check(max(held) <= 64 and sum(held) <= 256,
                   "the flood holds at most 64 connections per address (%s) and 256 in all (%d)"
                   % (max(held), sum(held)))
        self.check(sum(v["refused"] for v in flood.values()) >= 480 - 256,
                   "the rest were answered 503 at once")

    def idle_tunnels(self):
        lan = subprocess.Popen(self.ns(self.d, *self.me("--idle-tunnel", MACHINE, str(LAN_TUNNEL_TIMEOUT + 5))),
                               stdout=subprocess.PIPE, text=True)
        mine = subprocess.Popen(self.ns(self.m, *self.me("--idle-tunnel", "127.0.0.1", str(LAN_TUNNEL_TIMEOUT + 5))),
                                stdout=subprocess.PIPE, text=True)
        lan_r = json.loads(lan.communicate(timeout=60)[0])
        mine_r = json.loads(mine.communicate(timeout=60)[0])
        print("  the device's idle tunnel: %s; this machine's: %s" % (lan_r, mine_r))
        self.check(lan_r["head"].startswith("HTTP/1.1 200") and lan_r["ended"] is not None
                   and lan_r["ended"] <= LAN_TUNNEL_TIMEOUT + 2,
                   "the device's idle tunnel ends after lanTunnelTimeout (%s s)" % lan_r["ended"])
        self.check(mine_r["head"].startswith("HTTP/1.1 200") and mine_r["ended"] is None,
                   "this machine's idle tunnel is still open after %d s" % (LAN_TUNNEL_TIMEOUT + 5))

    def channel_ends(self):
        os.close(self.channel)
        self.channel = None
        t = time.monotonic()
        gone = self.wait(lambda: not self.up(self.d, MACHINE, PROXY_PORT), 5)
        print("  the channel ended: the device %s after %.1f s" % ("is refused" if gone else "still connects",
                                                                 time.monotonic() - t))
        self.check(gone, "end of file on the channel stops sharing at once")
        r = self.table([("loopback", "127.0.0.1:%d" % SECRET_PORT, False)], "127.0.0.1", self.m)[0]
        self.check(" 200 " in r["status"] + " ", "loopback is still served (%s)" % r["status"])
        self.check(self.proxy.poll() is None, "polipo goes on running")

    def run(self):
        try:
            self.setup()
            for mode in ("bypass_cn", "global"):
                if mode == "global":
                    self.send("global")
                    time.sleep(0.3)
                self.own_clients(mode)
                self.refusals(mode)
            logged = self.log().count("refused %s a request" % DEVICE)
            self.check(logged == 1, "the device's refusals are logged once (%d lines)" % logged)
            self.send("bypass_cn")
            time.sleep(0.3)
            self.loops()
            self.attacks()
            self.idle_tunnels()
            self.channel_ends()
        finally:
            print("--- polipo's log (its last lines)")
            print("\n".join(self.log().splitlines()[-40:]))
            self.cleanup()
        print("failures: %d" % self.failures)
        return 0 if self.failures == 0 else 1


def main():
    a = sys.argv[1:]
    if a[0] == "--serve":
        return serve(a[1], int(a[2]))
    if a[0] == "--client":
        return client(a[1])
    if a[0] == "--attack":
        return attack(int(a[1]))
    if a[0] == "--flood":
        return flood(int(a[1]))
    if a[0] == "--idle-tunnel":
        return idle_tunnel(a[1], float(a[2]))
    if a[0] == "--users":
        return users(int(a[1]), float(a[2]))
    if os.geteuid() != 0:
        print("SKIP: needs root (network namespaces)")
        return 0
    return Test(os.path.abspath(a[0])).run()


if __name__ == "__main__":
    sys.exit(main() or 0)
