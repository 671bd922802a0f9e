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
    # OpenSSH 9.8 and later run sessions as sshd-session; a server started
    # under another name (SshServer's login limit) shows that name.
    return f"sshd(-[^ :]+)?: {user}( |@|$)"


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
    own config, host key and account. With authorized_keys (a file of public
    keys) it also takes those keys; with passwords=False only them."""

    def __init__(self, user, password, port=None, workdir=None, address="127.0.0.1", log_level="INFO",
                 login_limit=None, authorized_keys=None, passwords=True):
        self.user = user
        # A limit on the account's logins at once, by PAM: sshd runs under a
        # PAM service of its own (see _pam_service), so the machine's sshd
        # service is left as it is.
        self.login_limit = login_limit
        self.pam_file = None
        self.authorized_keys = authorized_keys
        self.passwords = passwords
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
            keys = (f"PubkeyAuthentication yes\nAuthorizedKeysFile {self.authorized_keys}\nStrictModes no\n"
                    if self.authorized_keys else "PubkeyAuthentication no\n")
            f.write(
                f"Port {self.port}\nListenAddress {self.address}\nHostKey {self.key}\n"
                f"PidFile {self.dir}/sshd.pid\nPasswordAuthentication {'yes' if self.passwords else 'no'}\n"
                f"KbdInteractiveAuthentication no\n{keys}UsePAM yes\n"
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

    def log_text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, errors="replace") as f:
            return f.read()

    def logins(self):
        """How many password logins sshd has seen so far: (accepted, failed)."""
        text = self.log_text()
        return text.count(f"Accepted password for {self.user} "), text.count(f"Failed password for {self.user} ")

    def _pam_service(self):
        """The program to start sshd as. sshd names its PAM service after the
        name it was started by: with a login limit it is started through a
        link named after the account, whose service is the machine's sshd
        stack with a check before its account phase. PAM's own limit
        (pam_limits' maxlogins) counts only logins that hold a terminal (the
        utmp records), never a tunnel's: the check counts the account's
        sessions on the server instead, as a provider's rule would, and
        refuses the login (sshd: "Access denied ... by PAM account
        configuration"; the client: "denied") while the account holds
        login_limit of them."""
        if not self.login_limit:
            return "/usr/sbin/sshd"
        name = f"sshd-{self.user}"
        link = os.path.join(self.dir, name)
        if not os.path.exists(link):
            os.symlink("/usr/sbin/sshd", link)
        check_script = os.path.join(self.dir, "login-limit.sh")
        with open(check_script, "w") as f:
            f.write("#!/bin/sh\n# Refuses a login while the account already holds its limit of sessions.\n"
                    'n=$(pgrep -c -u "$PAM_USER" -f "sshd(-[^ :]+)?: $PAM_USER( |@|\\$)")\n'
                    f'[ "${{n:-0}}" -lt {int(self.login_limit)} ]\n')
        os.chmod(check_script, 0o755)
        self.pam_file = f"/etc/pam.d/{name}"
        with open(self.pam_file, "w") as f:
            f.write(f"# A test's sshd (Pelmar): at most {self.login_limit} sessions of {self.user} at once.\n"
                    f"account requisite pam_exec.so quiet {check_script}\n@include sshd\n")
        return link
    def key_logins(self):
        """How many key logins sshd has seen so far: (accepted, failed)."""
        text = self.log_text()
        return text.count(f"Accepted publickey for {self.user} "), text.count(f"Failed publickey for {self.user} ")

    def connections(self):
        """How many connections sshd has taken (logged at VERBOSE and above)."""
        return self.log_text().count("Connection from ")

    def fingerprint(self):
        """The host key's fingerprint as ssh-keygen -l prints it."""
        r = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", self.key + ".pub"], capture_output=True,
                           text=True, check=True)
        return r.stdout.split()[1]

    def replace_host_key(self):
        """A new host key (the listener must be started again to offer it)."""
        for path in (self.key, self.key + ".pub"):
            if os.path.exists(path):
                os.unlink(path)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key], check=True)

    def start(self, fixed_port=False):
        """Starts the listener. A port another program took meanwhile (a
        free port is only free when it is chosen) is replaced by a new one,
        unless the port must stay what the client was told."""
        os.makedirs("/run/sshd", exist_ok=True)
        program = self._pam_service()
        for _ in range(5):
            with open(self.log, "a") as log:
                self.proc = subprocess.Popen([program, "-D", "-e", "-f", self.config],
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

    def refused_by_pam(self):
        """How many logins the PAM check refused so far."""
        if not os.path.exists(self.log):
            return 0
        with open(self.log, errors="replace") as f:
            return f.read().count(f"Access denied for user {self.user} by PAM account configuration")

    def close(self):
        self.stop_listener()
        self.end_sessions()
        if self.pam_file and os.path.exists(self.pam_file):
            os.remove(self.pam_file)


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
