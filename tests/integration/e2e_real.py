#!/usr/bin/env python3
"""Pelmar doing its job for real: Pelmar.exe under Wine in a virtual desktop
with a taskbar, the real plinkex.exe and polipo.exe beside it, a throw-away
sshd on 127.0.0.1 with an account of its own, and curl fetching pages from a
loopback web server through the HTTP proxy (127.0.0.1:8123) and the SOCKS
listener (127.0.0.1:10060). The screenshots stay in the work folder.

    e2e_real.py --bin BUILD/bin --work BUILD/e2e CASE
"""

import os
import re
import shutil
import subprocess
import time

from pelmar_test import servers
from pelmar_test.checks import Failure, check, wait_for
from pelmar_test.resources import IDC_PASSWORD, IDOK, STRINGS
from pelmar_test.runner import run
from pelmar_test.session import INTERNET_SETTINGS, Session, pause

# PELMAR_E2E_ACCOUNT: another account name, for a run in a network namespace
# with a lock of its own beside other runs (the account is the machine's).
USER = os.environ.get("PELMAR_E2E_ACCOUNT", "pelmar-e2e")
PASSWORD = 'e2e pw "x" \\y'
WRONG_PASSWORD = "not the password"
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ")


def log_prefix(name):
    """The fixed start of a log line, from the string table."""
    return STRINGS[name].split("%")[0]


