#!/usr/bin/env python3
"""The proxy modes with the real programs: Pelmar.exe under Wine with the
real plinkex.exe and polipo.exe, a throw-away sshd on 127.0.0.1 that logs the
forwardings it is asked for, and two test names that a private hosts file
maps to 127.0.0.1. The hosts file is bound over /etc/hosts in a mount
namespace of this test's own (made by running itself again under unshare),
so the machine's own file never changes and every program of the test, the
server's side included, resolves the names alike.

  - in bypass_cn, a name ruled direct (rules.txt) loads through 8123 and the
    server's log shows no forwarding for it; a tunnelled one loads and does;
  - with the SSH session killed and the server stopped, the direct name still
    loads through 8123 and the tunnelled one gets polipo's 502/504 within a
    second;
  - with the server back and the tunnel restored, switching to the global mode
    by the tray menu's command routes the next request of a name on the
    built-in domestic list (mapped to 127.0.0.1 here too) through the tunnel,
    while a download of it begun before the switch ends intact;
  - headless Chromium, given polipo's PAC, loads a name ruled direct and a
    listed domestic one straight from the origin and a tunnelled one through
    polipo and the server's forwarding (case chromium);
  - in bypass_cn, 20 MB of the name ruled direct through 8123 show
    in the tooltip's total (counted by polipo, not the tunnel), and 20 MB of
    the tunnelled name add theirs: each total within 5 % of the bytes
    fetched, the log's at the connection's end too (case traffic).

    routing_e2e.py --bin BUILD/bin --work BUILD/routing CASE
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

DIRECT = "direct.pelmar.test"   # ruled direct by the user's rules.txt
ABROAD = "abroad.pelmar.test"   # no rule, not domestic: through the tunnel
DOMESTIC = "www.baidu.com"      # on the built-in list: direct in bypass_cn only

if os.environ.get("PELMAR_ROUTING_HOSTS") is None:
    # Again, in a mount namespace of its own with the private hosts file.
    hosts = tempfile.NamedTemporaryFile("w", prefix="pelmar-hosts-", delete=False)
    hosts.write(f"127.0.0.1 localhost {DIRECT} {ABROAD} {DOMESTIC}\n::1 localhost ip6-localhost\n")
    hosts.close()
    os.chmod(hosts.name, 0o644)  # the server's side reads it as the account's user
    script = (f"mount --bind {hosts.name} /etc/hosts && exec env PELMAR_ROUTING_HOSTS={hosts.name} "
              + " ".join(["'%s'" % a.replace("'", "'\\''") for a in [sys.executable] + sys.argv]))
    code = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script]).returncode
    os.unlink(hosts.name)
    sys.exit(code)

from pelmar_test import servers  # noqa: E402
from pelmar_test.checks import check, wait_for  # noqa: E402
from pelmar_test.real_session import RealSession, log_prefix  # noqa: E402
from pelmar_test.runner import run  # noqa: E402

BIG = 24 * 1024 * 1024
BIG_TRAFFIC = 20 * 1024 * 1024


class RoutingSession(RealSession):
    # An account of its own: killing its sessions touches no other test's.
    account = "pelmar-route"
    sshd_log_level = "DEBUG1"


def fetch(url, *extra, timeout=20):
    return servers.curl("-x", "http://127.0.0.1:8123", *extra, url, timeout=timeout)


def case_modes(s):
    s.configure(auto_connect="1", proxy_mode="bypass_cn")
    with open(os.path.join(os.path.dirname(s.appdata_config), "rules.txt"), "w") as f:
        f.write(f"# the routing test's rules\ndirect {DIRECT}\n")
    big = os.urandom(BIG)
    with open(os.path.join(s.web.dir, "big.bin"), "wb") as f:
        f.write(big)
    page = servers.WebServer.PAGE
    direct_url = f"http://{DIRECT}:{s.web.port}/"
    abroad_url = f"http://{ABROAD}:{s.web.port}/"
    s.launch()
    seen = s.wait_colour("green", "connected", timeout=120)
    check(seen and seen["green"] >= 40, "the tray turns green")

    # bypass_cn: the direct name opens no forwarding, the tunnelled one does.
    rc, out, err = fetch(direct_url)
    check(rc == 0 and out == page, f"{DIRECT} loads through 8123 {err.strip()}")
    rc, out, err = fetch(abroad_url)
    check(rc == 0 and out == page, f"{ABROAD} loads through 8123 {err.strip()} {out[:300]!r}")
    time.sleep(0.5)
    print(f"server's forwardings: {DIRECT} {s.forwardings(DIRECT)}, {ABROAD} {s.forwardings(ABROAD)}", flush=True)
    check(s.forwardings(DIRECT) == 0, f"the server's log shows no forwarding for {DIRECT}")
    check(s.forwardings(ABROAD) >= 1, f"the server's log shows the forwarding for {ABROAD}")

    # The SSH session killed and the server stopped.
    s.sshd.proc.terminate()
    s.sshd.proc.wait(30)
    subprocess.run(["pkill", "-KILL", "-f", servers.session_pattern(s.account)], capture_output=True)
    check(wait_for(lambda: not servers.port_open(10060), 30), "the SOCKS listener is gone with the session")
    rc, out, err = fetch(direct_url)
    check(rc == 0 and out == page, f"with the tunnel down, {DIRECT} still loads through 8123 {err.strip()}")
    started = time.monotonic()
    rc, out, err = fetch(abroad_url, "-o", "/dev/null", "-w", "%{http_code}")
    took = time.monotonic() - started
    print(f"with the tunnel down, {ABROAD} got {out} in {took:.3f} s", flush=True)
    check(out in ("502", "504") and took < 1.0, f"{ABROAD} gets 502/504 within a second, not a direct answer")

    # The server back: Pelmar restores the tunnel by itself.
    s.sshd.start(fixed_port=True)
    check(wait_for(lambda: fetch(abroad_url, timeout=5)[1] == page, 120, interval=0.5),
          "the tunnel is restored and the tunnelled name loads again")

    # A download of the domestic name begun in bypass_cn, then the global
    # mode from the tray menu.
    domestic_url = f"http://{DOMESTIC}:{s.web.port}/"
    rc, out, err = fetch(domestic_url)
    check(rc == 0 and out == page and s.forwardings(DOMESTIC) == 0, f"{DOMESTIC} loads direct in bypass_cn")
    before = s.forwardings(DOMESTIC)
    # At 4 MiB/s the 24 MiB take six seconds; the switch comes after one.
    download = subprocess.Popen(["curl", "-sS", "-x", "http://127.0.0.1:8123", "--limit-rate", "4M",
                                 domestic_url + "big.bin"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(1.0)
    s.command("ID_CMD_MODE_GLOBAL")
    switched = time.monotonic()
    check(download.poll() is None, "the download is still running at the switch")
    routed = wait_for(lambda: fetch(domestic_url, timeout=5)[1] == page and s.forwardings(DOMESTIC) > before
                      and time.monotonic(), 10, interval=0.1)
    check(routed, f"after the switch, {DOMESTIC} goes through the tunnel (a forwarding in the server's log)")
    print(f"the next request of {DOMESTIC} went through the tunnel {routed - switched:.2f} s after the switch",
          flush=True)
    rc, out, err = fetch(direct_url)
    check(rc == 0 and out == page and s.forwardings(DIRECT) == 0, f"{DIRECT} stays direct by its rule")
    check(routed - switched < 1.5, "within a second or so of the switch")
    body, err = download.communicate(timeout=120)
    check(download.returncode == 0 and hashlib.sha256(body).digest() == hashlib.sha256(big).digest(),
          f"the download begun before the switch ends intact ({len(body)} of {BIG} bytes) {err.decode().strip()}")
    texts = s.log_texts()
    changed = [t for t in texts if t.startswith(log_prefix("IDS_LOG_MODE_CHANGED"))]
    print(f"log: {changed}", flush=True)
    check(changed and changed[-1].endswith("全局代理"), "the log names the new mode")
    s.exit_clean()


CHROMIUM_PAGE_LIMIT = 60


PAC_URL = "http://127.0.0.1:8123/proxy.pac"


def chromium_load(s, url):
    """Headless Chromium, with polipo's PAC as its only proxy setting, loads
    url; returns the page's DOM as Chromium built it and the proxy lists
    Chromium's PAC evaluation chose for url (from its net log). Chromium may
    resolve only the names the PAC sends direct (the private hosts file
    answers) and the proxy's address: any other name fails in its own
    resolver, so a tunnelled page loads only through the proxy."""
    chromium = shutil.which("chromium")
    check(chromium, "chromium is on PATH (scripts/build installs it)")
    # Chromium asks the PAC for requests of its own too (a component update
    # check that its switches leave on); in this namespace they end at its
    # loopback.
    with open("/proc/self/net/dev") as f:
        interfaces = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    check(interfaces == ["lo"], f"the test's network namespace has only a loopback ({interfaces})")
    profile = tempfile.mkdtemp(prefix="chromium-", dir=s.work)
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-features=NetworkTimeServiceQuerying",
            f"--user-data-dir={profile}", f"--proxy-pac-url={PAC_URL}",
            f"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE {DIRECT}, EXCLUDE {DOMESTIC}, EXCLUDE 127.0.0.1",
            f"--log-net-log={os.path.join(profile, 'net-log.json')}"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    started = time.monotonic()
    p = subprocess.run(args + ["--dump-dom", url], capture_output=True, text=True, timeout=CHROMIUM_PAGE_LIMIT)
    print(f"  chromium --dump-dom {url}: exit {p.returncode} in {time.monotonic() - started:.1f} s", flush=True)
    check(p.returncode == 0, f"chromium loads {url}" + ("" if p.returncode == 0 else f": {p.stderr[-600:]}"))
    with open(os.path.join(profile, "net-log.json")) as f:
        log = json.load(f)
    shutil.rmtree(profile, ignore_errors=True)
    names = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    pac_status, controllers, chosen = [], set(), set()
    for e in log["events"]:
        kind, params, source = names.get(e["type"]), e.get("params", {}), e["source"]["id"]
        if kind == "HTTP_TRANSACTION_READ_RESPONSE_HEADERS" and source in pac_status:
            pac_status[pac_status.index(source)] = params["headers"][0]
        elif kind == "REQUEST_ALIVE" and params.get("url") == PAC_URL:
            pac_status.append(source)
        elif kind == "HTTP_STREAM_JOB_CONTROLLER" and params.get("url") == url:
            controllers.add(source)
        elif kind == "PROXY_RESOLUTION_SERVICE_RESOLVED_PROXY_LIST" and source in controllers:
            chosen.add(params["proxy_info"])
    check(pac_status and all(isinstance(x, str) and " 200 " in x for x in pac_status),
          f"Chromium fetched the PAC from {PAC_URL}: {pac_status}")
    return p.stdout, chosen


def case_chromium(s):
    """Headless Chromium with --proxy-pac-url at polipo's PAC, in bypass_cn:
    a name ruled direct and one on the built-in domestic list come to the
    origin from Chromium itself (no Via field, no forwarding in the server's
    log), a tunnelled one through polipo and the SSH server's forwarding."""
    s.configure(auto_connect="1", proxy_mode="bypass_cn")
    with open(os.path.join(os.path.dirname(s.appdata_config), "rules.txt"), "w") as f:
        f.write(f"# the routing test's rules\ndirect {DIRECT}\n")
    s.launch()
    wait_for(lambda: servers.port_open(10060) and servers.port_open(8123), 120, interval=0.2,
             what="the tunnel's SOCKS listener and the HTTP proxy are up")
    rc, pac, err = servers.curl("http://127.0.0.1:8123/proxy.pac")
    check(rc == 0 and "FindProxyForURL" in pac, f"polipo serves its PAC {err.strip()}")
    page = servers.WebServer.PAGE.split("<body>")[1].split("</body>")[0]
    routes = []
    for name, want in ((DIRECT, "direct"), (DOMESTIC, "direct"), (ABROAD, "tunnel")):
        url = f"http://{name}:{s.web.port}/"
        dom, chosen = chromium_load(s, url)
        check(page in dom, f"Chromium shows the page of {name}: {dom[:300]!r}")
        time.sleep(0.3)  # the server's log line of a forwarding
        seen = [r for r in s.web.requests(name) if r["path"] == "/"]
        check(seen and all("HeadlessChrome" in r["agent"] for r in seen), f"the origin saw Chromium's request for {name}")
        vias = sorted({r["via"] or "none" for r in seen})
        forwardings = s.forwardings(name)
        route = "tunnel" if forwardings and all(r["via"] for r in seen) else \
            "direct" if not forwardings and not any(r["via"] for r in seen) else "mixed"
        routes.append((name, want, ", ".join(sorted(chosen)), route, vias, forwardings))
    print(f"{'name':20} {'Chromium chose':22} {'route taken':12} {'Via at the origin':20} server's forwardings",
          flush=True)
    for name, want, chosen, route, vias, forwardings in routes:
        print(f"{name:20} {chosen:22} {route:12} {', '.join(vias):20} {forwardings}", flush=True)
    for name, want, chosen, route, vias, forwardings in routes:
        check(chosen == ("DIRECT" if want == "direct" else "PROXY 127.0.0.1:8123"),
              f"Chromium's PAC evaluation sends {name} {want}: {chosen}")
        check(route == want, f"{name} went {want}, not {route}")


