#!/usr/bin/env python3
"""End-to-end tests of polipo, the local HTTP proxy.

Runs the built program (natively, or under Wine through tests/wine-run with
--runner) with pconfig files of its own on free loopback ports, behind a real
SOCKS5 server (microsocks), and talks to it with real clients: curl and raw
sockets. The origin servers are small asyncio servers in this process that
answer with every body framing (Content-Length, chunked, close-delimited),
echo request bodies, report the request head they saw, or never answer.
Everything stays on 127.0.0.1 and ::1.

    proxy_e2e.py [--runner tests/wine-run] PATH/TO/polipo[.exe]
"""
import argparse
import asyncio
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
from pelmar_test import checks  # noqa: E402

# The tree this script is in (the converter of the tables lives there too).
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ARGS = None
CURL_ENV = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
STARTUP_GUARD = 180  # seconds: a fresh Wine prefix may take a while; only a hang guard
IO_GUARD = 60        # seconds: socket time-outs, only to turn a hang into a failure


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def payload(n, seed=0):
    """n deterministic bytes that differ by seed and by position."""
    block = bytes(((i * 31 + seed * 7 + (i >> 8)) & 0xFF) for i in range(65536 + 256))
    out = bytearray()
    off = seed % 256
    while len(out) < n:
        out += block[off:off + 65536]
    return bytes(out[:n])


# ---------------------------------------------------------------- origin servers

async def read_head(reader):
    data = await reader.readuntil(b"\r\n\r\n")
    lines = data.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
    return data, method, target, version, headers


def header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


async def read_body(reader, writer, headers):
    if (header(headers, "Expect") or "").lower() == "100-continue":
        writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        await writer.drain()
    te = header(headers, "Transfer-Encoding")
    if te and "chunked" in te.lower():
        body = bytearray()
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                while (await reader.readuntil(b"\r\n")) != b"\r\n":
                    pass
                return bytes(body)
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    length = int(header(headers, "Content-Length") or 0)
    return await reader.readexactly(length) if length else b""