class RealSession(Session):
    """A session whose start folder holds the real helper programs. The
    server's account is a system account: a test file whose cases may run
    beside others' names an account of its own, and each test running in a
    slot of tests/fixed-ports has the slot in the account's name."""

    account = USER
    sshd_log_level = "INFO"

    def __init__(self, name, bin_dir, work):
        super().__init__(name, bin_dir, work)
        self.account = servers.test_account(self.account)
        for program in ("plinkex.exe", "polipo.exe", "pconfig", "domestic-domains.txt", "cn-ranges.dat"):
            shutil.copy(os.path.join(bin_dir, program), os.path.join(self.start, program))
        self.web = servers.WebServer()
        self.sshd = servers.SshServer(self.account, PASSWORD, log_level=self.sshd_log_level).start()
        self.stored_passwords = []

    def configure(self, password=PASSWORD, server=None, port=None, **extra):
        stored = self.stored_password(password)
        if stored is None:
            raise Failure("pelmar-passwd.exe could not make a stored password")
        self.stored_passwords.append(stored)
        values = dict(user=self.account, pwd=stored, default_server=server or "Loopback;127.0.0.1;e2e",
                      server_port=str(port if port is not None else self.sshd.port),
                      auto_connect="0", auto_openie="0")
        values.update(extra)
        self.write_config(self.appdata_config, **values)

    def fetch_through_tunnel(self):
        """The page through the HTTP proxy (plain and CONNECT) and through SOCKS."""
        page = servers.WebServer.PAGE
        rc, out, err = servers.curl("-x", "http://127.0.0.1:8123", self.web.url)
        check(rc == 0 and out == page, f"a page through the HTTP proxy 127.0.0.1:8123 {err.strip()}")
        rc, out, err = servers.curl("-p", "-x", "http://127.0.0.1:8123", self.web.url)
        check(rc == 0 and out == page, f"a page through a CONNECT tunnel of the HTTP proxy {err.strip()}")
        rc, out, err = servers.curl("--socks5-hostname", "127.0.0.1:10060", self.web.url)
        check(rc == 0 and out == page, f"a page through SOCKS 127.0.0.1:10060 {err.strip()}")

    def log_texts(self, stamped=False):
        """The texts of pelmar.log and its older file, oldest first (with
        their timestamps if stamped). Every line has a timestamp; no test
        password, nor the stored form of one, is anywhere in either file."""
        folder = os.path.dirname(self.appdata_config)
        texts = []
        for name in ("pelmar.log.1", "pelmar.log"):
            path = os.path.join(folder, name)
            if not os.path.exists(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            for secret in [PASSWORD, WRONG_PASSWORD] + self.stored_passwords:
                check(secret.encode("utf-8") not in data, f"{name} does not hold the password {secret!r}")
            lines = data.decode("utf-8-sig").splitlines()
            bare = [line for line in lines if not TIMESTAMP.match(line)]
            check(not bare, f"{name}: every line has a timestamp {bare}")
            texts += lines if stamped else [line[24:] for line in lines]
        return texts

    def check_log(self, key_words, lost=0):
        """Every attempt of the case is in the log (server, port, user name),
        each with its outcome, whose key words come in this order; `lost`
        tunnels were reported lost."""
        texts = self.log_texts()
        attempts = [t for t in texts if t.startswith(log_prefix("IDS_LOG_ATTEMPT"))]
        # "<start>%ls<before the key word>%ls<end>": the key word is the last field.
        start, middle, end = STRINGS["IDS_LOG_OUTCOME"].split("%ls")
        outcome = re.compile(re.escape(start) + ".*" + re.escape(middle) + "(.*)" + re.escape(end) + "$")
        outcomes = [outcome.match(t) for t in texts if t.startswith(start)]
        words = [m.group(1) if m else None for m in outcomes]
        print(f"log: {len(texts)} lines, {len(attempts)} attempts, outcomes {words}", flush=True)
        check(len(attempts) == len(key_words), f"{len(key_words)} attempts in the log: {attempts}")
        check(all(self.account in t for t in attempts), "each attempt names the user")
        check(words == list(key_words), f"the outcomes' key words in order: {list(key_words)}")
        check(sum(t.startswith(log_prefix("IDS_LOG_LOST")) for t in texts) == lost, f"{lost} lost tunnels logged")
        check(any(t.startswith("plinkex: ") for t in texts), "plinkex's own lines are in the log")

    def forwardings(self, name):
        """How often the server was asked to forward to name (its log says
        so at sshd_log_level DEBUG1)."""
        with open(self.sshd.log, errors="replace") as f:
            return sum(1 for line in f if "direct_tcpip" in line and f" target {name} port " in line)

    def stats(self, name):
        return self.wine(os.path.join(self.bin, "pelmar-procstats.exe"), name, timeout=60).stdout.strip()

    def close(self):
        for part in (self.sshd, self.web):
            try:
                part.close()
            except Exception:
                pass
        super().close()


class DemoSession(RealSession):
    """The demo's: its server logs each forwarding, which shows the route of
    each request."""

    sshd_log_level = "DEBUG1"


def session_for(name, bin_dir, work):
    return (DemoSession if name == "real-demo" else RealSession)(name, bin_dir, work)


def processes():
    """(pid, parent pid, command line) of every process that can be read;
    Wine shows a program's Windows command line."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        found.append((int(pid), parent, line))
    return found


def in_prefix(pid, prefix):
    """Whether a process runs in this Wine prefix: tests side by side run
    programs of their own, a driver given the same password among them."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f"WINEPREFIX={prefix}".encode() in f.read().split(b"\0")
    except OSError:
        return False


def command_lines(prefix):
    """The command line of every process in the prefix."""
    return [line for pid, _, line in processes() if in_prefix(pid, prefix)]


def case_connect(s):
    """auto_connect and auto_openie with a password stored by pelmar-passwd:
    green icon and proxy balloon, pages through both listeners, the system
    proxy switched on and the start page opened; Disconnect gives the user's
    setting back;
    Exit leaves nothing running."""
    s.configure(auto_connect="1", auto_openie="1")
    users_enable = s.reg(INTERNET_SETTINGS, "ProxyEnable")
    s.watch_balloon("balloon")
    s.launch()
    seen = s.wait_colour("green", "connected", timeout=120)
    check(seen and seen["green"] >= 40, "the tray turns green")
    check(s.balloon_shown("balloon"), "the proxy balloon is shown")
    check(s.balloon_colours["green"] >= 40, "beside the green icon")
    s.fetch_through_tunnel()
    lines = command_lines(s.prefix)
    check(any("plinkex.exe" in line and "-pwfile" in line for line in lines),
          "plinkex.exe runs with -pwfile (its command line is in the process list)")
    holding = [line for line in lines if PASSWORD in line]
    check(not holding, f"no command line of the {len(lines)} processes in the prefix holds the password"
          + (f" ({holding[0][:200]})" if holding else ""))
    check(s.reg(INTERNET_SETTINGS, "ProxyServer") == "127.0.0.1:8123", "ProxyServer is 127.0.0.1:8123")
    check(s.reg(INTERNET_SETTINGS, "ProxyEnable") == "0x1", "ProxyEnable is 1")
    wait_for(lambda: s.invocations(s.pages), 30, what="the start page was opened")
    s.command("ID_CMD_DISCONNECT")
    wait_for(lambda: s.count("plinkex.exe") == 0, 30, what="Disconnect ends the SSH client")
    wait_for(lambda: s.reg(INTERNET_SETTINGS, "ProxyEnable") == users_enable, 30,
             what=f"Disconnect gives ProxyEnable back as it was ({users_enable})")
    wait_for(lambda: not servers.port_open(10060), 20, what="the SOCKS listener is gone")
    s.exit_clean()
    s.check_log(["granted"])


def case_wrong_password(s):
    """A wrong password ends the attempt without a connection; a correct one
    saved through the settings dialog reconnects and turns the tray green."""
    s.configure(password=WRONG_PASSWORD, auto_connect="1")
    s.launch()
    wait_for(lambda: s.sshd.logins()[1] >= 1, 60, what="the server refused the password")
    wait_for(lambda: s.count("plinkex.exe") == 0, 60, what="the SSH client has ended")
    check(s.colours("wrong-password")["green"] == 0, "the tray is not green after a wrong password")
    check(not servers.port_open(10060), "no SOCKS listener")
    s.driver("tray", "left")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the settings dialog opens")
    s.driver("set-text", "settings", IDC_PASSWORD, PASSWORD)
    s.driver("click", "settings", IDOK)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "saved")
    seen = s.wait_colour("green", "reconnected", timeout=120)
    check(seen and seen["green"] >= 40, "the save reconnects and the tray turns green")
    s.fetch_through_tunnel()
    s.exit_clean()
    s.check_log(["denied", "granted"])


