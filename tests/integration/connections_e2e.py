#!/usr/bin/env python3
"""A tunnel carried by several SSH connections, for real: Pelmar.exe under
Wine with the real plinkex.exe and polipo.exe against a throw-away sshd on
127.0.0.1, with ssh_connections=4 (and 1, as before). What the server holds is read on its
side: each session's processes, and which session's process holds each
forwarded connection to the web server (ss). Faults are made there too: one
session killed, a per-account login limit.

    connections_e2e.py --bin BUILD/bin --work BUILD/connections CASE
"""

import os
import re
import signal
import socket
import subprocess
import threading
import time

from pelmar_test import servers
from pelmar_test.checks import check, stays_away, wait_for
from pelmar_test.real_session import PASSWORD
from pelmar_test.resources import STRINGS
from pelmar_test.restore_session import RestoreSession, print_figure
from pelmar_test.runner import run

WANTED = 4
LIMIT = 2  # the login limit case's sessions at once


class ConnectionsSession(RestoreSession):
    def __init__(self, name, bin_dir, work):
        super().__init__(name, bin_dir, work)
        if name.endswith("login_limit"):
            self.sshd.close()
            self.sshd = servers.SshServer(self.account, PASSWORD, login_limit=LIMIT).start()

    # --- the server side ----------------------------------------------------
    def sessions(self):
        """The account's sessions on the server, oldest first: for each, its
        monitor's pid ("sshd: USER [priv]", root) and its children (the
        process that runs as the account and forwards)."""
        found = []
        for pid in self.session_pids():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    title = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if "[priv]" in title:
                found.append((int(fields[19]), pid))  # start time, pid
        found.sort()
        out = []
        for _, pid in found:
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                children = []
            out.append((pid, children))
        return out

    def forwarded_per_session(self):
        """How many of the server's connections to the web server each
        session holds, oldest session first."""
        r = subprocess.run(["ss", "-tnpH", "state", "established", f"( dport = :{self.web.port} )"],
                           capture_output=True, text=True)
        owners = [int(p) for p in re.findall(r"pid=(\d+)", r.stdout)]
        return [sum(owners.count(p) for p in [monitor] + children) for monitor, children in self.sessions()]

    def kill(self, session):
        monitor, children = session
        for pid in children + [monitor]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return time.monotonic()

    # --- the client side ----------------------------------------------------
    def log_lines(self, name):
        """The log's lines of this string (its fields of any value)."""
        parts = re.split(r"(%l?[sdu])", STRINGS[name])
        pattern = re.compile("".join(r"\d+" if p in ("%d", "%u", "%lu") else ".*" if p == "%ls" else re.escape(p)
                                     for p in parts) + "$")
        return [t for t in self.log_texts() if pattern.match(t)]

    def log_count(self, name):
        return len(self.log_lines(name))

    def print_own_log(self, plinkex=False):
        """Pelmar's own lines of the log (and plinkex's too)."""
        for t in self.log_texts(stamped=True):
            if plinkex or " plinkex: " not in t:
                print("log:", t, flush=True)

    def tip(self):
        r = self.driver("tray-tips")
        return r.stdout.replace("\\n", "\n") if r.returncode == 0 else ""

    def hold_tunnels(self, n):
        """n CONNECT tunnels through 127.0.0.1:8123 to the web server, open
        at once and kept open (each asks for the page once, so it is up)."""
        held = []
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", 8123), timeout=20)
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % self.web.port)
            head = b""
            while b"\r\n\r\n" not in head:
                piece = s.recv(4096)
                check(piece, "the CONNECT tunnel answers")
                head += piece
            check(head.startswith(b"HTTP/1.1 200"), f"a CONNECT tunnel through 8123: {head[:40]!r}")
            held.append(s)
        return held

    def spread_of(self, n):
        """How n CONNECT tunnels held open through 8123 at once are spread
        over the server's sessions, oldest session first."""
        held = self.hold_tunnels(n)
        try:
            spread = wait_for(lambda: (lambda c: c if sum(c) == n else None)(self.forwarded_per_session()), 20,
                              what=f"the server holds the {n} forwarded connections")
        finally:
            for t in held:
                t.close()
        print_figure(f"{n} forwarded connections per session, oldest first: {spread}")
        return spread

    def connect_with_all_up(self, wanted=WANTED):
        self.connect_at_start(ssh_connections=str(wanted))
        wait_for(lambda: len(self.sessions()) == wanted, 60, what=f"{wanted} sessions of the account on the server")
        wait_for(lambda: self.log_count("IDS_LOG_EXTRA_UP") >= wanted - 1, 30,
                 what=f"{wanted - 1} further connections up in the log")