# Responses written as they are by /raw/<index>, in pieces, each followed by
# what a client must read through the proxy: (status, body); status 502 means
# the proxy must refuse the response.
RAW_RESPONSES = [
    # chunked beside Content-Length: chunked wins, Content-Length is dropped
    ([b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", b"5\r\nhello\r\n0\r\n\r\n"],
     (200, b"hello")),
    # Connection naming the framing field does not remove it
    ([b"HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 6\r\n\r\nabcdef"], (200, b"abcdef")),
    ([b"HTTP/1.1 200 OK\r\nConnection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n",
      b"3\r\nxyz\r\n0\r\n\r\n"], (200, b"xyz")),
    # one Content-Length value, however it came
    ([b"HTTP/1.1 200 OK\r\nContent-Length: 10, 10\r\n\r\n0123456789"], (200, b"0123456789")),
    ([b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nwxyz"], (200, b"wxyz")),
    ([b"HTTP/1.1 200 OK\r\nContent-Length: 4, 5\r\n\r\nwxyz"], (502, None)),
    # lenient chunk framing (bare LF, extensions, trailers with bare LF) is re-emitted strictly
    ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"2;a=b;c\nhi\n", b"1 ; x=\"y\"\r\n!\r\n",
      b"0\nX-Sum: 3\n\n"], (200, b"hi!")),
    # framing of a bodiless status is not invented
    ([b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"], (204, b"")),
]


class Origin:
    """HTTP/1.1 origin server with keep-alive; routes by path."""

    def __init__(self):
        self.connections = 0
        self.open = 0
        self.hits = {}
        self.on_connection = {}  # target: the connection number of each request

    async def handle(self, reader, writer):
        self.connections += 1
        self.open += 1
        conn_id = self.connections
        try:
            while True:
                try:
                    raw, method, target, version, headers = await read_head(reader)
                except (asyncio.IncompleteReadError, ConnectionError):
                    return
                parts = target.split("/")
                route = parts[1] if len(parts) > 1 else ""
                n = int(parts[2]) if len(parts) > 2 and parts[2].isdigit() else 0
                self.hits[target] = self.hits.get(target, 0) + 1
                self.on_connection.setdefault(target, []).append(conn_id)
                if route == "vanish":
                    return  # closes as the request arrives
                if route == "early413":
                    # Answers before the body, reads a little more of it, then
                    # stops reading and resets the connection.
                    writer.write(b"HTTP/1.1 413 Content Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"
                                 b"too big\n")
                    await writer.drain()
                    end = time.monotonic() + 0.3
                    while time.monotonic() < end:
                        try:
                            await asyncio.wait_for(reader.read(65536), 0.1)
                        except asyncio.TimeoutError:
                            pass
                    sock = writer.get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                body = await read_body(reader, writer, headers)
                head_only = method == "HEAD"
                if route == "pieces":
                    # Each size line, payload and CRLF a write of its own, many
                    # chunks of one byte: the proxy gets reads of framing alone.
                    data = payload(n, 4)
                    writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                    pos, sizes, i = 0, (1, 1, 2, 1, 7, 1, 300, 1, 1), 0
                    while pos < len(data):
                        piece = data[pos:pos + sizes[i % len(sizes)]]
                        for part in (b"%x%s\r\n" % (len(piece), b";e=1" if i % 3 == 0 else b""), piece, b"\r\n"):
                            writer.write(part)
                            await writer.drain()
                            await asyncio.sleep(0.001)
                        pos, i = pos + len(piece), i + 1
                    for part in (b"0\r\n", b"\r\n"):
                        writer.write(part)
                        await writer.drain()
                        await asyncio.sleep(0.001)
                    continue
                if route == "raw":
                    for part in RAW_RESPONSES[n][0]:
                        writer.write(part)
                        await writer.drain()
                        await asyncio.sleep(0.01)
                    continue
                if route == "closeidle":
                    # Keep-alive answer, then the server closes the idle connection.
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                    await writer.drain()
                    await asyncio.sleep(0.2)
                    return
                if route == "stray":
                    # Answers the HEAD, then 200 ms later sends a second
                    # response nobody asked for on the idle connection.
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")
                    await writer.drain()
                    await asyncio.sleep(0.2)
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray")
                    await writer.drain()
                    continue
                if route in ("pause", "events", "cutmid"):
                    # /pause/N/MS: N bytes, the second half MS ms after the
                    # first; /events/N/MS: server-sent events, a chunked
                    # stream of two events MS ms apart; /cutmid/N: half of
                    # N bytes, then a reset.
                    data, wait = payload(n, 6), int(parts[3]) / 1000 if len(parts) > 3 else 0
                    if route == "events":
                        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                     b"Transfer-Encoding: chunked\r\n\r\n")
                        halves = [b"data: one\n\n", b"data: two\n\n"]
                        halves = [b"%x\r\n%s\r\n" % (len(h), h) for h in halves]
                        halves[1] += b"0\r\n\r\n"
                    else:
                        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
                        halves = [data[:n // 2], data[n // 2:]]
                    writer.write(halves[0])
                    await writer.drain()
                    if route == "cutmid":
                        sock = writer.get_extra_info("socket")
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        return
                    await asyncio.sleep(wait)
                    writer.write(halves[1])
                    await writer.drain()
                    continue
                if route == "latehead":
                    await asyncio.sleep(n / 1000)
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate")
                    await writer.drain()
                    continue
                if route == "bighead":
                    writer.write(b"HTTP/1.1 200 OK\r\nX-Big: %s\r\nContent-Length: 2\r\n\r\nok" % (b"b" * 70000))
                    await writer.drain()
                    continue
                if route == "slow":
                    await asyncio.sleep(0.5)
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow")
                    await writer.drain()
                    continue
                if route == "noreply":
                    await reader.read()
                    return
                if route == "len":
                    data = payload(n, 1)
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
                    if not head_only:
                        writer.write(data)
                elif route == "chunked":
                    data = payload(n, 2)
                    out = bytearray(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                    pos, step = 0, 1
                    while pos < len(data):
                        piece = data[pos:pos + step]
                        out += b"%x;ext=1\r\n" % len(piece) + piece + b"\r\n"
                        pos += len(piece)
                        step = step * 7 % 70001 + 1
                    out += b"0\r\nX-Trailer: done\r\n\r\n"
                    writer.write(bytes(out))
                elif route == "close":
                    writer.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + payload(n, 3))
                    await writer.drain()
                    writer.close()
                    return
                elif route == "forbid":
                    # Forbids reuse but keeps the connection: a request that
                    # came on it anyway would show.
                    version = b"HTTP/1.0" if parts[3:] == ["1.0"] else b"HTTP/1.1"
                    writer.write(version + b" 200 OK\r\n%sContent-Length: %d\r\n\r\n"
                                 % (b"" if version == b"HTTP/1.0" else b"Connection: close\r\n", n) + payload(n, 1))
                elif route == "echo":
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Method: %s\r\n\r\n"
                                 % (len(body), method.encode()) + body)
                elif route == "headers":
                    text = json.dumps({"head": raw.decode("latin-1")}).encode()
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: x-origin-hop\r\n"
                                 b"X-Origin-Hop: 1\r\nKeep-Alive: timeout=99\r\n\r\n" % len(text) + text)
                elif route == "connections":
                    text = str(self.connections).encode()
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text)
                else:
                    writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                await writer.drain()
                if (header(headers, "Connection") or "").lower() == "close":
                    writer.close()
                    return
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.open -= 1
            writer.close()


async def socks_then_reset(reader, writer):
    """A SOCKS5 parent whose every tunnel is reset after its first bytes (a
    real parent such as microsocks turns a reset into a clean end)."""
    try:
        await reader.readexactly(3)
        writer.write(b"\x05\x00")
        head = await reader.readexactly(5)
        await reader.readexactly({1: 3 + 2, 4: 15 + 2, 3: head[4] + 2}[head[3]])
        writer.write(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50")
        await writer.drain()
        await reader.read(100)
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        writer.close()


class Counter:
    """A listener that only counts the connections it gets (a SOCKS parent
    that must never be asked)."""

    def __init__(self):
        self.count = 0

    async def handle(self, reader, writer):
        self.count += 1
        writer.close()


async def echo_handler(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        writer.write_eof()
        await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


class ServerThread:
    """An asyncio loop in a thread running the test servers."""

    def __init__(self, workdir):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.origin = Origin()
        self.origin2 = Origin()  # a second host, for counts of its own
        self.origin3 = Origin()  # a third, whose idle connections no other test leaves
        self.http3_port = free_port()
        self.http2_port = free_port()
        self.http_port = free_port()
        self.http6_port = free_port(socket.AF_INET6, "::1")
        self.tls_port = free_port()
        self.echo_port = free_port()
        self.reset_port = free_port()
        self.counter = Counter()
        self.counter_port = free_port()
        cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)

        async def start():
            return [
                await asyncio.start_server(self.origin.handle, "127.0.0.1", self.http_port, backlog=1024),
                await asyncio.start_server(self.origin2.handle, "127.0.0.1", self.http2_port),
                await asyncio.start_server(self.origin3.handle, "127.0.0.1", self.http3_port),
                await asyncio.start_server(self.origin.handle, "::1", self.http6_port),
                await asyncio.start_server(self.origin.handle, "127.0.0.1", self.tls_port, ssl=tls),
                await asyncio.start_server(echo_handler, "127.0.0.1", self.echo_port),
                await asyncio.start_server(socks_then_reset, "127.0.0.1", self.reset_port),
                await asyncio.start_server(self.counter.handle, "127.0.0.1", self.counter_port),
            ]
        self.servers = asyncio.run_coroutine_threadsafe(start(), self.loop).result(30)

    def stop(self):
        async def stop():
            for s in self.servers:
                s.close()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)


# ---------------------------------------------------------------- the proxy

def proxy_command(config):
    cmd = [ARGS.program, "-c", config]
    return ([ARGS.runner] if ARGS.runner else []) + cmd


def run_to_exit(workdir, text):
    """Runs the program on a pconfig that must be refused; returns (code, stderr)."""
    path = os.path.join(workdir, "pconfig-bad")
    with open(path, "w") as f:
        f.write(text)
    p = subprocess.run(proxy_command("pconfig-bad"), cwd=workdir, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=STARTUP_GUARD)
    return p.returncode, p.stderr.decode("utf-8", "replace")


class Proxy:
    def __init__(self, workdir, name, settings, bom=False, prefix=()):
        self.port = free_port()
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "pconfig"), "wb") as f:
            f.write((b"\xef\xbb\xbf" if bom else b"") + (
                "# test configuration\nproxyAddress = \"127.0.0.1\"\nproxyPort = %d\n%s" % (self.port, settings)).encode())
        self.errfile = open(os.path.join(self.dir, "stderr.txt"), "w+b")
        self.proc = subprocess.Popen(list(prefix) + proxy_command("pconfig"), cwd=self.dir, stdout=subprocess.DEVNULL,
                                     stderr=self.errfile, start_new_session=True)

    def wait_ready(self):
        deadline = time.monotonic() + STARTUP_GUARD
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("polipo ended with %s: %s" % (self.proc.returncode, self.stderr()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=2).close()
                return
            except OSError:
                time.sleep(0.3)
        raise RuntimeError("polipo did not start listening")

    def rss_kib(self):
        """Resident memory of the proxy process (native runs only), or None."""
        if ARGS.runner:
            return None
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return None

    def stderr(self):
        self.errfile.flush()
        self.errfile.seek(0)
        return self.errfile.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(30)
        self.errfile.close()


def connect(proxy):
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=IO_GUARD)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Reader:
    """Reads HTTP responses from a socket, honouring every framing."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def _exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def response(self, head_only=False):
        while True:
            status_line = self._line().decode("latin-1")
            headers = {}
            while True:
                line = self._line()
                if not line:
                    break
                name, _, value = line.decode("latin-1").partition(":")
                headers.setdefault(name.strip().lower(), []).append(value.strip())
            status = int(status_line.split(" ")[1])
            if status >= 200:
                break
        if head_only or status in (204, 304):
            return status, headers, b""
        if "chunked" in ",".join(headers.get("transfer-encoding", [])).lower():
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    return status, headers, body
                body += self._exact(size)
                self._exact(2)
        if "content-length" in headers:
            return status, headers, self._exact(int(headers["content-length"][0]))
        try:
            while True:
                self._fill()
        except EOFError:
            pass
        body, self.buf = self.buf, b""
        return status, headers, body

    def at_eof(self):
        """True when the peer closed (or reset) without sending more."""
        try:
            self._fill()
            return False
        except (EOFError, ConnectionResetError):
            return True


def request(proxy, raw, head_only=False):
    with connect(proxy) as s:
        s.sendall(raw)
        return Reader(s).response(head_only)


def curl(proxy, *args, guard=IO_GUARD):
    cmd = ["curl", "-sS", "--max-time", str(guard), "-x", "http://127.0.0.1:%d" % proxy.port] + list(args)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=CURL_ENV, timeout=guard * 2)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


# ---------------------------------------------------------------- tests

class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="polipo-e2e-")
        cls.servers = ServerThread(cls.work)
        cls.socks_port = free_port()
        cls.socks = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(cls.socks_port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        parent = 'socksParentProxy = "127.0.0.1:%d"\nsocksProxyType = socks5\n' % cls.socks_port
        cls.proxy = Proxy(cls.work, "main", parent + "someUnknownSetting = 1\n")
        cls.short = Proxy(cls.work, "short", parent + "clientTimeout = 3\nserverTimeout = 3\n", bom=True)
        cls.down = Proxy(cls.work, "down", 'socksParentProxy = "127.0.0.1:%d"\n' % free_port())
        # Its SOCKS parent only counts connections: nothing may ever reach it.
        cls.quiet = Proxy(cls.work, "quiet", 'socksParentProxy = "127.0.0.1:%d"\nclientTimeout = 3\n'
                          % cls.servers.counter_port)
        cls.small = Proxy(cls.work, "small", parent + "maxConnections = 50\n")
        cls.resetting = Proxy(cls.work, "resetting", 'socksParentProxy = "127.0.0.1:%d"\n' % cls.servers.reset_port)
        # The first byte of an answer within 2 s; after it, silences of up to 5 s.
        cls.waiting = Proxy(cls.work, "waiting", parent + "serverTimeout = 2\nidleTimeout = 5\n")
        cls.all = (cls.proxy, cls.short, cls.down, cls.quiet, cls.small, cls.resetting, cls.waiting)
        for p in cls.all:
            p.wait_ready()
        cls.base = "http://127.0.0.1:%d" % cls.servers.http_port

    @classmethod
    def tearDownClass(cls):
        for p in cls.all:
            p.stop()
        cls.socks.terminate()
        cls.socks.wait(30)
        cls.servers.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def tearDown(self):
        # Whatever a test did, the proxies must still be up.
        for p in self.all:
            self.assertIsNone(p.proc.poll(), p.stderr())

    # -- plain requests --------------------------------------------------

    def test_get_with_every_response_framing(self):
        cases = [("/len/0", payload(0, 1)), ("/len/1", payload(1, 1)), ("/len/300000", payload(300000, 1)),
                 ("/chunked/100000", payload(100000, 2)), ("/chunked/1", payload(1, 2)),
                 ("/close/250000", payload(250000, 3))]
        for path, expected in cases:
            with self.subTest(path=path):
                code, out, err = curl(self.proxy, self.base + path)
                self.assertEqual(code, 0, err)
                self.assertEqual(out, expected)

    def test_http10_client_gets_chunked_body_decoded(self):
        with connect(self.proxy) as s:
            s.sendall(b"GET %s/chunked/70000 HTTP/1.0\r\n\r\n" % self.base.encode())
            r = Reader(s)
            status, headers, body = r.response()
            self.assertEqual(status, 200)
            self.assertNotIn("transfer-encoding", headers)
            self.assertEqual(body, payload(70000, 2))

    def test_head_then_get_on_the_same_connection(self):
        with connect(self.proxy) as s:
            r = Reader(s)
            s.sendall(b"HEAD %s/len/5000 HTTP/1.1\r\nHost: x\r\n\r\n" % self.base.encode())
            status, headers, body = r.response(head_only=True)
            self.assertEqual((status, headers["content-length"], body), (200, ["5000"], b""))
            s.sendall(b"GET %s/len/5000 HTTP/1.1\r\nHost: x\r\n\r\n" % self.base.encode())
            status, headers, body = r.response()
            self.assertEqual(body, payload(5000, 1))

    def test_post_put_with_every_request_framing(self):
        data_path = os.path.join(self.work, "post.bin")
        data = payload(1_500_000, 9)
        with open(data_path, "wb") as f:
            f.write(data)
        cases = [
            ("length", ["--data-binary", "@" + data_path, "-H", "Expect:"]),
            ("chunked", ["--data-binary", "@" + data_path, "-H", "Transfer-Encoding: chunked"]),
            ("100-continue", ["--data-binary", "@" + data_path, "-H", "Expect: 100-continue"]),
            ("put", ["-T", data_path]),
        ]
        for name, extra in cases:
            with self.subTest(framing=name):
                code, out, err = curl(self.proxy, *extra, self.base + "/echo")
                self.assertEqual(code, 0, err)
                self.assertEqual(out, data)
        status, headers, body = request(self.proxy, b"POST %s/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                                        % self.base.encode())
        self.assertEqual((status, body), (200, b""))

    def test_keep_alive_reuses_client_and_server_connections(self):
        before = int(curl(self.proxy, self.base + "/connections")[1])
        code, out, err = curl(self.proxy, "-w", "[%{num_connects}]", "-o", "/dev/null", "-o", "/dev/null",
                              "-o", "/dev/null", self.base + "/len/10", self.base + "/chunked/10", self.base + "/len/20")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.decode(), "[1][0][0]")
        after = int(curl(self.proxy, self.base + "/connections")[1])
        # The idle upstream connection of the first query serves all that follow.
        self.assertEqual(after - before, 0)

    def test_pipelined_requests_answered_in_order(self):
        with connect(self.proxy) as s:
            s.sendall(b"".join(b"GET %s/len/%d HTTP/1.1\r\nHost: x\r\n\r\n" % (self.base.encode(), n)
                               for n in (100, 70000, 3)))
            r = Reader(s)
            for n in (100, 70000, 3):
                self.assertEqual(r.response()[2], payload(n, 1))

    def test_via_host_and_hop_by_hop_fields(self):
        with connect(self.proxy) as s:
            s.sendall(b"GET %s/headers HTTP/1.1\r\nHost: wrong.example\r\nConnection: keep-alive, X-Hop\r\n"
                      b"X-Hop: secret\r\nProxy-Connection: keep-alive\r\nKeep-Alive: 300\r\n"
                      b"Proxy-Authorization: Basic dTpw\r\nX-End: kept\r\n\r\n" % self.base.encode())
            status, headers, body = Reader(s).response()
        seen = json.loads(body)["head"].lower()
        self.assertEqual(status, 200)
        self.assertIn("host: 127.0.0.1:%d\r\n" % self.servers.http_port, seen)
        self.assertIn("via: 1.1 polipo\r\n", seen)
        self.assertIn("x-end: kept\r\n", seen)
        for gone in ("x-hop", "proxy-connection", "keep-alive", "proxy-authorization", "wrong.example"):
            self.assertNotIn(gone, seen)
        self.assertIn("1.1 polipo", headers["via"])
        for gone in ("x-origin-hop", "keep-alive", "connection"):
            self.assertNotIn(gone, headers)

    def test_ipv6_and_name_targets(self):
        for url, port in (("http://[::1]:%d/len/4000", self.servers.http6_port),
                          ("http://localhost:%d/len/4000", self.servers.http_port)):
            with self.subTest(url=url):
                code, out, err = curl(self.proxy, url % port)
                self.assertEqual(code, 0, err)
                self.assertEqual(out, payload(4000, 1))

    # -- CONNECT ---------------------------------------------------------

    def test_connect_to_tls_server(self):
        code, out, err = curl(self.proxy, "-k", "https://127.0.0.1:%d/len/200000" % self.servers.tls_port)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, payload(200000, 1))

    def test_exchange_sequence_in_one_tunnel(self):
        # curl fetches 21 answers of 1000 to 61000 bytes over one TLS
        # connection through one CONNECT tunnel (microsocks relays through a
        # 1 KiB buffer: every answer comes in pieces); each arrives whole.
        sizes = list(range(1000, 61001, 3000))
        code, out, err = curl(self.proxy, "-k", "-w", "%{stderr}[%{num_connects}]",
                              "https://127.0.0.1:%d/len/[1000-61000:3000]" % self.servers.tls_port)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, b"".join(payload(n, 1) for n in sizes))
        self.assertEqual(err.count("[1]"), 1, err)  # one connection, kept for the other 20
        self.assertEqual(err.count("[0]"), len(sizes) - 1, err)

    def test_connect_to_plain_echo_server(self):
        data = payload(300000, 5)
        with connect(self.proxy) as s:
            # Bytes right behind the CONNECT head belong to the tunnel.
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.servers.echo_port + data[:1000])
            r = Reader(s)
            status = r._line()
            self.assertTrue(status.startswith(b"HTTP/1.1 200"), status)
            while r._line():
                pass
            sender = threading.Thread(target=s.sendall, args=(data[1000:],))
            sender.start()
            got = r._exact(len(data))
            sender.join()
            # The client's end of input reaches the server, whose close comes back.
            s.shutdown(socket.SHUT_WR)
            self.assertTrue(r.at_eof())
        self.assertEqual(got, data)

    # -- failures --------------------------------------------------------

    def test_socks_parent_refuses_the_target(self):
        closed = free_port()
        status, headers, body = request(self.proxy, b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" % closed)
        self.assertEqual(status, 502)
        self.assertIn(b"SOCKS5 reply", body)
        code, out, err = curl(self.proxy, "https://127.0.0.1:%d/" % closed)
        self.assertNotEqual(code, 0)
        self.assertIn("502", err)

    def test_socks_parent_down(self):
        status, headers, body = request(self.down, b"GET %s/len/1 HTTP/1.1\r\nHost: x\r\n\r\n" % self.base.encode())
        self.assertEqual(status, 502)
        self.assertIn(b"SOCKS parent", body)

    def test_malformed_requests_get_400(self):
        base = self.base.encode()
        cases = [
            b"GARBAGE\r\n\r\n",
            b"GET /relative HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET https://127.0.0.1/ HTTP/1.1\r\n\r\n",
            b"GET %s/ HTTP/3.0\r\n\r\n" % base,
            b"GET %s/ HTTP/1.1\r\nX: a\r\n folded\r\n\r\n" % base,
            b"POST %s/echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab" % base,
            b"POST %s/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc" % base,
            b"POST %s/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n" % base,
            b"GET http://user@127.0.0.1/ HTTP/1.1\r\n\r\n",
            b"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n",
        ]
        for raw in cases:
            with self.subTest(raw=raw[:60]):
                status, headers, body = request(self.proxy, raw)
                self.assertEqual(status, 400)
                self.assertEqual(headers["connection"], ["close"])

    def test_megabyte_request_line_and_oversized_head(self):
        cases = [b"GET http://127.0.0.1/" + b"a" * (1 << 20) + b" HTTP/1.1\r\n\r\n",
                 b"GET %s/ HTTP/1.1\r\n" % self.base.encode() + b"X-Big: " + b"b" * 100000 + b"\r\n\r\n",
                 b"GET %s/ HTTP/1.1\r\n" % self.base.encode() + b"".join(b"X-%d: v\r\n" % i for i in range(500)) + b"\r\n"]
        for raw in cases:
            with self.subTest(size=len(raw)):
                with connect(self.proxy) as s:
                    sender = threading.Thread(target=lambda: self._send_quietly(s, raw))
                    sender.start()
                    status, headers, body = Reader(s).response()
                    sender.join()
                self.assertIn(status, (400, 431))
        code, out, err = curl(self.proxy, self.base + "/len/10")
        self.assertEqual(out, payload(10, 1))

    @staticmethod
    def _send_quietly(sock, data):
        try:
            sock.sendall(data)
        except OSError:
            pass  # the proxy may close once it has answered

    def test_slow_client_is_served(self):
        raw = b"POST %s/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789" % self.base.encode()
        with connect(self.short) as s:
            for i in range(0, len(raw), 9):
                s.sendall(raw[i:i + 9])
                time.sleep(0.05)
            status, headers, body = Reader(s).response()
        self.assertEqual((status, body), (200, b"0123456789"))

    def test_stalled_and_idle_clients_are_timed_out(self):
        with connect(self.short) as s:
            s.sendall(b"GET %s/len/1 HTTP/1.1\r\nHost: x\r\n" % self.base.encode())
            status, headers, body = Reader(s).response()
            self.assertEqual(status, 408)
        with connect(self.short) as s:
            s.sendall(b"POST %s/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234" % self.base.encode())
            status, headers, body = Reader(s).response()
            self.assertEqual(status, 408)
        with connect(self.short) as s:
            s.sendall(b"GET %s/len/1 HTTP/1.1\r\nHost: x\r\n\r\n" % self.base.encode())
            r = Reader(s)
            self.assertEqual(r.response()[0], 200)
            self.assertTrue(r.at_eof())  # idle keep-alive connection closed by the proxy
        with connect(self.short) as s:
            self.assertTrue(Reader(s).at_eof())  # never sent anything

    def test_silences_in_an_answer_wait_for_the_idle_limit_and_early_ends_are_logged(self):
        # On the proxy with serverTimeout = 2 and idleTimeout = 5, at once,
        # each in a thread: curl's path, its exit code, HTTP status and body,
        # and the log line of the early end (None: none).
        port = self.servers.http_port
        whole = payload(20000, 6)
        cases = [
            # a pause longer than the first byte's limit, within the idle limit: whole
            ("/pause/20000/3500", 0, 200, whole, None),
            # server-sent events 3.5 s apart, read as they come (curl -N)
            ("/events/0/3500", 0, 200, b"data: one\n\ndata: two\n\n", None),
            # a pause beyond the idle limit: cut, and logged although the answer had begun
            ("/pause/20000/9000", 18, 200, whole[:10000],
             "(deadline): 127.0.0.1:%d sent nothing for 5 s after its answer began" % port),
            # the server resets in the middle of the body (microsocks passes it on as a close)
            ("/cutmid/20000", 18, 200, whole[:10000],
             "(peer closed): 127.0.0.1:%d ended its answer before its end" % port),
            # the first byte keeps its limit
            ("/latehead/3500", 0, 504, None, "(deadline): 504 127.0.0.1:%d did not answer within 2 s" % port),
            ("/bighead/0", 0, 502, None, "(size limit): 502 the response head from 127.0.0.1:%d is too large" % port),
        ]
        results = {}

        def run(path):
            results[path] = curl(self.waiting, "-N", "-w", "%{stderr}[%{http_code}]",
                                 "http://127.0.0.1:%d%s" % (port, path))

        threads = [threading.Thread(target=run, args=(c[0],)) for c in cases]
        for t in threads:
            t.start()
        # A tunnel silent for longer than the first byte's limit stays up.
        with connect(self.waiting) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % self.servers.echo_port)
            r = Reader(s)
            self.assertTrue(r._line().startswith(b"HTTP/1.1 200"))
            while r._line():
                pass
            time.sleep(3.5)
            s.sendall(b"still here")
            self.assertEqual(r._exact(10), b"still here")
        for t in threads:
            t.join()
        log = self.waiting.stderr()
        for path, code, status, body, line in cases:
            with self.subTest(path=path):
                got_code, out, err = results[path]
                self.assertEqual(got_code, code, err)
                self.assertIn("[%d]" % status, err)
                if body is not None:
                    self.assertEqual(out, body)
                if line:
                    self.assertIn("polipo: ended GET to 127.0.0.1:%d early %s" % (port, line), log)
        self.assertEqual(log.count("early ("), 4, log)  # none for the answers that came whole, none for the tunnel

    def test_server_that_does_not_answer_gets_504(self):
        status, headers, body = request(self.short, b"GET %s/noreply HTTP/1.1\r\nHost: x\r\n\r\n" % self.base.encode())
        self.assertEqual(status, 504)

    def test_500_concurrent_connections(self):
        count = 500

        async def one(i):
            reader, writer = await asyncio.open_connection("127.0.0.1", self.proxy.port)
            return i, reader, writer

        async def run():
            conns = await asyncio.gather(*(one(i) for i in range(count)))  # all open at once
            async def exchange(i, reader, writer):
                n = 1000 + i * 97
                kind = ("len", "chunked")[i % 2]
                writer.write(b"GET %s/%s/%d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                             % (self.base.encode(), kind.encode(), n))
                data = await reader.read()
                writer.close()
                return kind, n, data
            return await asyncio.gather(*(exchange(*c) for c in conns))

        results = asyncio.run(asyncio.wait_for(run(), 300))
        bad = 0
        for kind, n, data in results:
            head, _, body = data.partition(b"\r\n\r\n")
            if kind == "chunked":
                decoded, rest = b"", body
                while True:
                    line, _, rest = rest.partition(b"\r\n")
                    size = int(line.split(b";")[0], 16)
                    if size == 0:
                        break
                    decoded, rest = decoded + rest[:size], rest[size + 2:]
                body = decoded
            if not head.startswith(b"HTTP/1.1 200") or body != payload(n, 1 if kind == "len" else 2):
                bad += 1
        self.assertEqual(bad, 0)

    # -- pooled upstream connections --------------------------------------

    def connections_for(self, fetches):
        """Origin connections opened while `fetches` runs."""
        before = self.servers.origin.connections
        fetches()
        return self.servers.origin.connections - before

    def test_fresh_client_connections_share_one_idle_upstream_connection(self):
        def five():
            for n in range(5):
                code, out, err = curl(self.proxy, self.base + "/len/%d" % (100 + n))
                self.assertEqual((code, out), (0, payload(100 + n, 1)), err)
        self.assertLessEqual(self.connections_for(five), 1)

    def test_no_reuse_after_a_response_that_forbids_it(self):
        for path in ("/forbid/10/1.1", "/forbid/10/1.0"):
            with self.subTest(path=path):
                for _ in range(3):
                    code, out, err = curl(self.proxy, self.base + path)
                    self.assertEqual((code, out), (0, payload(10, 1)), err)
                conns = self.servers.origin.on_connection[path]
                self.assertEqual(len(set(conns)), 3, conns)

    def test_idle_connections_beyond_the_bound_go_after_a_second(self):
        # Twelve requests at once to one host need twelve upstream connections;
        # idle, at most eight of them stay after a second.
        url = "http://127.0.0.1:%d/slow" % self.servers.http2_port
        threads = [threading.Thread(target=curl, args=(self.proxy, url)) for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertGreaterEqual(self.servers.origin2.connections, 12)
        time.sleep(3)
        self.assertEqual(self.servers.origin2.open, 8)

    def test_idle_connection_closed_by_the_server_is_not_used(self):
        for _ in range(3):
            code, out, err = curl(self.proxy, self.base + "/closeidle")
            self.assertEqual((code, out), (0, b"ok"), err)
            time.sleep(0.5)  # the server has closed the idle connection meanwhile

    def test_bytes_sent_on_an_idle_connection_reach_no_other_client(self):
        # Client A's HEAD is answered; 200 ms later the origin sends a second
        # response on the idle connection. Client B, half a second after A, must
        # get its own answer, not A's stray bytes, however fresh the connection.
        base = "http://127.0.0.1:%d" % self.servers.http3_port
        code, out, err = curl(self.proxy, "-I", base + "/stray")
        self.assertEqual(code, 0, err)
        self.assertIn(b"200", out.split(b"\r\n")[0])
        time.sleep(0.5)
        code, out, err = curl(self.proxy, base + "/len/7")
        self.assertEqual((code, out), (0, payload(7, 1)), err)
        self.assertEqual(len(self.servers.origin3.on_connection["/len/7"]), 1)
        self.assertNotEqual(self.servers.origin3.on_connection["/len/7"], self.servers.origin3.on_connection["/stray"])

    def test_request_on_a_connection_the_server_drops_is_retried_only_when_safe(self):
        # Each request goes on a pooled connection (left by the /len/1 before
        # it) and the server closes without answering: a GET goes once more on a
        # fresh connection; a POST or DELETE without a body must not be repeated.
        for method, arrivals in (("GET", 2), ("HEAD", 2), ("POST", 1), ("DELETE", 1)):
            with self.subTest(method=method):
                with connect(self.proxy) as s:
                    r = Reader(s)
                    s.sendall(b"GET %s/len/1 HTTP/1.1\r\nHost: x\r\n\r\n" % self.base.encode())
                    self.assertEqual(r.response()[0], 200)
                    path = "/vanish/%s" % method
                    s.sendall(b"%s %s%s HTTP/1.1\r\nHost: x\r\n\r\n" % (method.encode(), self.base.encode(), path.encode()))
                    status, headers, body = r.response(head_only=method == "HEAD")
                self.assertEqual(status, 502)
                self.assertEqual(self.servers.origin.hits.get(path), arrivals)

    # -- framing -----------------------------------------------------------

    def test_http10_client_dechunks_framing_written_in_pieces(self):
        for n in (1, 2, 40, 3000):
            with self.subTest(size=n):
                with connect(self.proxy) as s:
                    s.sendall(b"GET %s/pieces/%d HTTP/1.0\r\n\r\n" % (self.base.encode(), n))
                    status, headers, body = Reader(s).response()
                self.assertEqual(status, 200)
                self.assertNotIn("transfer-encoding", headers)
                self.assertEqual(body, payload(n, 4))
        code, out, err = curl(self.proxy, self.base + "/pieces/3000")
        self.assertEqual((code, out), (0, payload(3000, 4)), err)

    @staticmethod
    def strict_framing(head, raw):
        """The framing a strict reader sees in a relayed response: ("length",
        n), ("chunked", payload) or ("close", bytes); fails on two framing
        fields or chunk framing that is not plain CRLF without extensions."""
        lines = head.split("\r\n")[1:]
        te = [v for n, _, v in (l.partition(":") for l in lines) if n.strip().lower() == "transfer-encoding"]
        cl = [v.strip() for n, _, v in (l.partition(":") for l in lines) if n.strip().lower() == "content-length"]
        assert not (te and cl), "both framings relayed: " + head
        assert len(cl) <= 1 and all(v.isdigit() for v in cl), "Content-Length relayed as " + repr(cl)
        if te:
            assert te[0].strip().lower() == "chunked", head
            out, rest = b"", raw
            while True:
                line, sep, rest = rest.partition(b"\r\n")
                assert sep and line and all(c in b"0123456789abcdef" for c in line), "size line %r" % line
                size = int(line, 16)
                if size == 0:
                    while True:
                        line, sep, rest = rest.partition(b"\r\n")
                        assert sep and b"\n" not in line and b"\r" not in line
                        if not line:
                            return ("chunked", out), rest
                out += rest[:size]
                assert rest[size:size + 2] == b"\r\n"
                rest = rest[size + 2:]
        if cl:
            return ("length", raw[:int(cl[0])]), raw[int(cl[0]):]
        return ("close", raw), b""

    def test_relayed_framing_is_the_framing_used(self):
        for i, (_, (status, body)) in enumerate(RAW_RESPONSES):
            with self.subTest(case=i):
                with connect(self.proxy) as s:
                    s.sendall(b"GET %s/raw/%d HTTP/1.1\r\nHost: x\r\n\r\nGET %s/len/7 HTTP/1.1\r\nHost: x\r\n"
                              b"Connection: close\r\n\r\n" % (self.base.encode(), i, self.base.encode()))
                    data = b""
                    while True:
                        piece = s.recv(65536)
                        if not piece:
                            break
                        data += piece
                head, _, raw = data.partition(b"\r\n\r\n")
                head = head.decode("latin-1")
                self.assertEqual(int(head.split(" ")[1]), status, head)
                if status == 502:
                    continue
                if status in (204, 304):
                    self.assertNotIn("content-length", head.lower())
                    kind, got, rest = "none", b"", raw
                else:
                    (kind, got), rest = self.strict_framing(head, raw)
                self.assertEqual(got, body)
                # The second, pipelined answer follows exactly where the first ends.
                self.assertTrue(rest.startswith(b"HTTP/1.1 200 "), rest[:80])
                self.assertTrue(rest.endswith(payload(7, 1)))

    def test_request_framing_is_forwarded_as_used(self):
        base = self.base.encode()
        cases = [
            b"POST %s/echo HTTP/1.1\r\nHost: x\r\nConnection: Content-Length\r\nContent-Length: 5\r\n\r\nhello" % base,
            b"POST %s/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello" % base,
            b"POST %s/echo HTTP/1.1\r\nHost: x\r\nConnection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"2;x=y\nhe\n3\r\nllo\r\n0\r\n\r\n" % base,
        ]
        for raw in cases:
            with self.subTest(raw=raw[:70]):
                status, headers, body = request(self.proxy, raw)
                self.assertEqual((status, body), (200, b"hello"))

    # -- the proxy's own answers, slow and flooding clients ---------------

    def test_nothing_is_read_after_the_proxys_own_408(self):
        base = self.base.encode()
        rests = [b"Host: x\r\n\r\n", b"X: a\r\n folded\r\n\r\n", b"\r\nGET %s/len/1 HTTP/1.1\r\n\r\n" % base]
        for rest in rests:
            with self.subTest(rest=rest):
                with connect(self.quiet) as s:
                    s.sendall(b"GET %s/len/1 HTTP/1.1\r\n" % base)
                    r = Reader(s)
                    status, headers, body = r.response()
                    self.assertEqual(status, 408)
                    self._send_quietly(s, rest)
                    self.assertTrue(r.at_eof())
                    self.assertEqual(r.buf, b"")
        self.assertEqual(self.servers.counter.count, 0)

    def test_client_that_never_reads_is_closed(self):
        with connect(self.quiet) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            start = time.monotonic()
            s.sendall(b"GET %s/len/1 HTTP/1.1\r\n" % self.base.encode())
            # Trickle, never read: the proxy answers 408, lingers, and ends the
            # connection, which the next byte sent finds reset.
            s.settimeout(0.2)
            while time.monotonic() - start < 30:
                try:
                    s.send(b"x")
                except socket.timeout:
                    pass
                except OSError:
                    break
                time.sleep(0.1)
            took = time.monotonic() - start
        print("\n  client that never reads: closed after %.1f s (client time-out 3 s + linger 2 s)" % took,
              file=sys.stderr)
        # Each of the two limits may run up to a tick (1 s) long; the reset
        # shows at the second byte after the close.
        self.assertLess(took, 3 + 2 + 2 + 1.5)

    def trickle(self, sock, pieces, pause):
        """Sends the pieces with a pause after each until an answer can be
        read (or the pieces run out); returns the answer's status and the
        seconds from the first piece."""
        start = time.monotonic()
        for piece in pieces:
            self._send_quietly(sock, piece)
            time.sleep(pause)
            sock.setblocking(False)
            try:
                if sock.recv(1, socket.MSG_PEEK):
                    break
            except BlockingIOError:
                pass
            except OSError:
                break
            finally:
                sock.setblocking(True)
        return Reader(sock).response()[0], time.monotonic() - start

    def test_slow_head_has_a_whole_head_deadline(self):
        raw = b"GET %s/len/1 HTTP/1.1\r\nHost: x\r\nX-Slow: " % self.base.encode() + b"a" * 100
        with connect(self.short) as s:
            status, took = self.trickle(s, (raw[i:i + 1] for i in range(len(raw))), 0.2)
        print("\n  a byte every 0.2 s: answered %d after %.1f s (client time-out 3 s)" % (status, took), file=sys.stderr)
        self.assertEqual(status, 408)
        # Cut by the head's deadline, not by the client's end: the whole
        # head takes over 20 s to send (how soon is the benchmarks' concern).
        self.assertLess(took, len(raw) * 0.2 / 2)

    def test_slow_body_below_the_minimum_rate_is_cut(self):
        with connect(self.short) as s:
            s.sendall(b"POST %s/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" % self.base.encode())
            status, took = self.trickle(s, (b"y" * 10 for _ in range(300)), 0.1)
        print("\n  100 B/s body: answered %d after %.1f s (client time-out 3 s)" % (status, took), file=sys.stderr)
        self.assertEqual(status, 408)
        # Cut while the body still came, not after it: sending it all takes 30 s.
        self.assertLess(took, 300 * 0.1 / 2)

    def test_connection_flood_is_refused_without_buffers(self):
        before = self.small.rss_kib()
        socks = []
        try:
            for _ in range(1000):
                socks.append(connect(self.small))
            refused = 0
            for s in socks[100:]:
                s.sendall(b"GET %s/len/1 HTTP/1.1\r\nHost: x\r\n\r\n" % self.base.encode())
            for s in socks[100:]:
                status = Reader(s).response()[0]
                refused += status == 503
            during = self.small.rss_kib()
        finally:
            for s in socks:
                s.close()
        self.assertEqual(refused, 900)
        if before is not None:
            print("\n  1000 connections, limit 50: RSS %d KiB before, %d KiB with them open (+%d KiB)"
                  % (before, during, during - before), file=sys.stderr)
            # 50 sessions own at most 64 KiB each of input buffer; refusals own none.
            self.assertLess(during - before, 50 * 64 + 2048)
        for _ in range(50):  # the slots come back
            code, out, err = curl(self.small, self.base + "/len/10")
            if out == payload(10, 1):
                break
            time.sleep(0.2)
        self.assertEqual(out, payload(10, 1))

    # -- smaller ones ------------------------------------------------------

    def test_early_answer_to_an_upload_reaches_the_client(self):
        data_path = os.path.join(self.work, "upload.bin")
        with open(data_path, "wb") as f:
            f.write(payload(3_000_000, 8))
        code, out, err = curl(self.proxy, "-H", "Expect:", "--data-binary", "@" + data_path, "-w", "[%{http_code}]",
                              self.base + "/early413")
        self.assertIn(b"[413]", out, err)
        self.assertIn(b"too big", out)

    def test_reset_in_a_tunnel_is_passed_on_as_a_reset(self):
        with connect(self.resetting) as s:
            s.sendall(b"CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: x\r\n\r\n")
            r = Reader(s)
            self.assertTrue(r._line().startswith(b"HTTP/1.1 200"))
            while r._line():
                pass
            s.sendall(b"hello")
            with self.assertRaises(ConnectionResetError):
                while s.recv(65536):
                    pass
        self.assertIn("polipo: ended CONNECT to 127.0.0.1:80 early (peer reset): 127.0.0.1:80 reset the tunnel",
                      self.resetting.stderr())

    def test_pconfig_with_a_byte_order_mark(self):
        self.assertNotIn("warning", self.short.stderr())
        code, out, err = curl(self.short, self.base + "/len/10")
        self.assertEqual((code, out), (0, payload(10, 1)), err)

    # -- configuration ---------------------------------------------------

    def test_worker_threads_follow_the_processors_it_may_use(self):
        # Wine passes the affinity taskset gives on (the proxies of
        # setUpClass already run, so Wine's server is not started under it).
        mine = sorted(os.sched_getaffinity(0))
        # (processors it may run on, pconfig's workerThreads or None, the workers it starts)
        cases = [(mine[:1], None, 1), (mine[:2], None, 2), (mine, None, min(len(mine), 4)), (mine[:2], 3, 3)]
        for n, (cpus, setting, workers) in enumerate(cases):
            if len(cpus) < min(workers, 2) and setting is None:
                continue  # a machine with fewer processors
            with self.subTest(cpus=len(cpus), setting=setting):
                proxy = Proxy(self.work, "workers%d" % n, 'socksParentProxy = "127.0.0.1:%d"\nverbose = true\n%s'
                              % (self.socks_port, "workerThreads = %d\n" % setting if setting else ""),
                              prefix=["taskset", "-c", ",".join(str(c) for c in cpus)])
                try:
                    proxy.wait_ready()
                    self.assertRegex(proxy.stderr(), ", %d worker threads?\r?\n" % workers)
                finally:
                    proxy.stop()

    def test_unknown_setting_is_a_warning(self):
        self.assertIn('unknown setting "someUnknownSetting"', self.proxy.stderr())

    def test_bad_configurations_exit_with_one_line(self):
        parent = 'socksParentProxy = "127.0.0.1:1080"\n'
        cases = [(parent + "proxyPort = 99999\n", "proxyPort"),
                 (parent + "proxyPort = eighty\n", "proxyPort"),
                 (parent + "proxyAddress = 0.0.0.0\n", "loopback"),
                 (parent + "socksProxyType = socks4\n", "socksProxyType"),
                 ("proxyPort = 8123\n", "socksParentProxy")]
        for text, word in cases:
            with self.subTest(text=text):
                code, err = run_to_exit(self.work, text)
                self.assertEqual(code, 1)
                self.assertIn(word, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
        p = subprocess.run(proxy_command("no-such-pconfig"), cwd=self.work, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=STARTUP_GUARD)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"cannot read", p.stderr)

    def test_a_port_held_by_another_listener_exits_2_with_one_line(self):
        """Exit code 2 tells the client that another program holds the
        port; the one line still says why."""
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            code, err = run_to_exit(self.work, 'socksParentProxy = "127.0.0.1:1080"\n'
                                               f'proxyAddress = "127.0.0.1"\nproxyPort = {port}\n')
        print(f"port {port} held: exit {code}, {err.strip()!r}", flush=True)
        self.assertEqual(code, 2, err)
        self.assertIn(f"cannot listen on 127.0.0.1:{port}", err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)


# ---------------------------------------------------------------- routing

class LongPauseTest(unittest.TestCase):
    """Silences of 90 s under the limits polipo has when pconfig sets none
    (the shipped pconfig sets none): run only with --long-pause, as a ctest
    of its own under Wine, since it takes a minute and a half."""

    PAUSE_MS = 90000

    @classmethod
    def setUpClass(cls):
        if not ARGS.long_pause:
            raise unittest.SkipTest("only with --long-pause")
        cls.work = tempfile.mkdtemp(prefix="polipo-pause-")
        cls.servers = ServerThread(cls.work)
        socks_port = free_port()
        cls.socks = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(socks_port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.proxy = Proxy(cls.work, "defaults", 'socksParentProxy = "127.0.0.1:%d"\n' % socks_port)
        cls.proxy.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.socks.terminate()
        cls.socks.wait(30)
        cls.servers.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_ninety_seconds_of_silence_in_answers_and_in_a_tunnel(self):
        # At once: server-sent events 90 s apart read by curl as they come, a
        # body of known length whose second half comes 90 s after the first,
        # and a tunnel that stays silent for 90 s. Each arrives whole.
        port = self.servers.http_port
        results = {}

        def run(path):
            results[path] = curl(self.proxy, "-N", "http://127.0.0.1:%d%s" % (port, path), guard=200)

        paths = ["/events/0/%d" % self.PAUSE_MS, "/pause/200000/%d" % self.PAUSE_MS]
        threads = [threading.Thread(target=run, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        with connect(self.proxy) as s:
            s.settimeout(200)
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % self.servers.echo_port)
            r = Reader(s)
            self.assertTrue(r._line().startswith(b"HTTP/1.1 200"))
            while r._line():
                pass
            time.sleep(self.PAUSE_MS / 1000)
            s.sendall(b"after the silence")
            self.assertEqual(r._exact(17), b"after the silence")
        for t in threads:
            t.join()
        code, out, err = results[paths[0]]
        self.assertEqual((code, out), (0, b"data: one\n\ndata: two\n\n"), err)
        code, out, err = results[paths[1]]
        self.assertEqual(code, 0, err)
        self.assertEqual(out, payload(200000, 6))
        self.assertNotIn("early (", self.proxy.stderr())


class RecordingSocks:
    """A SOCKS5 parent standing in for the SSH tunnel: records the target of
    each CONNECT as it came (a name stays a name) and joins every tunnel to
    one origin on loopback, whatever the target. While `down`, it closes each
    connection at once, as a SOCKS listener whose session is gone."""

    def __init__(self, origin_port):
        self.origin_port = origin_port
        self.targets = []
        self.down = False
        self.open = set()

    def go_down(self, loop):
        """The session is gone: its forwardings end, new ones are refused."""
        def close_all():
            self.down = True
            for w in list(self.open):
                w.transport.abort()
        loop.call_soon_threadsafe(close_all)
        time.sleep(0.2)

    async def handle(self, reader, writer):
        try:
            if self.down:
                return
            n = (await reader.readexactly(2))[1]
            await reader.readexactly(n)
            writer.write(b"\x05\x00")
            ver, cmd, _, atyp = await reader.readexactly(4)
            if atyp == 3:
                host = (await reader.readexactly((await reader.readexactly(1))[0])).decode("ascii")
            else:
                raw = await reader.readexactly(4 if atyp == 1 else 16)
                host = socket.inet_ntop(socket.AF_INET if atyp == 1 else socket.AF_INET6, raw)
            port = struct.unpack("!H", await reader.readexactly(2))[0]
            self.targets.append(("name" if atyp == 3 else "address", host, port))
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.origin_port)
            self.open.update((writer, up_writer))
            writer.write(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50")

            async def pipe(src, dst):
                try:
                    while True:
                        data = await src.read(65536)
                        if not data:
                            break
                        dst.write(data)
                        await dst.drain()
                    dst.write_eof()
                except (ConnectionError, OSError):
                    pass
            await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
            up_writer.close()
            self.open.discard(up_writer)
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            pass
        finally:
            self.open.discard(writer)
            writer.close()


class CountingSocks(RecordingSocks):
    """A RecordingSocks that also counts the tunnels it has open now; stands
    in for one SSH connection of a tunnel made of several."""

    def __init__(self, origin_port):
        super().__init__(origin_port)
        self.live = 0
        self.server = None

    async def handle(self, reader, writer):
        counted = False
        try:
            if not self.down:
                counted = True
                self.live += 1
            await super().handle(reader, writer)
        finally:
            if counted:
                self.live -= 1


class ParentsTest(unittest.TestCase):
    """Several SOCKS parents (one per SSH connection): new upstream
    connections go to the parent that is up with the fewest open ones, a
    connection stays on its parent, a parent that is down gets nothing and is
    used again once it is back; the channel's "parents" line replaces them."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="polipo-parents-")
        cls.loop = asyncio.new_event_loop()
        cls.thread = threading.Thread(target=cls.loop.run_forever, daemon=True)
        cls.thread.start()
        cls.origin = Origin()
        cls.origin_port, cls.echo_port = free_port(), free_port()
        cls.ports = [free_port() for _ in range(4)]
        cls.parents = [CountingSocks(cls.origin_port) for _ in cls.ports]

        async def start():
            servers = [await asyncio.start_server(cls.origin.handle, "127.0.0.1", cls.origin_port),
                       await asyncio.start_server(echo_handler, "127.0.0.1", cls.echo_port)]
            for parent, port in zip(cls.parents, cls.ports):
                parent.server = await asyncio.start_server(parent.handle, "127.0.0.1", port)
            return servers
        cls.servers = asyncio.run_coroutine_threadsafe(start(), cls.loop).result(30)
        # Three parents in pconfig; the fourth only ever comes by the channel.
        listed = ", ".join("127.0.0.1:%d" % p for p in cls.ports[:3])
        cls.proxy = Proxy(cls.work, "parents", 'socksParentProxy = "%s"\nserverTimeout = 5\n' % listed)
        cls.proxy.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()

        async def stop():
            for s in cls.servers + [p.server for p in cls.parents if p.server]:
                s.close()
        asyncio.run_coroutine_threadsafe(stop(), cls.loop).result(30)
        cls.loop.call_soon_threadsafe(cls.loop.stop)
        cls.thread.join(30)
        shutil.rmtree(cls.work, ignore_errors=True)

    def open_tunnels(self, n):
        """n CONNECT tunnels (to the echo server, which the parents join to
        the origin: only the count matters), open at once and kept open."""
        tunnels = []
        for _ in range(n):
            s = connect(self.proxy)
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % self.echo_port)
            head = b""
            while b"\r\n\r\n" not in head:
                piece = s.recv(4096)
                self.assertTrue(piece, "the tunnel closed before its answer")
                head += piece
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            tunnels.append(s)
        return tunnels

    def live(self):
        return [p.live for p in self.parents]

    def wait_live(self, want, what):
        checks.wait_for(lambda: self.live() == want, 10, what="%s: %s" % (what, want))

    def get(self, s, path="/len/100"):
        s.sendall(b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (self.origin_port, path.encode()))
        return Reader(s).response()

    def test_connections_spread_by_fewest_open_and_stay_on_their_parent(self):
        tunnels = self.open_tunnels(6)
        try:
            self.wait_live([2, 2, 2, 0], "six tunnels over three parents")
            tunnels.pop(0).close()  # one ends: its parent has the fewest, and the next goes there
            checks.wait_for(lambda: sorted(self.live()) == [0, 1, 2, 2], 10, what="one ended")
            tunnels += self.open_tunnels(1)
            self.wait_live([2, 2, 2, 0], "the new one on the parent with the fewest")
        finally:
            for t in tunnels:
                t.close()
        self.wait_live([0, 0, 0, 0], "all ended")
        # Keep-alive: ten requests on one client connection ride one upstream
        # connection on one parent, from its first request to its last.
        before = [len(p.targets) for p in self.parents]
        with connect(self.proxy) as s:
            for _ in range(10):
                status, _, body = self.get(s)
                self.assertEqual(status, 200)
        opened = [len(p.targets) - b for p, b in zip(self.parents, before)]
        self.assertLessEqual(sum(opened), 1, opened)

    def test_a_parent_that_is_down_gets_nothing_until_it_is_back(self):
        first, second = self.parents[0], self.parents[1]
        port = self.ports[0]
        # The first SSH connection is lost: its listener closes.
        first.go_down(self.loop)
        asyncio.run_coroutine_threadsafe(self.close_server(first), self.loop).result(10)
        try:
            before = len(first.targets)
            for _ in range(12):  # fresh client connections, none pooled for this path
                with connect(self.proxy) as s:
                    status, _, _ = self.get(s, "/forbid/10")
                    self.assertEqual(status, 200)
            self.assertEqual(len(first.targets), before)
            tunnels = self.open_tunnels(4)
            try:
                self.wait_live([0, 2, 2, 0], "four tunnels over the two parents that are up")
            finally:
                for t in tunnels:
                    t.close()
            checks.wait_for(lambda: "127.0.0.1:%d is down" % port in self.proxy.stderr(), 5,
                            what="the line that the parent is down")
            self.assertEqual(self.proxy.stderr().count("127.0.0.1:%d is down" % port), 1, self.proxy.stderr())
        finally:
            first.down = False
            asyncio.run_coroutine_threadsafe(self.open_server(first, port), self.loop).result(10)
        self.wait_live([0, 0, 0, 0], "all ended")
        # Back: after its rest the parent with none open takes new ones again.
        time.sleep(1.2)
        tunnels = self.open_tunnels(3)
        try:
            self.wait_live([1, 1, 1, 0], "three tunnels, one on each parent again")
        finally:
            for t in tunnels:
                t.close()
        checks.wait_for(lambda: "127.0.0.1:%d is up again" % port in self.proxy.stderr(), 5,
                        what="the line that the parent is back")

    async def close_server(self, parent):
        parent.server.close()
        await parent.server.wait_closed()
        parent.server = None

    async def open_server(self, parent, port):
        parent.server = await asyncio.start_server(parent.handle, "127.0.0.1", port)

    def test_every_parent_down_is_the_one_parent_down_of_before(self):
        # Only the fourth parent (never listed) and a port nobody listens on.
        dead = free_port()
        proxy = Proxy(self.work, "dead", 'socksParentProxy = "127.0.0.1:%d,127.0.0.1:%d"\n' % (dead, free_port()))
        try:
            proxy.wait_ready()
            with connect(proxy) as s:
                status, _, body = self.get(s)
            self.assertEqual(status, 502)
            self.assertIn(b"cannot reach the SOCKS parent proxy", body)
        finally:
            proxy.stop()

    def test_the_channel_replaces_the_parents(self):
        if ARGS.runner:
            self.skipTest("the channel is a descriptor of a native run")
        read_end, write_end = os.pipe()
        d = os.path.join(self.work, "channel")
        os.makedirs(d)
        port = free_port()
        with open(os.path.join(d, "pconfig"), "w") as f:
            f.write('proxyAddress = "127.0.0.1"\nproxyPort = %d\nsocksParentProxy = "127.0.0.1:%d"\n'
                    % (port, self.ports[0]))
        err = open(os.path.join(d, "stderr.txt"), "w+b")
        proc = subprocess.Popen(proxy_command("pconfig") + ["-p", str(read_end)], cwd=d, stdout=subprocess.DEVNULL,
                                stderr=err, pass_fds=(read_end,), start_new_session=True)
        os.close(read_end)
        try:
            def listening():
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=2).close()
                    return True
                except OSError:
                    return False
            checks.wait_for(listening, STARTUP_GUARD, what="polipo listening")

            def stderr():
                err.flush()
                err.seek(0)
                return err.read().decode("utf-8", "replace")
            for line, said in (("parents 127.0.0.1:%d,192.0.2.7:1080" % self.ports[3], "must be a loopback address"),
                               ("parents 127.0.0.1", "bad parents line"),
                               ("parents 127.0.0.1:%d, 127.0.0.1:%d" % (self.ports[3], self.ports[3]),
                                "SOCKS parents: 127.0.0.1:%d\n" % self.ports[3])):
                os.write(write_end, line.encode() + b"\n")
                checks.wait_for(lambda: said in stderr(), 5, what=said)
            before = [len(p.targets) for p in self.parents]
            for _ in range(3):
                with socket.create_connection(("127.0.0.1", port), timeout=IO_GUARD) as s:
                    s.sendall(b"GET http://127.0.0.1:%d/forbid/5 HTTP/1.1\r\nHost: x\r\n\r\n" % self.origin_port)
                    self.assertEqual(Reader(s).response()[0], 200)
            self.assertEqual([len(p.targets) - b for p, b in zip(self.parents, before)], [0, 0, 0, 3])
        finally:
            os.close(write_end)
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(30)
            err.close()


