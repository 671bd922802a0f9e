"""The servers the end-to-end tests and the demo put Pelmar against: a
throw-away sshd on 127.0.0.1 with an account of its own and a loopback web
server; and curl, the real HTTP client.

Everything listens on 127.0.0.1 only and is stopped again by close().
Run as root (sshd, useradd). Nothing here prints a password; it is handed
only to chpasswd on standard input.
"""

import http.server
import os
import shutil
import socket
import socketserver
import subprocess
import tempfile
import threading

from .checks import Failure, wait_for


def test_account(base):
    """The sshd account of a test: BASE, after the slot that tests/fixed-ports
    gave the test (s03-pelmar-e2e) when it holds one, so tests that run side
    by side never share an account (and a search for BASE's sessions finds
    none of the slots' accounts)."""
    slot = os.environ.get("PELMAR_TEST_SLOT")
    return f"s{slot}-{base}" if slot else base


def session_pattern(user):
    """What pgrep -f and pkill -f match for the sshd processes of this
    account's sessions, and of no account whose name merely begins so."""
    return f"sshd(-session)?: {user}( |@|$)"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex((host, port)) == 0


class SshServer:
    """sshd on a loopback address (127.0.0.1 unless told) and port with its
    own config, host key and account."""

    def __init__(self, user, password, port=None, workdir=None, address="127.0.0.1", log_level="INFO"):
        self.user = user
        self.log_level = log_level  # DEBUG1 logs each forwarding the client asks for
        self.password = password
        self.address = address
        self.port = port or free_port()
        self.dir = workdir or tempfile.mkdtemp(prefix="pelmar-sshd-")
        self.proc = None
        self.set_password(password)
        self.key = os.path.join(self.dir, "host_ed25519")
        if not os.path.exists(self.key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key], check=True)
        self.config = os.path.join(self.dir, "sshd_config")
        self._write_config()

    def _write_config(self):
        user = self.user
        with open(self.config, "w") as f:
            f.write(
                f"Port {self.port}\nListenAddress {self.address}\nHostKey {self.key}\n"
                f"PidFile {self.dir}/sshd.pid\nPasswordAuthentication yes\n"
                "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nUsePAM yes\n"
                f"AllowUsers {user}\nAllowTcpForwarding yes\nPermitTTY no\nX11Forwarding no\n"
                f"LogLevel {self.log_level}\nMaxStartups 50\nClientAliveInterval 2\nClientAliveCountMax 2\n"
            )

    def set_password(self, password):
        """The account exists and has this password."""
        if subprocess.run(["id", self.user], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "-m", "-s", "/bin/sh", self.user], check=True)
        subprocess.run(["chpasswd"], input=f"{self.user}:{password}\n", text=True, check=True)
        self.password = password

    @property
    def log(self):
        return os.path.join(self.dir, "sshd.log")

    def logins(self):
        """How many password logins sshd has seen so far: (accepted, failed)."""
        if not os.path.exists(self.log):
            return 0, 0
        with open(self.log, errors="replace") as f:
            text = f.read()
        return text.count(f"Accepted password for {self.user} "), text.count(f"Failed password for {self.user} ")

    def start(self, fixed_port=False):
        """Starts the listener. A port another program took meanwhile (a
        free port is only free when it is chosen) is replaced by a new one,
        unless the port must stay what the client was told."""
        os.makedirs("/run/sshd", exist_ok=True)
        for _ in range(5):
            with open(self.log, "a") as log:
                self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", self.config],
                                             stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
            try:
                wait_for(lambda: self.proc.poll() is not None or port_open(self.port, self.address), 20)
                up = self.proc.poll() is None
            except Failure:
                up = False  # neither within the limit: tried again as one that ended
            if up:
                return self
            self.proc = None
            if fixed_port:
                break
            self.port = free_port()
            self._write_config()
        raise RuntimeError("sshd did not start; see " + self.log)

    def stop_listener(self):
        """Ends the listening sshd only; running sessions live on."""
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None

    def end_sessions(self):
        """Ends the per-connection sshd processes of the test account."""
        subprocess.run(["pkill", "-TERM", "-f", session_pattern(self.user)], capture_output=True)
        subprocess.run(["pkill", "-TERM", "-u", self.user], capture_output=True)

    def close(self):
        self.stop_listener()
        self.end_sessions()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_head(self):
        # What the server saw of each request: whether it came through a
        # proxy shows in its Via field.
        self.server.requests.append({"host": self.headers.get("Host"), "path": self.path,
                                     "via": self.headers.get("Via"), "agent": self.headers.get("User-Agent", "")})
        return super().send_head()


class WebServer:
    """A loopback HTTP server serving one page from a temporary folder;
    requests() lists what it saw of each request."""

    PAGE = "<html><body>Pelmar tunnel test page: it works.</body></html>\n"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pelmar-web-")
        with open(os.path.join(self.dir, "index.html"), "w") as f:
            f.write(self.PAGE)
        handler = lambda *a, **k: _QuietHandler(*a, directory=self.dir, **k)  # noqa: E731
        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.server.requests = []  # (see _QuietHandler.send_head)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def requests(self, host=None):
        """The requests seen so far (of one Host field's name, if given)."""
        seen = list(self.server.requests)
        return [r for r in seen if host is None or (r["host"] or "").split(":")[0] == host]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


def curl(*args, timeout=20):
    r = subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args], capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr
