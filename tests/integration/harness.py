"""The pieces the end-to-end tests and the demo put together: a throw-away
sshd on 127.0.0.1 with an account of its own, a loopback web server, and
Pelmar.exe running under Wine in a virtual desktop with a taskbar, whose tray
icon is read off screenshots.

Everything listens on 127.0.0.1 only and is stopped again by close().
Run as root (sshd, useradd). Nothing here reads or prints a password except
to hand it to sshd's account and to pelmar-passwd on standard input.
"""

import contextlib
import http.server
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_PREFIX_SH = os.path.join(ROOT, "tests", "wine-prefix.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex((host, port)) == 0


def wait_for(predicate, timeout, interval=0.25):
    """Polls predicate until it returns something true; returns that or None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


class SshServer:
    """sshd on 127.0.0.1:port with its own config, host key and account."""

    def __init__(self, user, password, port=None, workdir=None):
        self.user = user
        self.password = password
        self.port = port or free_port()
        self.dir = workdir or tempfile.mkdtemp(prefix="pelmar-sshd-")
        self.proc = None
        self._make_account()
        self.key = os.path.join(self.dir, "host_ed25519")
        if not os.path.exists(self.key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key], check=True)
        self.config = os.path.join(self.dir, "sshd_config")
        with open(self.config, "w") as f:
            f.write(
                f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {self.key}\n"
                f"PidFile {self.dir}/sshd.pid\nPasswordAuthentication yes\n"
                "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nUsePAM yes\n"
                f"AllowUsers {user}\nAllowTcpForwarding yes\nPermitTTY no\nX11Forwarding no\n"
                "LogLevel ERROR\nMaxStartups 50\nClientAliveInterval 2\nClientAliveCountMax 2\n"
            )

    def _make_account(self):
        if subprocess.run(["id", self.user], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "-m", "-s", "/bin/sh", self.user], check=True)
        subprocess.run(["chpasswd"], input=f"{self.user}:{self.password}\n", text=True, check=True)

    def start(self):
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen(
            ["/usr/sbin/sshd", "-D", "-e", "-f", self.config],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "sshd.log"), "a"),
            start_new_session=True)
        if not wait_for(lambda: port_open(self.port), 10):
            raise RuntimeError("sshd did not start; see " + os.path.join(self.dir, "sshd.log"))
        return self

    def stop_listener(self):
        """Ends the listening sshd only; running sessions live on."""
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None

    def end_sessions(self):
        """Ends the per-connection sshd processes of the test account."""
        subprocess.run(["pkill", "-TERM", "-f", f"sshd: {self.user}"], capture_output=True)
        subprocess.run(["pkill", "-TERM", "-u", self.user], capture_output=True)

    def close(self):
        self.stop_listener()
        self.end_sessions()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class WebServer:
    """A loopback HTTP server serving one page from a temporary folder."""

    PAGE = "<html><body>Pelmar tunnel test page: it works.</body></html>\n"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pelmar-web-")
        with open(os.path.join(self.dir, "index.html"), "w") as f:
            f.write(self.PAGE)
        handler = lambda *a, **k: _QuietHandler(*a, directory=self.dir, **k)  # noqa: E731
        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


def curl(*args, timeout=20):
    r = subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args], capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr


class WineSession:
    """A private Wine prefix with an X display (the caller's or an Xvfb)."""

    def __init__(self, prefix, display=None):
        self.prefix = prefix
        self.env = dict(os.environ)
        self.env.update(WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        if display:
            self.env["DISPLAY"] = display
        else:
            self.env.pop("DISPLAY", None)
        out = subprocess.run(
            ["bash", "-c", f'. "{WINE_PREFIX_SH}"; pelmar_wine_prefix "$1"; pelmar_display "$1"; echo "$DISPLAY"',
             "_", prefix], env=self.env, capture_output=True, text=True, check=True)
        self.env["DISPLAY"] = out.stdout.strip().splitlines()[-1]
        self.own_display = display is None

    def run(self, *args, cwd=None, input=None, check=True):
        return subprocess.run(["wine", *args], env=self.env, cwd=cwd, input=input,
                              capture_output=True, text=True, check=check)

    def popen(self, *args, cwd=None):
        return subprocess.Popen(["wine", *args], env=self.env, cwd=cwd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)

    def reg_query(self, key, value):
        r = subprocess.run(["wine", "reg", "query", key, "/v", value], env=self.env,
                           capture_output=True, text=True)
        for line in r.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) >= 2 and parts[0].lower() == value.lower():
                return parts[2].strip() if len(parts) == 3 else ""
        return None

    def appdata(self):
        return os.path.join(self.prefix, "drive_c", "users", os.environ.get("USER", "root"),
                            "AppData", "Roaming")

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True,
                       capture_output=True)
        return path

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        if self.own_display:
            subprocess.run(["bash", "-c", f'. "{WINE_PREFIX_SH}"; pelmar_wine_stop "$1"', "_", self.prefix],
                           env=self.env, capture_output=True)


def windows_processes(name):
    """Process ids of running Wine processes whose program is name (e.g. plinkex.exe)."""
    r = subprocess.run(["pgrep", "-f", name], capture_output=True, text=True)
    return [int(p) for p in r.stdout.split()]


INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"


@contextlib.contextmanager
def closing_all(*things):
    try:
        yield things
    finally:
        for t in reversed(things):
            with contextlib.suppress(Exception):
                t.close()
