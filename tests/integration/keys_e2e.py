#!/usr/bin/env python3
"""Key login and host keys, for real: Pelmar.exe under Wine with the real
plinkex.exe and polipo.exe against a throw-away sshd on 127.0.0.1 that
allows only keys (PasswordAuthentication no; keys made by ssh-keygen and
puttygen for the case), pages fetched through 8123 and 10060. The
passphrase dialog and the host key dialog are operated as a user would,
with the driver; every case prints what it measured.

    keys_e2e.py --bin BUILD/bin --work BUILD/keys CASE
"""

import os
import subprocess
import time

from pelmar_test import resources as ids
from pelmar_test import servers
from pelmar_test.checks import check, stays_away, wait_for
from pelmar_test.real_session import PASSWORD, command_lines, processes, in_prefix
from pelmar_test.resources import IDCANCEL, IDOK, STRINGS
from pelmar_test.restore_session import RestoreSession, print_figure
from pelmar_test.runner import run
from pelmar_test.session import pause
from pelmar_test.wine import wine_argv, winpath

PASSPHRASE = "Key phrase é 4711"
WRONG_PASSPHRASE = "not the key phrase"
HOST_KEYS = r"HKCU\Software\SimonTatham\PuTTY\SshHostKeys"


class KeySession(RestoreSession):
    """A restore session whose server takes only the keys made here."""

    account = "pelmar-keys"
    sshd_log_level = "VERBOSE"  # "Connection from" and failed key offers

    def __init__(self, name, bin_dir, work):
        super().__init__(name, bin_dir, work)
        try:
            self.set_up_keys()
        except Exception:
            self.close()  # the display and the prefix's programs go with it
            raise

    granted_seen = 0

    def set_up_keys(self):
        self.keys = os.path.join(self.dir, "keys")
        os.makedirs(self.keys)
        with open(os.path.join(self.dir, "pass.txt"), "w") as f:
            f.write(PASSPHRASE)
        open(os.path.join(self.dir, "empty.txt"), "w").close()
        self.make_keys()
        # The password server of the session goes; one that takes only keys
        # comes in its place (same account, same port).
        port = self.sshd.port
        self.sshd.close()
        os.makedirs(os.path.join(self.dir, "sshd"))
        self.sshd = servers.SshServer(self.account, PASSWORD, port=port, workdir=os.path.join(self.dir, "sshd"),
                                      log_level=self.sshd_log_level, authorized_keys=self.authorized,
                                      passwords=False)
        os.chmod(self.dir, 0o755)  # sshd reads authorized_keys as the account
        self.sshd.start(fixed_port=True)

    def key(self, name):
        return os.path.join(self.keys, name)

    def make_keys(self):
        run_ = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
        passfile, empty = os.path.join(self.dir, "pass.txt"), os.path.join(self.dir, "empty.txt")
        run_("ssh-keygen", "-q", "-t", "ed25519", "-N", PASSPHRASE, "-C", "e2e ed25519", "-f", self.key("id_ed25519"))
        run_("ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-C", "e2e rsa", "-f",
             self.key("id_rsa"))
        run_("puttygen", "-q", "-t", "ed25519", "-C", "e2e ppk", "-o", self.key("key.ppk"), "--new-passphrase",
             passfile)
        run_("puttygen", "-q", "-t", "ed25519", "-C", "e2e agent", "-o", self.key("agent.ppk"), "--new-passphrase",
             empty)
        publics = [open(self.key("id_ed25519.pub")).read(), open(self.key("id_rsa.pub")).read()]
        for name, passphrase in (("key.ppk", passfile), ("agent.ppk", None)):
            args = ["puttygen", self.key(name), "-L"] + (["--old-passphrase", passphrase] if passphrase else [])
            publics.append(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
        self.authorized = os.path.join(self.dir, "authorized_keys")
        with open(self.authorized, "w") as f:
            f.write("".join(publics))
        os.chmod(self.authorized, 0o644)

    def configure_key(self, key, **extra):
        """The key alone: no password stored."""
        values = dict(user=self.account, pwd="", default_server="Keys;127.0.0.1;e2e", server_port=str(self.sshd.port),
                      key_file=winpath(key) if key else "", auto_connect="0", auto_openie="0")
        values.update(extra)
        self.write_config(self.appdata_config, **values)

    def answer_passphrase(self, passphrase):
        check(self.driver("wait-dialog", "passphrase", "60000").returncode == 0, "the passphrase dialog opens")
        ok_enabled = lambda: self.out("enabled", "passphrase", IDOK)
        check(ok_enabled() == "0", "OK waits for a passphrase")
        self.driver("set-text", "passphrase", ids.IDC_PASSPHRASE, passphrase)
        check(ok_enabled() == "1", "OK takes the typed passphrase")
        self.driver("click", "passphrase", IDOK)
        check(self.driver("wait-no-dialog", "passphrase", "30000").returncode == 0, "the passphrase dialog closes")

    def secrets_nowhere(self, what):
        """The passphrase in no command line and no environment of the
        prefix's processes, and not in pelmar.log."""
        secrets = (PASSPHRASE, WRONG_PASSPHRASE)
        lines = command_lines(self.prefix)
        holding = [line for line in lines if any(secret in line for secret in secrets)]
        check(not holding, f"{what}: no command line of the {len(lines)} processes in the prefix holds the passphrase")
        envs, holding = 0, []
        for pid, _, line in processes():
            if not in_prefix(pid, self.prefix):
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = f.read()
            except OSError:
                continue
            envs += 1
            holding += [line for secret in secrets if secret.encode("utf-8") in env]
        check(not holding, f"{what}: no environment of the {envs} processes holds the passphrase {holding}")
        folder = os.path.dirname(self.appdata_config)
        for name in ("pelmar.log", "pelmar.log.1"):
            path = os.path.join(folder, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    data = f.read()
                check(not any(secret.encode("utf-8") in data for secret in secrets),
                      f"{what}: {name} does not hold the passphrase")

    def connected_with_key(self, what, tray=True):
        # With Pageant's own icon beside Pelmar's in the tray the colours are
        # not Pelmar's alone: the log says it is connected instead.
        if tray:
            check(self.wait_colour("green", what, timeout=120), f"{what}: the tray turns green")
        else:
            granted = lambda: sum(t.startswith(STRINGS["IDS_LOG_OUTCOME"].split("%")[0]) and "granted" in t  # noqa
                                  for t in self.log_texts())
            before = self.granted_seen
            wait_for(lambda: granted() > before, 120, what=f"{what}: the log says granted")
            self.granted_seen = granted()
        check(self.wait_served(60), f"{what}: a page through 127.0.0.1:8123")
        check(self.wait_served(60, via="socks"), f"{what}: a page through 127.0.0.1:10060")

    def disconnect(self):
        self.command("ID_CMD_DISCONNECT")
        wait_for(lambda: self.count("plinkex.exe") == 0, 30, what="Disconnect ends the SSH client")
        wait_for(lambda: not servers.port_open(10060), 20, what="the SOCKS listener is gone")

    def stored_host_key(self):
        return self.reg(HOST_KEYS, f"ssh-ed25519@{self.sshd.port}:127.0.0.1")


def case_formats(s):
    """A login with each key format (an Ed25519 key in OpenSSH's format with
    a passphrase, an RSA key in PEM, a .ppk v3 with a passphrase), the
    passphrase asked once in its dialog; a wrong passphrase: one balloon of
    its own, red, no second question and no attempt on the server; a key
    file that is missing: its balloon before any connection; the settings
    dialog's 私钥文件 with no password saves the path alone and connects. The
    passphrase is in no command line, environment or log."""
    s.configure_key(None)
    s.launch()
    for name, passphrase in (("id_ed25519", PASSPHRASE), ("id_rsa", None), ("key.ppk", PASSPHRASE)):
        s.configure_key(s.key(name))
        before = s.sshd.key_logins()[0]
        began = time.monotonic()
        s.command("ID_CMD_CONNECT")
        if passphrase:
            s.answer_passphrase(passphrase)
        else:
            stays_away(lambda: s.driver("wait-dialog", "passphrase", "100").returncode == 0, 3,
                       what=f"{name}: no passphrase is asked for a key without one")
        s.connected_with_key(name)
        print_figure(f"{name}: connected {time.monotonic() - began:.1f} s after Connect")
        check(s.sshd.key_logins()[0] == before + 1, f"{name}: sshd accepted the key ({s.sshd.key_logins()})")
        s.secrets_nowhere(name)
        s.disconnect()
    print_figure("sshd accepted: " + "; ".join(line.split("ssh2: ")[-1] for line in s.sshd.log_text().splitlines()
                                               if "Accepted publickey" in line))

    # A wrong passphrase: its balloon, once; the server sees nothing of it.
    s.configure_key(s.key("id_ed25519"))
    shown = len(s.balloons)
    connections = s.sshd.connections()
    s.command("ID_CMD_CONNECT")
    s.answer_passphrase(WRONG_PASSPHRASE)
    check(s.wait_balloon("IDS_KEY_PASSPHRASE_WRONG", 60, after=shown), "the wrong passphrase's balloon")
    check(s.wait_colour("red", "wrong-passphrase", timeout=60), "red")
    stays_away(lambda: s.driver("wait-dialog", "passphrase", "100").returncode == 0, 10,
               what="no second question (no retry loop)")
    attempts = s.sshd.connections() - connections
    print_figure(f"wrong passphrase: {attempts} connections in sshd's log (the key is opened before connecting), "
                 f"balloons {s.balloon_names()[shown:]}")
    check(attempts == 0, "no attempt on the server, so no lock-out")
    # The shell may show one balloon again when the icon changes beside it:
    # a repeat of the same text right after it is the same balloon.
    seen = s.balloon_names()[shown:]
    balloons = [name for i, name in enumerate(seen) if i == 0 or seen[i - 1] != name]
    check(balloons.count("IDS_KEY_PASSPHRASE_WRONG") == 1, f"one balloon ({seen})")
    s.secrets_nowhere("wrong passphrase")

    # A key file that is not there: said before any connection.
    s.configure_key(s.key("no-such-key"))
    shown = len(s.balloons)
    connections = s.sshd.connections()
    s.command("ID_CMD_CONNECT")
    check(s.wait_balloon("IDS_KEY_FILE_MISSING", 60, after=shown), "the missing key file's balloon")
    check(s.sshd.connections() == connections and s.count("plinkex.exe") == 0, "no client, no connection")

    # The settings dialog: 私钥文件 set, the password left empty; the save
    # stores the path and no password, and connects with the key.
    s.driver("tray", "left")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the settings dialog opens")
    check(s.out("get-text", "settings", ids.IDC_KEY_FILE) == winpath(s.key("no-such-key")),
          "the dialog shows the key file set")
    s.driver("set-text", "settings", ids.IDC_KEY_FILE, winpath(s.key("id_rsa")))
    s.driver("set-text", "settings", ids.IDC_PASSWORD, "")
    s.driver("click", "settings", IDOK)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "saved")
    s.connected_with_key("saved in the dialog")
    text = open(s.appdata_config, "rb").read().decode("utf-16")
    check(f"key_file={winpath(s.key('id_rsa'))}\r\n" in text and "pwd=\r\n" in text,
          "config.ini holds the key file and no password")
    s.exit_clean()


def case_agent(s):
    """Pageant (PuTTY's, built from the same source) holds the key: no key
    file and no password log in, and with a password the server does not
    take the agent's key comes first; with use_agent=0 the server accepts
    nothing: denied."""
    s.configure_key(None)
    s.launch()
    # In the shell desktop, where Pelmar looks for its window.
    pageant = subprocess.Popen(wine_argv("explorer", "/desktop=shell", os.path.join(s.bin, "pageant.exe"),
                                         winpath(s.key("agent.ppk"))),
                               env=s.env, cwd=s.start, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: s.count("pageant.exe") == 1, 60, what="Pageant runs")
        pause(2)
        before = s.sshd.key_logins()[0]
        s.command("ID_CMD_CONNECT")
        s.connected_with_key("Pageant", tray=False)
        check(s.sshd.key_logins()[0] == before + 1, "sshd accepted Pageant's key")
        check(any("Pageant" in t for t in s.log_texts()), "the log says Pageant was asked")
        s.disconnect()
        # A password this server never takes beside the agent: Pageant's key
        # is offered first and logs in; switched off, nothing is left that
        # the server accepts.
        stored = s.stored_password("never taken here")
        check(stored, "a stored password")
        s.configure_key(None, pwd=stored)
        s.command("ID_CMD_CONNECT")
        s.connected_with_key("Pageant before the password", tray=False)
        s.disconnect()
        s.configure_key(None, pwd=stored, use_agent="0")
        shown = len(s.balloons)
        asked = sum(t.startswith("plinkex: Pageant is running") for t in s.log_texts())
        s.command("ID_CMD_CONNECT")
        check(s.wait_balloon("IDS_AUTH_FAILED", 60, after=shown), "use_agent=0: denied")
        check(sum(t.startswith("plinkex: Pageant is running") for t in s.log_texts()) == asked,
              "use_agent=0: Pageant not asked")
        check(s.sshd.key_logins()[0] == before + 2, "two key logins in all, both Pageant's")
    finally:
        s.driver("kill", "pageant.exe")
        pageant.wait(30)
    s.exit_clean()


def case_restore(s):
    """Logged in with a key that needs its passphrase, over two SSH
    connections (the second logs in with the same key and the kept
    passphrase), the sessions are killed: restored with no new question."""
    s.configure_key(s.key("id_ed25519"), auto_connect="1", ssh_connections="2")
    s.launch()
    s.answer_passphrase(PASSPHRASE)
    s.connected_with_key("first login")
    wait_for(lambda: s.sshd.key_logins()[0] == 2, 60, what="the second connection logged in with the key")
    killed = s.kill_session()
    back = s.wait_served(120)
    check(back, "served again without any user action")
    print_figure(f"served again {back - killed:.1f} s after the session was killed")
    check(s.driver("wait-dialog", "passphrase", "100").returncode != 0, "no passphrase dialog")
    asked = [t for t in s.log_texts() if t.startswith(STRINGS["IDS_LOG_PASSPHRASE_ASKED"])]
    check(len(asked) == 1, f"the passphrase was asked once ({len(asked)})")
    wait_for(lambda: s.sshd.key_logins()[0] == 4, 60, what="both connections logged in again with the key")
    s.secrets_nowhere("restored")
    s.exit_clean()


def case_changed_key(s):
    """The server's host key replaced: the changed key's balloon, its review
    with the stored and the offered fingerprints side by side (screenshot);
    Cancel stores nothing and connects nothing; Accept stores the new key (as
    PuTTY stores it) and connects."""
    s.configure_key(s.key("id_rsa"), auto_connect="1")
    s.launch()
    s.connected_with_key("first login")
    old_key = s.stored_host_key()
    old_fingerprint = s.sshd.fingerprint()
    check(old_key, "the host key was stored on first use")
    about = about_host_key(s)
    check(old_fingerprint in about and "ssh-ed25519" in about, f"About shows the host key: {about!r}")
    s.disconnect()
    s.sshd.stop_listener()
    s.sshd.replace_host_key()
    s.sshd.start(fixed_port=True)
    new_fingerprint = s.sshd.fingerprint()
    print_figure(f"the host key replaced: {old_fingerprint} -> {new_fingerprint}")

    for decision in ("cancel", "accept"):
        shown = len(s.balloons)
        logins = s.sshd.key_logins()[0]
        s.command("ID_CMD_CONNECT")
        check(s.wait_balloon("IDS_HOST_KEY_CHANGED", 60, after=shown), f"{decision}: the changed key's balloon")
        check(s.wait_colour("red", "changed", timeout=60), f"{decision}: red")
        open_review(s)
        stored = s.out("get-text", "host-key", ids.IDC_HOST_KEY_STORED)
        offered = s.out("get-text", "host-key", ids.IDC_HOST_KEY_OFFERED)
        print_figure(f"{decision}: the dialog: stored {stored!r}, offered {offered!r}")
        check(old_fingerprint in stored and new_fingerprint not in stored, f"{decision}: the stored fingerprint")
        check(new_fingerprint in offered, f"{decision}: the offered fingerprint")
        check(s.out("enabled", "host-key", IDOK) == "1", f"{decision}: 接受新密钥 can be chosen")
        shot = s.screenshot(f"host-key-dialog-{decision}")
        print_figure(f"screenshot of the host key dialog: {shot}")
        s.driver("click", "host-key", IDOK if decision == "accept" else IDCANCEL)
        check(s.driver("wait-no-dialog", "host-key", "30000").returncode == 0, f"{decision}: the dialog closes")
        if decision == "cancel":
            pause(5)
            check(s.stored_host_key() == old_key, "cancel: the stored key is as it was")
            check(s.count("plinkex.exe") == 0 and s.sshd.key_logins()[0] == logins, "cancel: not connected")
            continue
        s.connected_with_key("accepted")
        check(s.sshd.key_logins()[0] == logins + 1, "accept: logged in")
        stored_now = s.stored_host_key()
        check(stored_now and stored_now != old_key, "accept: the new key is stored in PuTTY's cache")
        check(new_fingerprint in about_host_key(s), "About shows the new key")
    s.disconnect()
    s.command("ID_CMD_CONNECT")
    s.connected_with_key("after accepting")
    s.exit_clean()


def about_host_key(s):
    s.command("ID_CMD_ABOUT")
    check(s.driver("wait-dialog", "about", "60000").returncode == 0, "About opens")
    text = s.out("get-text", "about", ids.IDC_HOST_KEY_IN_USE)
    s.driver("click", "about", IDOK)
    check(s.driver("wait-no-dialog", "about", "60000").returncode == 0, "About closes")
    return text


def open_review(s):
    """A click on the changed key's balloon opens its review; where the shell
    does not report a balloon's click, a click on the tray icon does."""
    balloon = s.rect("wait-balloon", "20000")
    if balloon:
        x, y, w, h = balloon
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"],
                       env=dict(os.environ, DISPLAY=s.display), check=False)
        if s.driver("wait-dialog", "host-key", "5000").returncode == 0:
            print_figure("the balloon's click opened the review")
            return
        print_figure("the shell reported no click on the balloon; the tray icon's click opens the review")
    s.driver("tray", "left")
    check(s.driver("wait-dialog", "host-key", "30000").returncode == 0, "the host key dialog opens")


if __name__ == "__main__":
    run(globals(), KeySession, "keys-")
