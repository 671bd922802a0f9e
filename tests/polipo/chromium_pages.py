#!/usr/bin/env python3
"""Headless Chromium against the native polipo, in a network namespace with
nothing but a loopback (tests/fixed-ports makes it), where Chromium's own
requests end. Two cases:

  pac    A web page of another origin against polipo's PAC, as a page would
         try it: a page from http://127.0.0.2 whose
         <script src="http://127.0.0.1:PORT/proxy.pac"> is followed by a
         script that puts whatever the PAC left on the page's global object
         (the mode, the user's rules) into the page's title. Nothing may come
         through: Chromium refuses to run the PAC (X-Content-Type-Options:
         nosniff beside its type), and a browser that would run it finds
         nothing at the top level but FindProxyForURL, which Node's vm shows
         by running the PAC as a plain script in a fresh global (the
         function still answers). The user's rule is "direct
         my-bank.example".
  names  Rules for international names as a user writes them (capitals,
         sharp s, full-width letters and full stops, an ideographic full
         stop, mixed scripts), each "direct", in the global mode: Chromium,
         with polipo as its proxy, loads each name from a loopback server
         only when the rule matched the name as Chromium sends it (the SOCKS
         parent is closed: the tunnel answers 502); the server prints the
         Host Chromium sent. Lines that are no international names are
         skipped with their line numbers in polipo's log. polipo resolves
         the names from a private hosts file (a mount namespace of its own).

    chromium_pages.py pac|names POLIPO
"""
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

PAGE_HOST = "127.0.0.2"
CHROMIUM_LIMIT = 120  # seconds: only a hang guard
FAILURES = []

PAC_PAGE = """<!doctype html>
<html><head><title>WAITING</title></head><body>
<script src="http://127.0.0.1:%(port)d/proxy.pac"></script>
<script>
var seen = {};
["PROXY", "BYPASS", "RULES", "NETS4", "NETS6", "DOMESTIC"].forEach(function (n) {
  if (typeof window[n] !== "undefined") seen[n] = window[n];
});
var probe = typeof FindProxyForURL === "function" ? FindProxyForURL("http://my-bank.example/", "my-bank.example") : "";
document.title = (Object.keys(seen).length ? "LEAK " + JSON.stringify(seen) : "NOTHING") +
                 " FindProxyForURL=" + typeof FindProxyForURL + (probe ? " answered " + probe : "");
</script>
</body></html>
"""

VM_CHECK = """
const vm = require('vm');
const text = require('fs').readFileSync(process.argv[1], 'utf8');
const context = vm.createContext({});
vm.runInContext(text, context);
const f = context.FindProxyForURL;
process.stdout.write(JSON.stringify({
  globals: Object.keys(context),
  bank: typeof f === 'function' ? f('http://my-bank.example/', 'my-bank.example') : null,
  other: typeof f === 'function' ? f('http://other.example/', 'other.example') : null,
}));
"""

# name as the rule writes it, the ASCII form browsers send
NAMES = [
    ("MÜNCHEN.cn", "xn--mnchen-3ya.cn", "capitals"),
    ("faß.example", "xn--fa-hia.example", "sharp s"),
    ("ＢＵＣＨ．example", "buch.example", "full-width letters and full stop"),
    ("bücher。example", "xn--bcher-kva.example", "ideographic full stop"),
    ("pаypal.example", "xn--pypal-4ve.example", "mixed scripts (a Cyrillic a)"),
]
BAD_NAMES = ["\u2603.example", "a\u200db.example"]  # a disallowed character; a joiner out of its context


def check(condition, what):
    """Says what was seen and goes on, so that every case shows its result."""
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        FAILURES.append(what)
    return condition


class Stop(Exception):
    pass


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def get(port, target, host):
    """One request to polipo; the whole answer, or b"" when none came."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (target, host))
            got = b""
            while True:
                part = s.recv(65536)
                if not part:
                    return got
                got += part
    except OSError:
        return b""


def serve(host, answer):
    """A server on host: answer(handler) gives the body."""
    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = answer(self).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer((host, 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def chromium(work, url, *extra):
    """Chromium's DOM of url (with the switches given)."""
    path = shutil.which("chromium")
    profile = tempfile.mkdtemp(prefix="chromium-", dir=work)
    args = [path, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-features=NetworkTimeServiceQuerying",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE " + PAGE_HOST,
            "--user-data-dir=" + profile, "--virtual-time-budget=3000"] + list(extra)
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    p = subprocess.run(args + ["--dump-dom", url], capture_output=True, text=True, timeout=CHROMIUM_LIMIT)
    shutil.rmtree(profile, ignore_errors=True)
    if p.returncode != 0:
        print("  chromium: exit %d: %s" % (p.returncode, p.stderr[-600:]))
    return p.stdout


