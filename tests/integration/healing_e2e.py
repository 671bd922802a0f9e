#!/usr/bin/env python3
"""A tunnel that heals itself, for real: Pelmar.exe under Wine with the real
plinkex.exe and polipo.exe against a throw-away sshd on 127.0.0.1, and faults
made for real (the account's session process on the server killed or stopped,
the listener stopped, the password changed, the proxy killed, its port held).
Every case prints what it measured.

    healing_e2e.py --bin BUILD/bin --work BUILD/healing CASE

The SSH client's starts are watched from the host's process table (a Wine
process shows its Windows path there), so the spacing of attempts is read
without asking Wine.
"""

import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_real import RealSession, log_prefix, processes  # noqa: E402
from pelmar_test import servers  # noqa: E402
from pelmar_test.checks import check, stays_away, wait_for  # noqa: E402
from pelmar_test.resources import ROOT, STRINGS  # noqa: E402
from pelmar_test.runner import run  # noqa: E402
from pelmar_test.session import INTERNET_SETTINGS, pause  # noqa: E402
from pelmar_test.wine import wine_argv  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "bench"))
from longlink_pool import run_relay  # noqa: E402

PBT_APMRESUMEAUTOMATIC = 18


def tray_menu_place(command):
    """The 1-based place of a command among the tray menu's items that are
    not separators, as the resource script lists them. A submenu is one item
    of the popup (the keyboard passes over it); its own items are not."""
    with open(os.path.join(ROOT, "res", "pelmar.rc"), encoding="utf-8") as f:
        text = f.read()
    block = text[text.index("IDR_TRAY_MENU MENU"):]
    items, depth = [], 0
    for line in block[:block.index("\nEND")].splitlines():
        word = line.split()[0] if line.split() else ""
        if word == "BEGIN":
            depth += 1
        elif word == "END":
            depth -= 1
        elif depth == 2 and word == "POPUP":
            items.append(None)
        elif depth == 2 and word == "MENUITEM" and "SEPARATOR" not in line:
            items.append(re.search(r'MENUITEM\s+"[^"]*",\s*(\w+)', line).group(1))
    return items.index(command) + 1


class ClientStarts:
    """Watches the host's process table for this session's plinkex.exe and
    notes when each new one appeared (and when each ended)."""

    def __init__(self, start_dir):
        self.marker = os.path.basename(os.path.dirname(start_dir))
        self.started = {}   # pid -> monotonic time first seen
        self.ended = {}     # pid -> monotonic time first missed
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _running(self):
        found = {pid: parent for pid, parent, line in processes()
                 if "plinkex.exe" in line and self.marker in line}
        # A client's own short-lived fork (Wine forks inside a program, e.g.
        # for a helper it looks for at login) carries the client's command
        # line until it execs: it is not another client.
        return {pid for pid, parent in found.items() if parent not in found}

    def _watch(self):
        while not self.stop.is_set():
            now = time.monotonic()
            running = self._running()
            with self.lock:
                for pid in running:
                    self.started.setdefault(pid, now)
                for pid in self.started:
                    if pid not in running:
                        self.ended.setdefault(pid, now)
            self.stop.wait(0.05)

    def times(self):
        with self.lock:
            return sorted(self.started.values())

    def live(self):
        with self.lock:
            return [pid for pid in self.started if pid not in self.ended]

    def ended_at(self, pid):
        with self.lock:
            return self.ended.get(pid)

    def close(self):
        self.stop.set()
        self.thread.join(5)


class BalloonWatch:
    """Every balloon text the tray shows, in order, as one driver process
    that looks every 50 ms writes them: a balloon that another replaces
    within a second or two is not missed. Its output is a temporary file,
    never a pipe (see RealSession.wine)."""

    def __init__(self, session):
        self.out = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            wine_argv(os.path.join(session.bin, "pelmar-driver.exe"), "watch-balloons", "3600000"),
            env=session.env, cwd=session.start, stdin=subprocess.DEVNULL, stdout=self.out,
            stderr=subprocess.DEVNULL)

    @property
    def seen(self):
        # pread: the driver writes through the same open file, so its offset
        # must stay where the driver left it.
        fd = self.out.fileno()
        lines = os.pread(fd, os.fstat(fd).st_size, 0).decode("utf-8", "replace").splitlines()
        unescape = {"\\\\": "\\", "\\r": "\r", "\\n": "\n"}
        return [re.sub(r"\\[\\rn]", lambda m: unescape[m.group(0)], line) for line in lines]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)
        self.out.close()


