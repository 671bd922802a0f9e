#!/usr/bin/env python3
"""The demo that scripts/demo runs: Pelmar.exe under Wine in a virtual desktop
with the real plinkex.exe and polipo.exe, a throw-away sshd on 127.0.0.1 and a
loopback web server (the tests' real session); it prints what it saw.

    demo.py --bin BUILD/bin --work BUILD/demo demo
"""

import os
import subprocess
import time

from pelmar_test import servers
from pelmar_test.checks import check, wait_for
from pelmar_test.real_session import RealSession, log_prefix
from pelmar_test.runner import run


class DemoSession(RealSession):
    """The demo's: its server logs each forwarding, which shows the route of
    each request."""

    sshd_log_level = "DEBUG1"


def case_demo(s):
    """What scripts/demo shows: connect at start, fetch a page through both
    listeners, print what came back and where the screenshot is; then kill
    the SSH session on the server once and show that Pelmar restores the
    tunnel by itself (the page fetched again, with no user action); then switch the
    mode to bypass_cn from the tray menu and fetch one page that goes direct
    and one that goes through the tunnel, each through 127.0.0.1:8123, with
    the route each took by the server's log."""
    s.configure(auto_connect="1")
    with open(os.path.join(os.path.dirname(s.appdata_config), "rules.txt"), "w") as f:
        f.write("# the demo's rules: the name localhost through the tunnel in both modes\nproxy localhost\n")
    print(f"sshd on 127.0.0.1:{s.sshd.port} (account {s.account}), web page at {s.web.url}", flush=True)
    s.launch()
    seen = s.wait_colour("green", "connected", timeout=120)
    check(seen and seen["green"] >= 40, "Pelmar's tray icon is green: connected")
    shot = os.path.join(s.work, f"{s.name}-{s.shots:02d}-connected.png")
    for how, args in (("HTTP proxy http://127.0.0.1:8123", ["-x", "http://127.0.0.1:8123"]),
                      ("SOCKS socks5h://127.0.0.1:10060", ["--socks5-hostname", "127.0.0.1:10060"])):
        rc, out, err = servers.curl(*args, s.web.url)
        check(rc == 0 and out == servers.WebServer.PAGE, f"fetched {s.web.url} through the {how}")
        print(f"  {out.strip()}", flush=True)
    print(f"tray screenshot: {shot}", flush=True)

    # The tunnel is restored: the account's session on the server is killed, and
    # Pelmar restores the connection by itself.
    wait_for(lambda: subprocess.run(["pgrep", "-f", servers.session_pattern(s.account)],
                                    capture_output=True).returncode == 0,
             30, what="the account has a session on the server")
    subprocess.run(["pkill", "-KILL", "-f", servers.session_pattern(s.account)], capture_output=True)
    killed = time.monotonic()
    print("killed the SSH session on the server; Pelmar restores the tunnel by itself ...", flush=True)
    page = servers.WebServer.PAGE
    back = wait_for(lambda: servers.curl("-x", "http://127.0.0.1:8123", s.web.url, timeout=5)[1] == page
                    and time.monotonic(), 120, interval=0.2, what="the page is served again")
    check(back, "the page is served again through the HTTP proxy after the kill")
    rc, out, err = servers.curl("--socks5-hostname", "127.0.0.1:10060", s.web.url)
    check(rc == 0 and out == page, "and through SOCKS")
    print(f"the tunnel was restored {back - killed:.1f} s after the session was killed; fetched again:", flush=True)
    print(f"  {out.strip()}", flush=True)

    # Both routes in bypass_cn, the mode chosen from the tray menu: the
    # loopback address goes direct (local addresses do in this mode), the
    # name localhost through the tunnel (by the demo's rules.txt).
    pac = lambda: servers.curl("http://127.0.0.1:8123/proxy.pac", timeout=5)[1]  # noqa: E731
    before = pac()
    s.command("ID_CMD_MODE_BYPASS_CN")
    wait_for(lambda: pac() != before, 10, interval=0.1, what="polipo has the new mode (its PAC changed)")
    print("mode 绕过大陆 (bypass_cn) chosen from the tray menu; rules.txt says 'proxy localhost'", flush=True)
    taken = {}
    for name, why in (("127.0.0.1", "a loopback address, direct in bypass_cn"),
                      ("localhost", "rules.txt: proxy localhost")):
        url = f"http://{name}:{s.web.port}/"
        seen = s.forwardings(name)
        rc, out, err = servers.curl("-x", "http://127.0.0.1:8123", url)
        check(rc == 0 and out == page, f"fetched {url} through the HTTP proxy {err.strip()}")
        time.sleep(0.3)  # the server's log line of a forwarding
        opened = s.forwardings(name) - seen
        taken[name] = "through the tunnel" if opened else "direct"
        print(f"  {url} through 127.0.0.1:8123: {taken[name]} ({why}; forwardings to {name} in the SSH"
              f" server's log: {opened})", flush=True)
    check(taken == {"127.0.0.1": "direct", "localhost": "through the tunnel"}, "one page direct, one tunnelled")
    s.exit_clean()
    s.check_log(["granted", "granted"], lost=1)
    restores = [t for t in s.log_texts() if t.startswith(log_prefix("IDS_LOG_RESTORE"))]
    print(f"log: the restore: {restores}", flush=True)
    check(restores and "lost" in restores[0], "the restore is in the log with its cause and pause")


if __name__ == "__main__":
    run(globals(), DemoSession, "real-")