def case_server_lost(s):
    """The SSH server goes away while connected and restoring is switched off
    (auto_reconnect=0): the client ends, the loss is reported and the tray
    does not stay green; with the server back, Connect connects again. (The
    restore itself: healing_e2e.py.)"""
    s.configure(auto_reconnect="0")
    s.launch()
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    s.sshd.stop_listener()
    s.sshd.end_sessions()
    ended = wait_for(lambda: s.count("plinkex.exe") == 0 and time.monotonic(), 60, interval=0.2,
                     what="the SSH client ends")
    check(ended, "the SSH client ends when its server goes away")
    reported = wait_for(lambda: (lambda c: time.monotonic() if c["red"] >= 40 else None)(s.colours("lost")),
                        60, interval=0.5, what="the tray icon shows red (lost)")
    check(reported, "the tray turns red")
    print(f"red {reported - ended:.1f} s after the client ended (its output's end is reported at once; the"
          " watchdog would take 4.2 to 6.3 s; plus a screenshot's latency)", flush=True)
    check(s.colours("still-lost")["green"] == 0, "and does not turn green again")
    s.sshd.start(fixed_port=True)
    s.driver("tray", "right")     # the popup menu, as a user opens it
    pause(1)
    s.screenshot("menu")
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "reconnected", timeout=120), "Connect from the menu connects again")
    s.fetch_through_tunnel()
    s.exit_clean()
    s.check_log(["granted", "granted"], lost=1)


def case_bad_server(s):
    """A server entry without a host launches nothing; a port where nothing
    listens is refused. No crash, nothing left running."""
    s.configure(server="No host here")
    s.launch()
    s.command("ID_CMD_CONNECT")
    pause(5)
    check(s.count("plinkex.exe") == 0, "an entry without a host starts no SSH client")
    check(s.driver("wait-window", "1000").returncode == 0, "and the client keeps running")

    closed = servers.free_port()
    s.configure(port=closed)
    s.command("ID_CMD_CONNECT")
    seen = s.wait_colour("red", "refused", timeout=120)
    check(seen and seen["red"] >= 40, "a port where nothing listens ends red")
    wait_for(lambda: s.count("plinkex.exe") == 0, 60, what="the refused client has ended")
    s.exit_clean()


def case_cycles(s):
    """20 connect/disconnect cycles: the figures of Pelmar.exe stay flat."""
    s.configure()
    s.launch()
    figures = []
    for i in range(20):
        s.command("ID_CMD_CONNECT")
        s.wait_colour("green", "cycle")
        wait_for(lambda: servers.port_open(10060), 30, what=f"cycle {i + 1}: connected")
        s.command("ID_CMD_DISCONNECT")
        wait_for(lambda: s.count("plinkex.exe") == 0 and not servers.port_open(10060), 60,
                 what=f"cycle {i + 1}: disconnected")
        # The application icon is back before the next Connect, so the next
        # green is that connection's.
        check(s.wait_colour("teal", "cycle"), f"cycle {i + 1}: the application icon again")
        if i in (0, 4, 9, 14, 19):
            # Read once the watchdogs of the connections so far have counted
            # their misses and ended (within about 6.3 s of a disconnect).
            try:
                stats = wait_for(lambda: (lambda t: t if int(dict(kv.split("=") for kv in t.split())["threads"]) <= 2
                                          else None)(s.stats("Pelmar.exe")), 30, interval=1)
            except Failure:
                stats = s.stats("Pelmar.exe")  # read anyway: the counts below are judged as a whole
            figures.append((i + 1, stats))
    for cycle, stats in figures:
        print(f"after cycle {cycle:2d}: {stats}", flush=True)
    first = dict(kv.split("=") for kv in figures[1][1].split())
    last = dict(kv.split("=") for kv in figures[-1][1].split())
    check(int(last["handles"]) <= int(first["handles"]) + 5, "the handle count stays flat")
    check(int(last["threads"]) <= int(first["threads"]) + 2, "the thread count stays flat")
    s.exit_clean()
    s.check_log(["granted"] * 20)


def case_demo(s):
    """What scripts/demo shows: connect at start, fetch a page through both
    listeners, print what came back and where the screenshot is; then kill
    the SSH session on the server once and show that the tunnel heals by
    itself (the page fetched again, with no user action); then switch the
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

    # The tunnel heals: the account's session on the server is killed, and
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
    print(f"the tunnel healed {back - killed:.1f} s after the session was killed; fetched again:", flush=True)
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
    heals = [t for t in s.log_texts() if t.startswith(log_prefix("IDS_LOG_RESTORE"))]
    print(f"log: the heal: {heals}", flush=True)
    check(heals and "lost" in heals[0], "the heal is in the log with its cause and pause")


if __name__ == "__main__":
    run(globals(), session_for, "real-")