class HealingSession(RealSession):
    def __init__(self, name, bin_dir, work):
        super().__init__(name, bin_dir, work)
        self.starts = ClientStarts(self.start)
        self.watch = None

    @property
    def balloons(self):
        return list(self.watch.seen) if self.watch else []

    def launch(self, program=None):
        super().launch(program)
        self.watch = BalloonWatch(self)

    def close(self):
        if self.watch:
            self.watch.close()
        self.starts.close()
        # Stopped session processes of a case must not outlive it.
        self.signal_sessions(signal.SIGCONT)
        super().close()

    # --- the server side ----------------------------------------------------
    def session_pids(self):
        r = subprocess.run(["pgrep", "-f", servers.session_pattern(self.account)], capture_output=True, text=True)
        return [int(p) for p in r.stdout.split()]

    def signal_sessions(self, sig):
        pids = self.session_pids()
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        return pids

    def kill_session(self):
        """Kills the account's session processes on the server; returns when."""
        wait_for(self.session_pids, 30, what="the account has a session on the server")
        self.signal_sessions(signal.SIGKILL)
        return time.monotonic()

    # --- the client side ----------------------------------------------------
    def served(self, via="http"):
        args = ["-x", "http://127.0.0.1:8123"] if via == "http" else ["--socks5-hostname", "127.0.0.1:10060"]
        rc, out, _ = servers.curl(*args, self.web.url, timeout=5)
        return rc == 0 and out == servers.WebServer.PAGE

    def wait_served(self, timeout=120, via="http"):
        """Seconds until the page is served (monotonic time), or None."""
        return wait_for(lambda: self.served(via) and time.monotonic(), timeout, interval=0.2,
                        what=f"the page is served ({via})")

    def connect_at_start(self, **extra):
        self.configure(auto_connect="1", **extra)
        self.launch()
        check(self.wait_colour("green", "connected", timeout=120), "connected at start")
        check(self.wait_served(60), "served through 127.0.0.1:8123")
        check(self.wait_served(60, via="socks"), "served through 127.0.0.1:10060")

    def wait_balloon(self, name, timeout=60, after=0):
        """Waits until the tray has shown the balloon of this string (as the
        after-th or a later balloon seen)."""
        want = STRINGS[name]
        return wait_for(lambda: want in self.balloons[after:], timeout, interval=0.3,
                        what=f"the balloon {name} is shown")

    def balloon_names(self):
        names = {v: k for k, v in STRINGS.items()}
        return [names.get(text, text) for text in self.balloons]

    def menu_connect(self):
        """Chooses Connect in the real popup menu with the keyboard, by its
        place among the items that are not separators (read from the
        resource script). A grayed item does nothing when chosen."""
        return self.driver("menu-choose", str(tray_menu_place("ID_CMD_CONNECT"))).returncode == 0

    def sshd_failed(self):
        return self.sshd.logins()[1]


def print_figure(text):
    print(f"figure: {text}", flush=True)


# --- the fault cases --------------------------------------------------------

def case_session_killed(s):
    """The session process is killed: served again through 8123 and 10060
    with no user action, the proxy balloon again, the loss and the second
    attempt in the log; the start page is not opened again."""
    s.connect_at_start(auto_openie="1")
    wait_for(lambda: len(s.invocations(s.pages)) == 1, 30, what="the start page was opened once")
    check(s.wait_balloon("IDS_PROXY_INFO", 30), "the proxy balloon")
    shown = len(s.balloons)
    killed = s.kill_session()
    back = s.wait_served(120)
    check(back, "served again through 127.0.0.1:8123 without any user action")
    check(s.wait_served(60, via="socks"), "served again through 127.0.0.1:10060")
    print_figure(f"served again {back - killed:.1f} s after the session was killed")
    # Wine's shell shows a balloon 2 s after it is asked to (when none is up),
    # so a restoring balloon that the proxy balloon replaces sooner is never
    # drawn; the longer outage of the listener case shows it. Here the proxy
    # balloon comes again, in a new balloon window, after the kill.
    check(s.wait_balloon("IDS_PROXY_INFO", 30, after=shown), "the proxy balloon again")
    print_figure("balloons: " + ", ".join(s.balloon_names()))
    check(s.wait_colour("green", "healed"), "green again")
    pause(3)
    check(len(s.invocations(s.pages)) == 1, "the start page is not opened again")
    s.exit_clean()
    s.check_log(["granted", "granted"], lost=1)