class Fetcher:
    """Fetches the page through 127.0.0.1:8123 again and again (a fresh
    connection each time, every 0.2 s) and counts what came back."""

    def __init__(self, s):
        self.s, self.ok, self.failed, self.stop = s, 0, [], threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            if self.s.served():
                self.ok += 1
            else:
                self.failed.append(time.monotonic())
            self.stop.wait(0.2)

    def close(self):
        self.stop.set()
        self.thread.join(30)


def case_spread(s):
    """ssh_connections=4: four sessions on the server, the tooltip says
    "连接 4/4", and eight connections held open through 8123 are spread two
    on each session; the pages come through 8123 and 10060."""
    s.connect_with_all_up()
    check(wait_for(lambda: STRINGS["IDS_CONNECTIONS_TIP"] % (4, 4) in s.tip(), 30),
          "the tooltip counts four connections up")
    s.fetch_through_tunnel()
    check(s.spread_of(8) == [2, 2, 2, 2], "two on each of the four sessions")
    s.exit_clean()
    wait_for(lambda: not s.sessions(), 30, what="Exit ends every session")


def case_one(s):
    """ssh_connections=1 is the single connection of before: one session on
    the server carries every forwarded connection, no further connection is
    started or logged, and the tooltip counts nothing."""
    s.connect_at_start(ssh_connections="1")
    wait_for(lambda: len(s.sessions()) == 1, 30, what="one session of the account on the server")
    check(s.spread_of(4) == [4], "all four on the one session")
    stays_away(lambda: len(s.sessions()) > 1, 5, what="no further login")
    for name in ("IDS_LOG_EXTRA_UP", "IDS_LOG_EXTRA_LOST", "IDS_LOG_EXTRA_LIMIT", "IDS_LOG_EXTRA_NOT_STARTED",
                 "IDS_LOG_SSH_CONNECTIONS_RANGE"):
        check(s.log_count(name) == 0, f"no {name} in the log")
    tip = s.tip()
    check(tip and STRINGS["IDS_CONNECTIONS_TIP"].split("%")[0] not in tip, f"no count in the tooltip: {tip!r}")
    s.exit_clean()
    s.check_log(["granted"])


def case_extra_lost(s):
    """One further connection's session is killed on the server while pages
    load: it comes back by itself, quietly (no balloon, the icon stays green,
    the first connection untouched), and the pages keep coming."""
    s.connect_with_all_up()
    pause_for_balloons = time.monotonic() + 4
    while time.monotonic() < pause_for_balloons:
        time.sleep(0.2)
    balloons = len(s.balloons)
    first = s.sessions()[0]
    fetcher = Fetcher(s)
    try:
        time.sleep(2)
        killed = s.kill(s.sessions()[-1])
        wait_for(lambda: s.log_count("IDS_LOG_EXTRA_LOST") >= 1, 30, what="the loss of that one in the log")
        back = wait_for(lambda: len(s.sessions()) == WANTED and s.log_count("IDS_LOG_EXTRA_UP") >= WANTED
                        and time.monotonic(), 60, what="four sessions again")
        print_figure(f"the further connection was back {back - killed:.1f} s after its session was killed")
        time.sleep(3)
    finally:
        fetcher.close()
    print_figure(f"pages through 8123 meanwhile: {fetcher.ok} served, {len(fetcher.failed)} failed"
                 + (f" ({', '.join(f'{t - killed:+.1f} s' for t in fetcher.failed)} from the kill)"
                    if fetcher.failed else ""))
    check(fetcher.ok > 20, "pages kept coming")
    check(all(abs(t - killed) < 3 for t in fetcher.failed), "none failed but those on the killed connection")
    check(s.sessions()[0] == first, "the first connection's session is the same")
    check(len(s.balloons) == balloons, f"no balloon: {s.balloon_names()[balloons:]}")
    check(s.wait_colour("green", "still green", timeout=10), "the icon stays green")
    check(s.log_count("IDS_LOG_LOST") == 0, "no lost tunnel in the log")
    s.exit_clean()