def pac_resolver_modules():
    """node_modules of the PAC engine scripts/lib.sh installed, or None."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pac")
    digest = hashlib.sha256()
    for name in ("package.json", "package-lock.json"):
        with open(os.path.join(here, name), "rb") as f:
            digest.update(f.read())
    key = digest.hexdigest()[:12]
    deps = ARGS.deps or os.environ.get("PELMAR_DEPS_CACHE") or os.path.expanduser("~/.cache/pelmar-deps")
    path = os.path.join(deps, "npm", "pac-" + key, "node_modules")
    return path if os.path.isdir(path) else None


RULES = """# rules of the routing tests
proxy map.baidu.com
direct example.org
direct 198.51.100.0/24
proxy 10.9.0.0/16
direct 2001:db8:1::/48
this line is bad
"""


class RoutingTest(unittest.TestCase):
    """The router in the running program: direct and tunnelled requests, the
    rules file changing under it, the mode channel, a lost tunnel, the PAC."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="polipo-route-")
        cls.loop = asyncio.new_event_loop()
        cls.thread = threading.Thread(target=cls.loop.run_forever, daemon=True)
        cls.thread.start()
        cls.direct_origin, cls.tunnel_origin = Origin(), Origin()
        cls.direct_port, cls.tunnel_port, cls.socks_port = free_port(), free_port(), free_port()
        cls.echo_port = free_port()
        cls.socks = RecordingSocks(cls.tunnel_port)

        async def start():
            return [await asyncio.start_server(cls.direct_origin.handle, "127.0.0.1", cls.direct_port),
                    await asyncio.start_server(cls.tunnel_origin.handle, "127.0.0.1", cls.tunnel_port),
                    await asyncio.start_server(cls.socks.handle, "127.0.0.1", cls.socks_port),
                    await asyncio.start_server(echo_handler, "127.0.0.1", cls.echo_port)]
        cls.servers = asyncio.run_coroutine_threadsafe(start(), cls.loop).result(30)
        bindir = os.path.dirname(ARGS.program)
        cls.dir = os.path.join(cls.work, "routed")
        os.makedirs(cls.dir)
        for f in ("domestic-domains.dat", "cn-ranges.dat"):
            shutil.copy(os.path.join(bindir, f), cls.dir)
        cls.rules = os.path.join(cls.dir, "rules.txt")
        with open(cls.rules, "w") as f:
            f.write(RULES)
        cls.port = free_port()
        with open(os.path.join(cls.dir, "pconfig"), "w") as f:
            f.write('proxyAddress = "127.0.0.1"\nproxyPort = %d\nsocksParentProxy = "127.0.0.1:%d"\n'
                    'serverTimeout = 5\ndomesticDomainsFile = "domestic-domains.dat"\n'
                    'cnRangesFile = "cn-ranges.dat"\n' % (cls.port, cls.socks_port))
        cmd = proxy_command("pconfig") + ["-m", "bypass_cn", "-r", "rules.txt"]
        cls.channel = None
        cls.traffic = None
        pass_fds = ()
        if not ARGS.runner:
            # The mode channel: a pipe whose read end only polipo holds; and
            # the traffic report's, whose write end only polipo holds.
            read_end, cls.channel = os.pipe()
            cls.traffic, write_end = os.pipe()
            cmd += ["-p", str(read_end), "-t", str(write_end)]
            pass_fds = (read_end, write_end)
        cls.errfile = open(os.path.join(cls.dir, "stderr.txt"), "w+b")
        cls.proc = subprocess.Popen(cmd, cwd=cls.dir, stdout=subprocess.DEVNULL, stderr=cls.errfile,
                                    pass_fds=pass_fds, start_new_session=True)
        for fd in pass_fds:
            os.close(fd)
        cls.records = []
        cls.answers = []
        if cls.traffic is not None:
            cls.reader = threading.Thread(target=cls.read_traffic, daemon=True)
            cls.reader.start()
        deadline = time.monotonic() + STARTUP_GUARD
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=2).close()
                break
            except OSError:
                if time.monotonic() > deadline or cls.proc.poll() is not None:
                    raise RuntimeError("polipo did not start: " + cls.stderr())
                time.sleep(0.3)
        cls.proxy = type("P", (), {"port": cls.port})()

    @classmethod
    def read_traffic(cls):
        """Keeps every record of the traffic pipe, with the time it came, and
        the text of every answer to a line of the channel."""
        pending = b""
        while True:
            data = os.read(cls.traffic, 4096)
            if not data:
                return
            pending += data
            while len(pending) >= 16:
                words = struct.unpack("<4I", pending[:16])
                if words[0] == 0x31505250:  # "PRP1": an answer of words[1] bytes
                    if len(pending) < 16 + words[1]:
                        break
                    cls.answers.append(pending[16:16 + words[1]].decode("utf-8", "replace"))
                    pending = pending[16 + words[1]:]
                    continue
                cls.records.append((time.monotonic(), words))
                pending = pending[16:]

    def ask(self, line, prefix, timeout=10):
        """Writes a line on the channel; the answer that begins with prefix."""
        os.write(self.channel, line.encode() + b"\n")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for a in list(self.answers):
                if a.startswith(prefix):
                    self.answers.remove(a)
                    return a
            time.sleep(0.05)
        self.fail("no answer to %r: %s" % (line, self.stderr()))

    def quiet_traffic(self):
        """The records once no new one has come for two seconds (the report
        comes a second after the last byte)."""
        count, since = len(self.records), time.monotonic()
        while time.monotonic() - since < 2.0:
            time.sleep(0.1)
            if len(self.records) != count:
                count, since = len(self.records), time.monotonic()
        return list(self.records)

    @classmethod
    def stderr(cls):
        cls.errfile.flush()
        cls.errfile.seek(0)
        return cls.errfile.read().decode("utf-8", "replace")

    @classmethod
    def tearDownClass(cls):
        if cls.channel is not None:
            os.close(cls.channel)
        if cls.traffic is not None:
            os.close(cls.traffic)
        if cls.proc.poll() is None:
            os.killpg(cls.proc.pid, signal.SIGTERM)
            cls.proc.wait(30)
        cls.errfile.close()

        async def stop():
            for s in cls.servers:
                s.close()
        asyncio.run_coroutine_threadsafe(stop(), cls.loop).result(30)
        cls.loop.call_soon_threadsafe(cls.loop.stop)
        cls.thread.join(30)
        shutil.rmtree(cls.work, ignore_errors=True)

    def tearDown(self):
        self.assertIsNone(self.proc.poll(), self.stderr())
        self.socks.down = False

    def route_of(self, url, expect_body=None):
        """Fetches url through the proxy; returns "direct" or "tunnel" by which
        origin answered, checking that the SOCKS parent saw no direct one (a
        tunnelled one may go on a pooled connection it opened before)."""
        seen = len(self.socks.targets)
        d, t = self.direct_origin.hits.copy(), self.tunnel_origin.hits.copy()
        code, out, err = curl(self.proxy, url)
        self.assertEqual(code, 0, err)
        if expect_body is not None:
            self.assertEqual(out, expect_body)
        direct = self.direct_origin.hits != d
        tunnel = self.tunnel_origin.hits != t
        self.assertNotEqual(direct, tunnel, url)
        self.assertLessEqual(len(self.socks.targets) - seen, 1 if tunnel else 0, self.socks.targets[seen:])
        return "direct" if direct else "tunnel"

    def set_mode(self, mode):
        os.write(self.channel, mode.encode() + b"\n")

    def write_rules(self, text):
        with open(self.rules, "w") as f:
            f.write(text)

    def test_start_names_mode_tables_and_bad_rule_lines(self):
        err = self.stderr()
        print(err, flush=True)
        self.assertIn("routing: mode bypass_cn", err)
        self.assertRegex(err, r"CN address table of \d{4}-\d\d-\d\d: \d+ IPv4 and \d+ IPv6 ranges")
        self.assertEqual(err.count("line 7:"), 1, err)

    def test_local_names_go_direct_and_foreign_names_through_the_tunnel_unresolved(self):
        self.assertEqual(self.route_of("http://localhost:%d/len/10" % self.direct_port, payload(10, 1)), "direct")
        self.assertEqual(self.route_of("http://127.0.0.1:%d/len/11" % self.direct_port, payload(11, 1)), "direct")
        # No resolver knows this name: only the SOCKS parent gets it, as a name.
        self.assertEqual(self.route_of("http://foreign.invalid:%d/len/12" % self.tunnel_port, payload(12, 1)), "tunnel")
        self.assertEqual(self.socks.targets[-1], ("name", "foreign.invalid", self.tunnel_port))

    def test_connect_is_routed_as_plain_requests_are(self):
        for host, direct in (("localhost", True), ("foreign.invalid", False)):
            with self.subTest(host=host):
                seen = len(self.socks.targets)
                port = self.echo_port if direct else self.tunnel_port
                with connect(self.proxy) as s:
                    s.sendall(b"CONNECT %s:%d HTTP/1.1\r\nHost: x\r\n\r\n" % (host.encode(), port))
                    r = Reader(s)
                    self.assertTrue(r._line().startswith(b"HTTP/1.1 200"))
                    while r._line():
                        pass
                    if direct:
                        s.sendall(b"ping")
                        self.assertEqual(r._exact(4), b"ping")
                self.assertEqual(len(self.socks.targets) - seen, 0 if direct else 1)

    def test_lost_tunnel_fails_tunnelled_requests_at_once_and_direct_ones_still_load(self):
        self.socks.go_down(self.loop)
        started = time.monotonic()
        code, out, err = curl(self.proxy, "-o", "/dev/null", "-w", "%{http_code}",
                              "http://foreign.invalid:%d/len/5" % self.tunnel_port)
        took = time.monotonic() - started
        print("tunnelled request with the tunnel down: %s in %.3f s" % (out.decode(), took), flush=True)
        self.assertIn(out, (b"502", b"504"))
        self.assertLess(took, 1.0)
        self.assertEqual(self.route_of("http://localhost:%d/len/6" % self.direct_port, payload(6, 1)), "direct")

    def test_block_answers_tunnelled_requests_itself_and_lets_direct_ones_load(self):
        """"block on" on the channel (the tunnel is down, 断网保护): a request
        and a CONNECT routed through the tunnel get the Chinese page at once
        and never reach the SOCKS parent; those routed direct still load;
        "block off" sends them to the tunnel again."""
        if ARGS.runner:
            self.skipTest("the channel is an inherited descriptor of native runs")
        seen = len(self.socks.targets)
        self.set_mode("block on")
        try:
            time.sleep(0.3)
            started = time.monotonic()
            code, out, err = curl(self.proxy, "-w", "\n%{http_code}", "http://foreign.invalid:%d/len/5" % self.tunnel_port)
            took = time.monotonic() - started
            body, _, status = out.rpartition(b"\n")
            print("blocked request: %s in %.3f s: %s" % (status.decode(), took, body.decode("utf-8")), flush=True)
            self.assertEqual(status, b"503")
            self.assertIn("断网保护", body.decode("utf-8"))
            with connect(self.proxy) as s:
                s.sendall(b"CONNECT foreign.invalid:443 HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(Reader(s)._line().startswith(b"HTTP/1.1 503"))
            self.assertEqual(len(self.socks.targets), seen, "nothing reached the SOCKS parent")
            self.assertEqual(self.route_of("http://localhost:%d/len/6" % self.direct_port, payload(6, 1)), "direct")
        finally:
            self.set_mode("block off")
        time.sleep(0.3)
        self.assertEqual(self.route_of("http://foreign.invalid:%d/len/12" % self.tunnel_port, payload(12, 1)), "tunnel")

    def test_a_changed_rules_file_applies_without_a_restart(self):
        try:
            self.write_rules(RULES + "proxy localhost\n")
            deadline = time.monotonic() + 5
            while self.route_of("http://localhost:%d/len/7" % self.direct_port) != "tunnel":
                self.assertLess(time.monotonic(), deadline, "the changed rules did not apply")
                time.sleep(0.2)
            self.assertEqual(self.socks.targets[-1], ("name", "localhost", self.direct_port))
        finally:
            self.write_rules(RULES)
        deadline = time.monotonic() + 5
        while self.route_of("http://localhost:%d/len/7" % self.direct_port) != "direct":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)

    def test_mode_change_applies_to_the_next_request_and_spares_an_open_download(self):
        if ARGS.runner:
            self.skipTest("the channel is an inherited descriptor of native runs")
        size = 8 * 1024 * 1024
        with connect(self.proxy) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.sendall(b"GET http://localhost:%d/len/%d HTTP/1.1\r\nHost: x\r\n\r\n" % (self.direct_port, size))
            r = Reader(s)
            r._fill()  # the download has begun
            self.set_mode("global")
            started = time.monotonic()
            while self.route_of("http://localhost:%d/len/8" % self.direct_port) != "tunnel":
                self.assertLess(time.monotonic() - started, 1.5, "the mode change did not apply")
                time.sleep(0.05)
            print("mode change applied after %.3f s" % (time.monotonic() - started), flush=True)
            status, headers, body = r.response()
            self.assertEqual((status, len(body)), (200, size))
            self.assertEqual(body, payload(size, 1))
        self.set_mode("bypass_cn")
        time.sleep(0.3)
        self.assertEqual(self.route_of("http://localhost:%d/len/9" % self.direct_port), "direct")
        err = self.stderr()
        self.assertIn("routing: mode global", err)

    def test_a_table_on_the_channel_replaces_the_one_in_use_and_a_damaged_one_changes_nothing(self):
        if self.channel is None:
            self.skipTest("the channel is an inherited descriptor of native runs")
        # A table of two names, made by the build's own converter.
        d = tempfile.mkdtemp(dir=self.work)
        listing = "server=/pelmar-table.test/114.114.114.114\nserver=/another.test/114.114.114.114\n"
        with open(os.path.join(d, "list.conf"), "w") as f:
            f.write(listing)
        with open(os.path.join(d, "PROVENANCE"), "w") as f:
            f.write("upstream test\ncommit 0123456789abcdef\ndate 2026-09-01\nlicence none\nlines 2\nsha256 %s\n"
                    % hashlib.sha256(listing.encode()).hexdigest())
        with open(os.path.join(d, "additions.txt"), "w") as f:
            f.write("")
        table = os.path.join(d, "domestic-domains.dat")
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "polipo", "domestic_table.py"),
                        os.path.join(d, "PROVENANCE"), os.path.join(d, "list.conf"), os.path.join(d, "additions.txt"),
                        table], check=True, stdout=subprocess.DEVNULL)
        built_in = os.path.join(self.dir, "domestic-domains.dat")
        self.set_mode("bypass_cn")
        try:
            self.assertEqual(self.ask("route 1 www.pelmar-table.test", "route 1 "),
                             "route 1 tunnel bypass_cn www.pelmar-table.test abroad 2026-08-02")
            self.assertEqual(self.ask("table domestic " + table, "table domestic "), "table domestic ok 2026-09-01 2")
            self.assertEqual(self.ask("route 2 www.pelmar-table.test", "route 2 "),
                             "route 2 direct bypass_cn www.pelmar-table.test domestic pelmar-table.test 2026-09-01")
            # The table replaces the built-in one, it does not add to it.
            self.assertEqual(self.ask("route 3 www.baidu.com", "route 3 ")[:16], "route 3 tunnel b")
            with open(table, "rb") as f:
                good = f.read()
            for name, damaged in (("cut", good[:-3]), ("garbage", b"\x00" * 64), ("empty", b"")):
                bad = os.path.join(d, name + ".dat")
                with open(bad, "wb") as f:
                    f.write(damaged)
                answer = self.ask("table domestic " + bad, "table domestic ")
                self.assertTrue(answer.startswith("table domestic failed "), answer)
                print("%-8s %s" % (name, answer), flush=True)
                self.assertEqual(self.ask("route 4 pelmar-table.test", "route 4 ")[:24], "route 4 direct bypass_cn")
            answer = self.ask("table domestic " + os.path.join(d, "missing.dat"), "table domestic ")
            self.assertTrue(answer.startswith("table domestic failed cannot read"), answer)
            self.assertEqual(self.route_of("http://127.0.0.1:%d/len/13" % self.direct_port, payload(13, 1)), "direct")
        finally:
            self.assertEqual(self.ask("table domestic " + built_in, "table domestic ")[:29],
                             "table domestic ok 2026-08-02 ")
        self.assertIn("the table in use stays", self.stderr())

    def test_direct_traffic_is_reported_on_its_pipe_and_the_tunnels_is_not(self):
        if ARGS.runner:
            self.skipTest("the traffic pipe is an inherited descriptor of native runs")
        before = self.quiet_traffic()
        up0, down0 = before[-1][1][2:] if before else (0, 0)
        size = 3 * 1024 * 1024
        self.assertEqual(self.route_of("http://localhost:%d/len/%d" % (self.direct_port, size)), "direct")
        self.assertEqual(self.route_of("http://foreign.invalid:%d/len/%d" % (self.tunnel_port, size)), "tunnel")
        with connect(self.proxy) as s:  # a direct CONNECT: both ways counted
            s.sendall(b"CONNECT localhost:%d HTTP/1.1\r\nHost: x\r\n\r\n" % self.echo_port)
            r = Reader(s)
            self.assertTrue(r._line().startswith(b"HTTP/1.1 200"))
            while r._line():
                pass
            s.sendall(b"x" * 5000)
            self.assertEqual(r._exact(5000), b"x" * 5000)
        after = self.quiet_traffic()
        new = after[len(before):]
        self.assertTrue(new, "a record after direct traffic")
        self.assertEqual([r[1][0] for r in after], [0x31435450] * len(after), "every record has the magic")
        self.assertEqual([r[1][1] for r in after], list(range(1, len(after) + 1)), "the sequence counts on")
        up, down = new[-1][1][2] - up0, new[-1][1][3] - down0
        print("direct traffic reported: %d up, %d down for a %d-byte body and 5000 bytes each way, in %d records"
              % (up, down, size, len(new)), flush=True)
        # The body and the echoed bytes down, heads of a few hundred bytes;
        # the tunnelled body not at all.
        self.assertGreaterEqual(down, size + 5000)
        self.assertLess(down, size + 5000 + 2000)
        self.assertGreaterEqual(up, 5000)
        self.assertLess(up, 5000 + 2000)
        gaps = [b[0] - a[0] for a, b in zip(new, new[1:])]
        self.assertTrue(all(g > 0.9 for g in gaps), "at most one record a second: %s" % gaps)
        time.sleep(3)
        self.assertEqual(len(self.records), len(after), "nothing while idle")

    def fetch_pac(self, extra=b""):
        with connect(self.proxy) as s:
            s.sendall(b"GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (self.port, extra))
            return Reader(s).response()

    def test_pac_headers_validator_and_changes(self):
        status, headers, body = self.fetch_pac()
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], ["application/x-ns-proxy-autoconfig"])
        self.assertEqual(headers["cache-control"], ["no-cache"])
        etag = headers["etag"][0]
        self.assertEqual(self.fetch_pac(b"If-None-Match: %s\r\n" % etag.encode())[0], 304)
        # Also in absolute form, naming the proxy's own address.
        code, out, err = curl(self.proxy, "http://127.0.0.1:%d/proxy.pac" % self.port)
        self.assertEqual(out, body)
        text = body.decode()
        for word in ("dnsResolve", "isInNet", "myIpAddress", "; DIRECT", "DIRECT;"):
            self.assertNotIn(word, text)
        try:
            self.write_rules(RULES + "direct added.example\n")
            deadline = time.monotonic() + 5
            while True:
                status, headers2, body2 = self.fetch_pac(b"If-None-Match: %s\r\n" % etag.encode())
                if status == 200:
                    break
                self.assertLess(time.monotonic(), deadline, "the PAC did not change with the rules")
                time.sleep(0.2)
            self.assertNotEqual(headers2["etag"][0], etag)
            self.assertIn(b'"added.example": 1', body2)
        finally:
            self.write_rules(RULES)

    def evaluate_pac(self, urls):
        modules = pac_resolver_modules()
        if not modules or not shutil.which("node"):
            # scripts/build installs it; a run given the cache must find it there.
            if ARGS.deps:
                self.fail("pac-resolver is not in %s (scripts/build installs it)" % ARGS.deps)
            self.skipTest("pac-resolver is not installed (scripts/build installs it)")
        status, headers, body = self.fetch_pac()
        path = os.path.join(self.work, "proxy.pac")
        with open(path, "wb") as f:
            f.write(body)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pac", "evaluate.js")
        p = subprocess.run(["node", script, path] + list(urls), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=dict(os.environ, NODE_PATH=modules), timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return json.loads(p.stdout)

    def pac_table(self):
        """URLs and what the PAC is to answer for each, in bypass_cn."""
        proxy = "PROXY 127.0.0.1:%d" % self.port
        return [
            ("http://www.baidu.com/", "DIRECT"),
            ("https://www.baidu.com/s?wd=x", "DIRECT"),
            ("http://map.baidu.com/", proxy),
            ("http://www.example.org/", "DIRECT"),
            ("http://www.google.com/", proxy),
            ("http://notqq.com/", proxy),
            ("http://WWW.QQ.COM./", "DIRECT"),
            ("http://intranet/", "DIRECT"),
            ("http://10.1.2.3/", "DIRECT"),
            ("http://10.9.1.1/", proxy),
            ("http://198.51.100.5:8080/", "DIRECT"),
            ("http://172.32.0.1/", proxy),
            ("http://[2001:db8:1::1]/", "DIRECT"),
            ("http://[2001:db8:2::1]/", proxy),
            ("http://[fe80::1]/", "DIRECT"),
            ("http://[::1]:8080/", "DIRECT"),
            ("http://x.xn--fiqs8s/", "DIRECT"),
            ("http://gov.cn/", "DIRECT"),
            ("http://cn/", "DIRECT"),
            ("http://a.b.xn--fiqz9s/", "DIRECT"),
            # the first, a middle and the last entry of the table, and what only looks like them
            ("http://0.xn--czrs0t/", "DIRECT"),
            ("http://img.cdn.alicdn.com/", "DIRECT"),
            ("http://www.zzzzzz-zzzzz.com/", proxy),
            ("http://evilbaidu.com/", proxy),
            ("http://baidu.com.evil.example/", proxy),
            ("http://zoom.us/", proxy),
            ("http://114.114.114.114/", proxy),  # literal CN addresses: the proxy routes them
        ]

    def test_pac_read_by_pac_resolver(self):
        table = self.pac_table()
        # Within what browsers take as a PAC (Chromium: 1 MiB).
        body = self.fetch_pac()[2]
        print("the PAC in bypass_cn: %d bytes" % len(body), flush=True)
        self.assertLess(len(body), 1 << 20)
        got = self.evaluate_pac([u for u, _ in table])
        for url, want in table:
            print("%-32s %s" % (url, got[url]), flush=True)
            self.assertEqual(got[url], want, url)

    def test_pac_read_by_winhttp(self):
        """WinHTTP's automatic proxy with the PAC's address, as Windows
        programs read it (under Wine)."""
        if not ARGS.winhttp:
            self.skipTest("the WinHTTP reader is a Windows program (the Wine run has it)")
        table = self.pac_table()
        p = subprocess.run([ARGS.runner, ARGS.winhttp, "http://127.0.0.1:%d/proxy.pac" % self.port]
                           + [u for u, _ in table], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        got = dict(line.split("\t", 1) for line in p.stdout.decode().splitlines() if "\t" in line)
        proxy = "127.0.0.1:%d" % self.port
        for url, want in table:
            print("%-32s %s" % (url, got.get(url)), flush=True)
            # WinHTTP names the proxy without the PAC's "PROXY ". Wine's
            # hands FindProxyForURL an IPv6 literal's host cut at its first
            # colon ("[2001"), which the PAC leaves to the proxy.
            self.assertEqual(got.get(url), proxy if "[" in url else want.replace("PROXY ", ""), url)
        self.assertEqual(p.returncode, 0, p.stderr.decode())

    def test_pac_follows_the_mode(self):
        if ARGS.runner:
            self.skipTest("the channel is an inherited descriptor of native runs")
        etag = self.fetch_pac()[1]["etag"][0]
        self.set_mode("global")
        try:
            time.sleep(0.5)
            status, headers, body = self.fetch_pac()
            self.assertNotEqual(headers["etag"][0], etag)
            proxy = "PROXY 127.0.0.1:%d" % self.port
            table = [("http://www.baidu.com/", proxy), ("http://www.example.org/", "DIRECT"),
                     ("http://intranet/", proxy), ("http://198.51.100.5/", "DIRECT"), ("http://10.1.2.3/", proxy)]
            got = self.evaluate_pac([u for u, _ in table])
            for url, want in table:
                self.assertEqual(got[url], want, url)
        finally:
            self.set_mode("bypass_cn")
            time.sleep(0.3)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", help="wrapper that runs the program (tests/wine-run)")
    parser.add_argument("--deps", help="the built dependencies' cache (for the PAC engine)")
    parser.add_argument("--winhttp", help="pelmar-pac-winhttp.exe, run with --runner")
    parser.add_argument("--long-pause", action="store_true", help="also LongPauseTest (90 s)")
    parser.add_argument("program")
    ARGS, rest = parser.parse_known_args()
    ARGS.program = os.path.abspath(ARGS.program)
    if ARGS.runner:
        ARGS.runner = os.path.abspath(ARGS.runner)
    if ARGS.winhttp:
        ARGS.winhttp = os.path.abspath(ARGS.winhttp)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