def start_polipo(work, polipo, mode, rules, hosts=None):
    port = free_port("127.0.0.1")
    with open(os.path.join(work, "rules.txt"), "w", encoding="utf-8") as f:
        f.write(rules)
    with open(os.path.join(work, "pconfig"), "w") as f:
        f.write('proxyAddress = "127.0.0.1"\nproxyPort = %d\nsocksParentProxy = "127.0.0.1:%d"\n'
                % (port, free_port("127.0.0.1")))
    command = [polipo, "-c", "pconfig", "-m", mode, "-r", "rules.txt"]
    if hosts:
        with open(os.path.join(work, "hosts"), "w") as f:
            f.write(hosts)
        # The names resolve from a private hosts file; the machine's is never changed.
        command = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
                   os.path.join(work, "hosts")] + command
    log = open(os.path.join(work, "polipo.log"), "w")
    proxy = subprocess.Popen(command, cwd=work, stdout=log, stderr=log)
    deadline = time.monotonic() + 30
    while not get(port, b"/proxy.pac", b"127.0.0.1") and time.monotonic() < deadline:
        time.sleep(0.1)
    return proxy, port


def case_pac(work, polipo):
    proxy, port = start_polipo(work, polipo, "bypass_cn", "direct my-bank.example\n")
    server = None
    try:
        head, _, text = get(port, b"/proxy.pac", b"127.0.0.1").partition(b"\r\n\r\n")
        if not check(b"my-bank.example" in text, "polipo serves a PAC with the user's rule"):
            raise Stop()
        fields = head.decode("latin-1").lower().split("\r\n")
        print("  the PAC's fields: %s" % fields[1:])
        check("content-type: application/x-ns-proxy-autoconfig" in fields, "the PAC's type is the PAC type")
        check("x-content-type-options: nosniff" in fields, "X-Content-Type-Options: nosniff beside it")

        pac_path = os.path.join(work, "proxy.pac")
        with open(pac_path, "wb") as f:
            f.write(text)
        r = subprocess.run(["node", "-e", VM_CHECK, pac_path], capture_output=True, text=True, timeout=60)
        if not check(r.returncode == 0, "node runs the PAC as a plain script" + (": " + r.stderr[-400:] if r.returncode else "")):
            raise Stop()
        seen = json.loads(r.stdout)
        print("  the PAC run as a script in a fresh global leaves: %s; it answers %r for my-bank.example, %r else"
              % (seen["globals"], seen["bank"], seen["other"]))
        check(seen["globals"] == ["FindProxyForURL"], "nothing but FindProxyForURL at the top level")
        check(seen["bank"] == "DIRECT" and seen["other"] == "PROXY 127.0.0.1:%d" % port,
              "FindProxyForURL still decides as the router does")

        server = serve(PAGE_HOST, lambda handler: PAC_PAGE % {"port": port})
        dom = chromium(work, "http://%s:%d/page.html" % (PAGE_HOST, server.server_address[1]), "--no-proxy-server")
        m = re.search(r"<title>(.*?)</title>", dom, re.S)
        title = m.group(1) if m else ""
        print("  the page's title: %s" % title[:400])
        check(title.startswith("NOTHING FindProxyForURL=undefined"),
              "the page of another origin learns nothing from the PAC (not even that it is there)")
    finally:
        if server:
            server.shutdown()
        proxy.kill()
        proxy.wait()


def case_names(work, polipo):
    rules = "".join("direct %s\n" % written for written, _, _ in NAMES)
    rules += "".join("direct %s\n" % bad for bad in BAD_NAMES)
    server = serve("127.0.0.1", lambda handler: "HOST=" + handler.headers.get("Host", ""))
    port = server.server_address[1]
    hosts = "127.0.0.1 localhost\n" + "".join("127.0.0.1 %s\n" % sent for _, sent, _ in NAMES)
    proxy, proxy_port = start_polipo(work, polipo, "global", rules, hosts)
    try:
        for written, sent, what in NAMES:
            dom = chromium(work, "http://%s:%d/" % (written, port), "--proxy-server=http://127.0.0.1:%d" % proxy_port)
            m = re.search(r"HOST=([^<\s]*)|(\d{3} [A-Za-z ]+)", dom)
            seen = m.group(0) if m else dom[:200]
            print("  %-22s (%s): %s" % (written, what, seen))
            check(seen == "HOST=%s:%d" % (sent, port),
                  "the rule \"direct %s\" matches what Chromium sends for it (%s)" % (written, sent))
        proxy.kill()
        proxy.wait()
        with open(os.path.join(work, "polipo.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        for n, bad in enumerate(BAD_NAMES, len(NAMES) + 1):
            line = [l for l in log.splitlines() if "line %d:" % n in l]
            print("  polipo's log for line %d (%r): %s" % (n, bad, line))
            check(bool(line), "the rule of line %d, no international name, is skipped with its line number" % n)
    finally:
        server.shutdown()
        if proxy.poll() is None:
            proxy.kill()
            proxy.wait()


def main():
    case, polipo = sys.argv[1], os.path.abspath(sys.argv[2])
    with open("/proc/self/net/dev") as f:
        interfaces = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    if not check(interfaces == ["lo"], "the test's network namespace has only a loopback (%s)" % interfaces):
        return 1
    if not check(shutil.which("chromium"), "chromium is on PATH (scripts/build installs it)"):
        return 1
    work = tempfile.mkdtemp(prefix="pelmar-chromium-pages.")
    try:
        {"pac": case_pac, "names": case_names}[case](work, polipo)
    except Stop:
        pass
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("failures: %d" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