def case_first_lost(s):
    """The first connection's session is killed: the lost tunnel of a single
    connection (the restore, its log line, the proxy balloon again), the
    further ones end with it and come back after it."""
    s.connect_with_all_up()
    check(s.wait_balloon("IDS_PROXY_INFO", 30), "the proxy balloon")
    shown = len(s.balloons)
    killed = s.kill(s.sessions()[0])
    wait_for(lambda: s.log_count("IDS_LOG_LOST") == 1, 30, what="the lost tunnel in the log")
    back = s.wait_served(120)
    check(back, "served again through 127.0.0.1:8123")
    check(s.wait_served(60, via="socks"), "served again through 127.0.0.1:10060")
    print_figure(f"served again {back - killed:.1f} s after the first session was killed")
    check(s.wait_balloon("IDS_PROXY_INFO", 30, after=shown), "the proxy balloon again, as for one connection")
    wait_for(lambda: len(s.sessions()) == WANTED, 60, what="four sessions again")
    check(s.log_count("IDS_LOG_EXTRA_LOST") == 0, "the further ones ended with the tunnel, not as lost ones")
    check(s.log_count("IDS_LOG_EXTRA_UP") == 2 * (WANTED - 1), "the further ones came up again after the first")
    s.exit_clean()
    s.check_log(["granted", "granted"], lost=1)


def case_login_limit(s):
    """The server allows the account 2 sessions at once (a PAM check before
    its account phase): with ssh_connections=4 the third login is refused,
    once; Pelmar logs why once, goes on with two, and asks no more."""
    s.connect_at_start(ssh_connections=str(WANTED))
    try:
        wait_for(lambda: s.log_count("IDS_LOG_EXTRA_LIMIT") == 1, 60, what="the limit in the log")
    except Exception:
        s.print_own_log(plinkex=True)
        print(f"sessions {s.sessions()}, refused {s.sshd.refused_by_pam()}, logins {s.sshd.logins()}", flush=True)
        raise
    check(len(s.sessions()) == LIMIT, f"{LIMIT} sessions on the server")
    text = s.log_lines("IDS_LOG_EXTRA_LIMIT")[0]
    print_figure(f"log: {text}")
    check(STRINGS["IDS_LOG_EXTRA_LIMIT"] % LIMIT == text, "it names the two connections it goes on with")
    stays_away(lambda: s.sshd.refused_by_pam() > 1, 40, what="no further login is tried")
    print_figure(f"logins refused by the server: {s.sshd.refused_by_pam()}, accepted: {s.sshd.logins()[0]}")
    check(s.sshd.refused_by_pam() == 1, "exactly one refused login")
    check(s.log_count("IDS_LOG_EXTRA_LIMIT") == 1, "logged once")
    check(STRINGS["IDS_CONNECTIONS_TIP"] % (LIMIT, WANTED) in s.tip(), "the tooltip counts two of four up")
    s.fetch_through_tunnel()
    check(s.spread_of(4) == [2, 2], "spread over the two it allows")
    check(s.wait_colour("green", "green", timeout=10), "the icon is green")
    s.exit_clean()


if __name__ == "__main__":
    run(globals(), ConnectionsSession, "connections-")