def case_version_text_holds_the_key_phrase(s):
    """The server's version text holds the phrase of the client's changed-key
    line (sshd's VersionAddendum), and the link is 250 ms each way, so that
    the version line and "granted" come in reads seconds apart: the attempt
    is not taken for a changed host key (the key is new and is stored), the
    phrase is nowhere in the log, and a killed session is restored."""
    phrase = "The server's host key has changed"
    s.sshd.stop_listener()
    with open(s.sshd.config, "a") as f:
        f.write(f'VersionAddendum "{phrase}"\n')
    s.sshd.start(fixed_port=True)
    relay_port = servers.free_port()
    ready = threading.Event()
    threading.Thread(target=run_relay, args=(relay_port, s.sshd.port, 0.25, 1250000, ready), daemon=True).start()
    check(ready.wait(10), "the link relay (250 ms each way) listens")
    started = time.monotonic()
    s.connect_at_start(port=str(relay_port))
    print_figure(f"connected through the slow link {time.monotonic() - started:.1f} s after the start")
    texts = s.log_texts()
    version = [t for t in texts if "SSH-2.0-OpenSSH" in t]
    for line in version:
        print(f"  {line}", flush=True)
    check(version and all("*" * len(phrase) in t for t in version),
          "the server's version line is in the log with the phrase masked")
    check(not any(phrase in t for t in texts), "the phrase is nowhere in the log")
    stays_away(lambda: STRINGS["IDS_HOST_KEY_CHANGED"] in s.balloons, 1, "a changed-key balloon is shown")
    killed = s.kill_session()
    back = s.wait_served(120)
    check(back, "served again after the session was killed: restoring was not stopped")
    print_figure(f"served again {back - killed:.1f} s after the session was killed")
    s.exit_clean()
    s.check_log(["granted", "granted"], lost=1)


def case_listener_stopped(s):
    """The listener is stopped for 20 s (and the session killed with it):
    the restoring balloon is shown, the attempts are spaced by the pauses 1, 2,
    4, 8, 16 s, and the page is served again within the pause in force plus
    5 s of the listener's return, with the proxy balloon again."""
    s.connect_at_start()
    first = s.starts.times()
    check(len(first) == 1, f"one SSH client so far ({len(first)})")
    shown = len(s.balloons)
    s.sshd.stop_listener()
    lost = s.kill_session()
    pause(20)
    check(s.wait_balloon("IDS_RECONNECTING", 1, after=shown),
          "a balloon said the connection is being restored (seen: " + ", ".join(s.balloon_names()) + ")")
    restoring = s.balloon_names().index("IDS_RECONNECTING", shown)
    s.sshd.start(fixed_port=True)
    returned = time.monotonic()
    back = s.wait_served(120)
    check(back, "served again after the listener returned")
    check(s.wait_balloon("IDS_PROXY_INFO", 30, after=restoring + 1), "and then the proxy balloon again")
    print_figure("balloons: " + ", ".join(s.balloon_names()))
    starts = [t for t in s.starts.times() if t > lost]
    gaps = [b - a for a, b in zip([lost] + starts, starts)]
    print_figure("client starts after the loss at +" + ", +".join(f"{t - lost:.1f}" for t in starts) + " s")
    print_figure("spacing " + ", ".join(f"{g:.1f}" for g in gaps) + " s (pauses 1, 2, 4, 8, 16 s, each plus"
                 " the attempt's own time)")
    # The client's own account of the outage, for a spacing that looks wrong.
    told = tuple(log_prefix(name) for name in ("IDS_LOG_LOST", "IDS_LOG_RESTORE", "IDS_LOG_ATTEMPT", "IDS_LOG_OUTCOME"))
    for line in s.log_texts(stamped=True):
        if line[24:].startswith(told):
            print_figure("log: " + line)
    pauses = [1, 2, 4, 8, 16, 30]
    failed = [t for t in starts if t < returned]
    # The process table is read every 50 ms, but on a busy machine one read
    # can take longer than a refused client lives, so a start may be missed
    # (which only widens the gaps below). Pelmar's log names every attempt:
    # those after the loss, less the one that got through, failed.
    texts = s.log_texts()
    since_loss = texts[max(i for i, t in enumerate(texts) if t.startswith(log_prefix("IDS_LOG_LOST"))):]
    logged = sum(1 for t in since_loss if t.startswith(log_prefix("IDS_LOG_ATTEMPT"))) - 1
    print_figure(f"failed attempts: {len(failed)} client starts seen, {logged} in the log")
    failures = max(len(failed), logged)
    check(failures >= 4, f"at least four attempts while the listener was away ({failures})")
    for i, gap in enumerate(gaps[:len(failed) + 1]):
        check(gap >= pauses[i] - 0.2, f"attempt {i + 1} came after its pause of {pauses[i]} s ({gap:.1f} s)")
    in_force = pauses[failures] if failures < len(pauses) else 30
    print_figure(f"served again {back - returned:.1f} s after the listener returned (pause in force {in_force} s)")
    check(back - returned <= in_force + 5, "within the pause in force plus 5 s")
    s.exit_clean()