def case_traffic(s):
    from tray_e2e import SIZE, pelmar_tips, size_of, traffic_tip
    s.configure(auto_connect="1", proxy_mode="bypass_cn")
    with open(os.path.join(os.path.dirname(s.appdata_config), "rules.txt"), "w") as f:
        f.write(f"direct {DIRECT}\n")
    with open(os.path.join(s.web.dir, "big.bin"), "wb") as f:
        f.write(os.urandom(BIG_TRAFFIC))
    s.launch()
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    wait_for(lambda: any("Loopback" in t for t in pelmar_tips(s)), 30, what="the tooltip names the server")
    fetched = 0
    for name, route in ((DIRECT, "direct"), (ABROAD, "the tunnel")):
        url = f"http://{name}:{s.web.port}/big.bin"
        rc, out, err = fetch(url, "--limit-rate", "8M", "-o", "/dev/null", "-w", "%{size_download}", timeout=120)
        check(rc == 0 and int(out) == BIG_TRAFFIC, f"20 MB of {name} through 8123 ({out} bytes) {err.strip()}")
        fetched += int(out)
        # The report comes a second after the last byte, the tooltip's
        # refresh within a second more.
        seen = wait_for(lambda: (lambda t: t if t and abs(t[2] - fetched) <= 0.05 * fetched else None)(
            traffic_tip(s)), 10, what=f"the tooltip's total within 5 % of {fetched} bytes",
            otherwise=lambda: print(f"tooltips: {pelmar_tips(s)}", flush=True))
        print(f"after {name} ({route}): tooltip {seen[3]!r}; total {seen[2] / 1024 / 1024:.1f} MB for "
              f"{fetched / 1024 / 1024:.1f} MB fetched ({(seen[2] - fetched) / fetched * 100:+.1f} %)", flush=True)
    print(f"server's forwardings: {DIRECT} {s.forwardings(DIRECT)}, {ABROAD} {s.forwardings(ABROAD)}", flush=True)
    check(s.forwardings(DIRECT) == 0, f"{DIRECT} went direct (no forwarding in the server's log)")
    check(s.forwardings(ABROAD) >= 1, f"{ABROAD} went through the tunnel")
    s.command("ID_CMD_DISCONNECT")
    wait_for(lambda: s.count("plinkex.exe") == 0, 30, what="disconnected")
    totals = [t for t in s.log_texts() if t.startswith(log_prefix("IDS_LOG_TRAFFIC_TOTAL"))]
    print(f"log: {totals}", flush=True)
    logged = re.search("共 " + SIZE + "$", totals[0]) if len(totals) == 1 else None
    check(logged and abs(size_of(*logged.groups()) - fetched) <= 0.05 * fetched,
          "the connection's total, within 5 % of the bytes fetched, is in the log at its end")
    s.exit_clean()


if __name__ == "__main__":
    run(globals(), RoutingSession, "routing-")
