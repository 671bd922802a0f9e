#!/usr/bin/env python3
"""A web page of another origin against polipo's PAC, as a page would try it:
headless Chromium loads a page from http://127.0.0.2 whose
<script src="http://127.0.0.1:PORT/proxy.pac"> is followed by a script that
puts whatever the PAC left on the page's global object (the mode, the
user's rules) into the page's title. Nothing may come through: Chromium
refuses to run the PAC (X-Content-Type-Options: nosniff beside its type),
and a browser that would run it finds nothing at the top level but
FindProxyForURL, which Node's vm shows by running the PAC as a plain
script in a fresh global (the function still answers). The user's rule
here is "direct my-bank.example".

Runs in a network namespace with nothing but a loopback (tests/fixed-ports
makes it), where Chromium's own requests end; the native polipo only.

    pac_page.py POLIPO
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

from pelmar_test.checks import Failure

FAILURES = []


def check(condition, what):
    """Says what was seen and goes on, so that every case shows its result."""
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        FAILURES.append(what)
    return condition

PAGE_HOST = "127.0.0.2"
CHROMIUM_LIMIT = 120  # seconds: only a hang guard

PAGE = """<!doctype html>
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


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def main():
    polipo = os.path.abspath(sys.argv[1])
    with open("/proc/self/net/dev") as f:
        interfaces = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    if not check(interfaces == ["lo"], "the test's network namespace has only a loopback (%s)" % interfaces):
        return 1
    work = tempfile.mkdtemp(prefix="pelmar-pac-page.")
    proxy = server = None
    try:
        port = free_port("127.0.0.1")
        with open(os.path.join(work, "rules.txt"), "w") as f:
            f.write("direct my-bank.example\n")
        with open(os.path.join(work, "pconfig"), "w") as f:
            f.write('proxyAddress = "127.0.0.1"\nproxyPort = %d\nsocksParentProxy = "127.0.0.1:%d"\n'
                    % (port, free_port("127.0.0.1")))
        log = open(os.path.join(work, "polipo.log"), "w")
        proxy = subprocess.Popen([polipo, "-c", "pconfig", "-m", "bypass_cn", "-r", "rules.txt"], cwd=work,
                                 stdout=log, stderr=log)

        def pac():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.sendall(b"GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    got = b""
                    while True:
                        part = s.recv(65536)
                        if not part:
                            return got
                        got += part
            except OSError:
                return b""
        deadline = time.monotonic() + 30
        while b"my-bank.example" not in pac() and time.monotonic() < deadline:
            time.sleep(0.1)
        head, _, text = pac().partition(b"\r\n\r\n")
        if not check(b"my-bank.example" in text, "polipo serves a PAC with the user's rule"):
            raise Failure("no PAC")
        fields = head.decode("latin-1").lower().split("\r\n")
        print("  the PAC's fields: %s" % fields[1:])
        check("content-type: application/x-ns-proxy-autoconfig" in fields, "the PAC's type is the PAC type")
        check("x-content-type-options: nosniff" in fields, "X-Content-Type-Options: nosniff beside it")

        pac_path = os.path.join(work, "proxy.pac")
        with open(pac_path, "wb") as f:
            f.write(text)
        r = subprocess.run(["node", "-e", VM_CHECK, pac_path], capture_output=True, text=True, timeout=60)
        if not check(r.returncode == 0, "node runs the PAC as a plain script" + (": " + r.stderr[-400:] if r.returncode else "")):
            raise Failure("node")
        seen = json.loads(r.stdout)
        print("  the PAC run as a script in a fresh global leaves: %s; it answers %r for my-bank.example, %r else"
              % (seen["globals"], seen["bank"], seen["other"]))
        check(seen["globals"] == ["FindProxyForURL"], "nothing but FindProxyForURL at the top level")
        check(seen["bank"] == "DIRECT" and seen["other"] == "PROXY 127.0.0.1:%d" % port,
              "FindProxyForURL still decides as the router does")

        page_port = free_port(PAGE_HOST)
        body = (PAGE % {"port": port}).encode()

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass
        server = http.server.ThreadingHTTPServer((PAGE_HOST, page_port), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()

        chromium = shutil.which("chromium")
        if not check(chromium, "chromium is on PATH (scripts/build installs it)"):
            raise Failure("no chromium")
        profile = tempfile.mkdtemp(prefix="chromium-", dir=work)
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--no-proxy-server",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-features=NetworkTimeServiceQuerying", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE " + PAGE_HOST,
                "--user-data-dir=" + profile, "--virtual-time-budget=3000"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        url = "http://%s:%d/page.html" % (PAGE_HOST, page_port)
        p = subprocess.run(args + ["--dump-dom", url], capture_output=True, text=True, timeout=CHROMIUM_LIMIT)
        check(p.returncode == 0, "chromium loads %s" % url + ("" if p.returncode == 0 else ": " + p.stderr[-600:]))
        m = re.search(r"<title>(.*?)</title>", p.stdout, re.S)
        title = m.group(1) if m else ""
        print("  the page's title: %s" % title[:400])
        if not m:
            print("  the DOM: %r; stderr: %s" % (p.stdout[:600], p.stderr[-600:]))
        check(title.startswith("NOTHING FindProxyForURL=undefined"),
              "the page of another origin learns nothing from the PAC (not even that it is there)")
    except Failure:
        pass
    finally:
        if server:
            server.shutdown()
        if proxy:
            proxy.kill()
            proxy.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("failures: %d" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