def case_session_stopped(s):
    """The session process is stopped (SIGSTOP), not killed: plinkex ends
    within 45 s by its keepalives, and a new session serves again."""
    s.connect_at_start()
    client = s.starts.live()
    check(len(client) == 1, "one SSH client")
    wait_for(s.session_pids, 30, what="a session on the server")
    stopped_pids = s.signal_sessions(signal.SIGSTOP)
    stopped = time.monotonic()
    ended = wait_for(lambda: s.starts.ended_at(client[0]), 90, interval=0.2, what="plinkex ends")
    check(ended, "plinkex ends although the server's session never closed")
    print_figure(f"plinkex ended {ended - stopped:.1f} s after the session was stopped (limit 45 s)")
    check(ended - stopped <= 45 + 2, "within 45 s (and the 2 s of the watch)")
    back = s.wait_served(120)
    check(back, "served again through a new session")
    print_figure(f"served again {back - stopped:.1f} s after the session was stopped")
    check(set(s.session_pids()) - set(stopped_pids), "the new session is another one")
    s.exit_clean()


def case_password_changed(s):
    """The password changes on the server, then the session is killed: one
    further login attempt, red icon, balloon 306, and nothing in the next 60 s."""
    s.connect_at_start()
    failed_before = s.sshd_failed()
    s.sshd.set_password("another password altogether")
    s.kill_session()
    wait_for(lambda: s.sshd_failed() > failed_before, 60, what="the server refused the old password")
    check(s.wait_balloon("IDS_AUTH_FAILED", 60), "balloon 306 (wrong user name or password)")
    check(s.wait_colour("red", "denied", timeout=60), "the red icon")
    attempts = len(s.starts.times())
    pause(60)
    failed = s.sshd_failed() - failed_before
    print_figure(f"{failed} login attempt(s) after the change; SSH clients started in the next 60 s:"
                 f" {len(s.starts.times()) - attempts}")
    check(failed == 1, "exactly one further login attempt")
    check(len(s.starts.times()) == attempts, "no attempt in the next 60 s")
    s.exit_clean()


def case_resume(s):
    """WM_POWERBROADCAST/PBT_APMRESUMEAUTOMATIC while connected: a new
    client within 2 s, and served again."""
    s.connect_at_start()
    before = s.starts.times()
    posted = time.monotonic()
    check(s.driver("post", "WM_POWERBROADCAST", str(PBT_APMRESUMEAUTOMATIC)).returncode == 0, "posted")
    delivered = time.monotonic()
    new = wait_for(lambda: [t for t in s.starts.times() if t not in before], 30, interval=0.1,
                   what="a new SSH client starts")
    check(new, "a new SSH client")
    print_figure(f"new client {new[0] - delivered:.2f} s after the post returned"
                 f" ({new[0] - posted:.2f} s after the driver started)")
    check(new[0] - delivered <= 2, "within 2 s")
    back = s.wait_served(60)
    check(back, "served again")
    print_figure(f"served again {back - delivered:.1f} s after the resume")
    s.exit_clean()


def case_proxy_killed(s):
    """polipo.exe is killed while connected, then the session: after the
    reconnection the page is served through 8123 again."""
    s.connect_at_start()
    s.driver("kill", "polipo.exe")
    wait_for(lambda: not servers.port_open(8123), 30, what="the HTTP proxy is gone")
    killed = s.kill_session()
    back = s.wait_served(120)
    check(back, "served through 127.0.0.1:8123 after the reconnection")
    print_figure(f"8123 served again {back - killed:.1f} s after the session was killed")
    check(s.count("polipo.exe") == 1, "one polipo.exe runs")
    s.exit_clean()


