"""The session of the tests against the real programs: Pelmar.exe under
Wine in a virtual desktop with a taskbar, the real plinkex.exe and polipo.exe
beside it, a throw-away sshd on 127.0.0.1 with an account of its own and a
loopback web server; and the host's process table as Wine shows it."""

import os
import re
import shutil

from . import servers
from .checks import Failure, check
from .resources import STRINGS
from .session import Session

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
        for program in ("plinkex.exe", "polipo.exe", "pconfig", "domestic-domains.dat", "cn-ranges.dat"):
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
        """pelmar-procstats' line for the program; a call that failed is
        said with what it printed, never read as figures."""
        r = self.wine(os.path.join(self.bin, "pelmar-procstats.exe"), name, timeout=60)
        if r.returncode != 0 or "threads=" not in r.stdout:
            raise Failure(f"pelmar-procstats {name} ended with {r.returncode}: {(r.stdout + r.stderr).strip()[-400:]}")
        return r.stdout.strip()

    def close(self):
        for part in (self.sshd, self.web):
            try:
                part.close()
            except Exception:
                pass
        super().close()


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
