"""The session of the restore and failover tests: a real session (real_session)
that also watches the SSH clients that start (ClientStarts) and every balloon
the tray shows (BalloonWatch), and reaches the server's side of the tunnel."""

import os
import re
import signal
import subprocess
import tempfile
import threading
import time

from . import servers
from .checks import check, wait_for
from .real_session import RealSession, processes
from .resources import ROOT, STRINGS
from .wine import wine_argv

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


class RestoreSession(RealSession):
    """A real session that watches the SSH clients starting and the balloons,
    and can stop, kill and signal the server's side of the tunnel."""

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