def case_port_held(s):
    """127.0.0.1:8123 is held by another listener at connect: the port
    balloon and no proxy balloon, the system proxy untouched, no polipo left."""
    holder = socket.socket()
    # The case before may leave connections of 8123 in TIME_WAIT, which
    # would refuse a plain bind; a listener still refuses polipo's bind.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 8123))
    holder.listen(5)
    try:
        s.configure(auto_connect="1", auto_openie="1")
        enable_before = s.reg(INTERNET_SETTINGS, "ProxyEnable")
        server_before = s.reg(INTERNET_SETTINGS, "ProxyServer")
        s.launch()
        check(s.wait_colour("green", "connected", timeout=120), "connected")
        check(s.wait_balloon("IDS_PROXY_PORT_BUSY", 60), "the balloon names port 8123 as taken")
        check(s.wait_served(60, via="socks"), "SOCKS 127.0.0.1:10060 serves")
        pause(5)
        print_figure("balloons: " + ", ".join(s.balloon_names()))
        check(STRINGS["IDS_PROXY_INFO"] not in s.balloons, "no proxy balloon")
        enable_after = s.reg(INTERNET_SETTINGS, "ProxyEnable")
        server_after = s.reg(INTERNET_SETTINGS, "ProxyServer")
        print_figure(f"ProxyEnable {enable_before} -> {enable_after}, ProxyServer {server_before} -> {server_after}")
        check((enable_after, server_after) == (enable_before, server_before), "the system proxy is untouched")
        check(s.count("polipo.exe") == 0, "no polipo.exe is left running")
        stays_away(lambda: s.invocations(s.pages), 5, "no start page")
        s.exit_clean()
    finally:
        holder.close()


def case_first_wrong_password(s):
    """The first attempt of a run with a wrong password: red icon, balloon
    306 and Connect enabled in the real menu (choosing it tries again)."""
    s.configure(password="not the password", auto_connect="1")
    s.launch()
    wait_for(lambda: s.sshd_failed() >= 1, 60, what="the server refused the password")
    check(s.wait_balloon("IDS_AUTH_FAILED", 60), "balloon 306")
    check(s.wait_colour("red", "denied", timeout=60), "the red icon")
    failed = s.sshd_failed()
    check(s.menu_connect(), "Connect chosen in the popup menu")
    wait_for(lambda: s.sshd_failed() > failed, 60, what="Connect is enabled: the menu's Connect tried again")
    s.exit_clean()


def case_no_auto_reconnect(s):
    """auto_reconnect=0 and the session killed: red icon, the network-error
    balloon, no new attempt."""
    s.connect_at_start(auto_reconnect="0")
    attempts = len(s.starts.times())
    accepted = s.sshd.logins()[0]
    s.kill_session()
    check(s.wait_balloon("IDS_NETWORK_ERROR", 60), "the network-error balloon")
    check(s.wait_colour("red", "lost", timeout=60), "the red icon")
    pause(15)
    print_figure(f"SSH clients started after the loss: {len(s.starts.times()) - attempts}")
    check(len(s.starts.times()) == attempts and s.sshd.logins()[0] == accepted, "no new attempt")
    print_figure("balloons: " + ", ".join(s.balloon_names()))
    check(STRINGS["IDS_RECONNECTING"] not in s.balloons, "no restoring balloon")
    s.exit_clean()


def stats(s):
    text = s.stats("Pelmar.exe")
    return {k: int(v) for k, v in (kv.split("=") for kv in text.split())}


def case_fifty_kills(s):
    """50 kills of the session in a row: healed every time; Pelmar.exe's
    handles, threads and working set at the first and the last heal."""
    s.connect_at_start()
    seconds = []
    figures = {}
    for i in range(50):
        killed = s.kill_session()
        back = s.wait_served(120)
        check(back, f"kill {i + 1}: served again")
        seconds.append(back - killed)
        # The old session is gone before the next kill picks one.
        wait_for(lambda: len(s.session_pids()) >= 1, 30, what=f"kill {i + 1}: a session on the server")
        if i in (0, 49):
            pause(3)  # a finished restore's last reports have arrived
            figures[i + 1] = stats(s)
    first, last = figures[1], figures[50]
    for n in (1, 50):
        f = figures[n]
        print_figure(f"heal {n:2d}: handles={f['handles']} threads={f['threads']}"
                     f" workingset_kib={f['workingset_kib']}")
    print_figure(f"seconds to heal: median {statistics.median(seconds):.1f}, max {max(seconds):.1f}")
    check(last["handles"] <= first["handles"] + 10, "the handle count stays flat")
    check(last["threads"] <= first["threads"] + 1, "the thread count stays flat")
    check(last["workingset_kib"] <= first["workingset_kib"] * 1.25 + 1024, "the working set stays flat")
    s.exit_clean()


if __name__ == "__main__":
    run(globals(), HealingSession, "heal-")
