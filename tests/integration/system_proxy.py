#!/usr/bin/env python3
"""The user's system proxy, with the real Pelmar.exe, plinkex.exe and polipo.exe
against the loopback sshd and Wine's registry. Each case starts from the
user's own values (a company proxy with its script and override list, or no
values at all), takes a path that switches Pelmar's proxy on and one that must
give the user's values back, and prints every value it reads back (type and
bytes). That each change is also set through the per-connection options and
that running programs are told of it is read from Wine's relay trace of
wininet.InternetSetOptionW, for Pelmar's own process id.

    system_proxy.py --bin BUILD/bin --work BUILD/system-proxy CASE
"""

import os
import re
import subprocess
import time

from pelmar_test import servers
from pelmar_test.checks import check, wait_for
from pelmar_test.real_session import RealSession
from pelmar_test.resources import IDC_BLOCK_WHEN_DOWN, IDC_OPEN_BROWSER, IDC_USER_NAME, IDCANCEL, IDOK
from pelmar_test.runner import run
from pelmar_test.session import INTERNET_SETTINGS, pause
from pelmar_test.wine import wine_argv, winpath

SETTINGS_KEY = r"Software\Microsoft\Windows\CurrentVersion\Internet Settings"
JOURNAL_KEY = r"Software\Pelmar\SavedProxySettings"
NAMES = ("ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL")
REG_SZ, REG_DWORD = 1, 4
# InternetSetOptionW's options: per-connection options, settings changed, refresh.
PER_CONNECTION, SETTINGS_CHANGED, REFRESH = 75, 39, 37
CHANGE = [PER_CONNECTION, SETTINGS_CHANGED, REFRESH]


def text(value):
    return f"{REG_SZ} " + (value + "\0").encode("utf-16-le").hex()


def dword(value):
    return f"{REG_DWORD} " + value.to_bytes(4, "little").hex()


ABSENT = "absent"
CORPORATE = {"ProxyEnable": dword(1), "ProxyServer": text("corp.example:3128"),
             "ProxyOverride": text("*.corp.example"), "AutoConfigURL": text("http://corp.example/proxy.pac")}
NOTHING = {name: ABSENT for name in NAMES}
LOCALS = "<local>;localhost;127.*;[::1]"


def ours(user):
    """What Pelmar's proxy looks like over these user values."""
    override = user["ProxyOverride"]
    if override == ABSENT:
        merged = LOCALS
    else:
        merged = bytes.fromhex(override.split()[1]).decode("utf-16-le").rstrip("\0") + ";" + LOCALS
    return {"ProxyEnable": dword(1), "ProxyServer": text("127.0.0.1:8123"), "ProxyOverride": text(merged),
            "AutoConfigURL": ABSENT}


def readable(value):
    """A value as a person reads it: the text of a string, the number of a DWORD."""
    if value == ABSENT:
        return ABSENT
    kind, data = value.split(" ", 1) if " " in value else (value, "")
    raw = bytes.fromhex(data)
    if int(kind) == REG_DWORD and len(raw) == 4:
        return f"REG_DWORD {int.from_bytes(raw, 'little')}"
    if int(kind) == REG_SZ:
        shown = raw.decode("utf-16-le", "replace").replace("\0", "\\0")
        return f'REG_SZ "{shown}" ({len(raw)} bytes)'
    return value


class ProxySession(RealSession):
    """A real session whose Pelmar.exe runs with the relay trace of
    wininet.InternetSetOptionW going to a file."""

    def __init__(self, name, bin_dir, work):
        super().__init__(name, bin_dir, work)
        self.trace = os.path.join(self.dir, "relay.log")
        self.wine("reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
                  "/d", "wininet.InternetSetOptionW", "/f")
        self.pid = None

    def launch(self, program=None):
        program = program or [winpath(os.path.join(self.start, "Pelmar.exe"))]
        env = dict(self.env, WINEDEBUG="-all,+pid,+relay")
        with open(self.trace, "ab") as trace:
            self.desktop = subprocess.Popen(wine_argv("explorer", "/desktop=shell,800x600", *program),
                                            cwd=self.start, env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=trace)
        self.wait_desktop()
        check(self.driver("wait-window", "150000").returncode == 0, "the main window exists")
        self.pid = int(self.out("pid"))

    # --- what was read back -------------------------------------------------
    def values(self):
        r = self.driver("reg-values", SETTINGS_KEY, *NAMES)
        found = {}
        for line in r.stdout.splitlines():
            parts = line.strip().split(" ", 1)
            if len(parts) == 2 and parts[0] in NAMES:
                found[parts[0]] = parts[1].strip()
        return found

    def journal_exists(self):
        return self.driver("reg-values", JOURNAL_KEY, "Complete").returncode == 0

    def show(self, label, values):
        print(f"  {label}:", flush=True)
        for name in NAMES:
            print(f"    {name:14s} {readable(values.get(name, '?'))}", flush=True)

    def expect_values(self, expected, what, timeout=60):
        def differences():
            now = self.values()
            self.show(what, now)
            for name in NAMES:
                if now.get(name) != expected[name]:
                    print(f"    expected {name}: {readable(expected[name])}", flush=True)

        seen = wait_for(lambda: (lambda v: v if v == expected else None)(self.values()), timeout,
                        otherwise=differences, what=what)
        self.show(what, seen)

    def preset(self, user):
        """The user's values, written with Wine's own reg tool."""
        lines = ["REGEDIT4", "", f"[HKEY_CURRENT_USER\\{SETTINGS_KEY}]"]
        for name in NAMES:
            value = user[name]
            if value == ABSENT:
                lines.append(f'"{name}"=-')
            elif value.startswith(f"{REG_DWORD} "):
                lines.append(f'"{name}"=dword:{int.from_bytes(bytes.fromhex(value.split()[1]), "little"):08x}')
            else:
                lines.append(f'"{name}"="{bytes.fromhex(value.split()[1]).decode("utf-16-le").rstrip(chr(0))}"')
        path = os.path.join(self.dir, "preset.reg")
        with open(path, "w") as f:
            f.write("\r\n".join(lines) + "\r\n")
        check(self.wine("reg", "import", winpath(path)).returncode == 0, "the user's values are in place")
        self.expect_values(user, "the user's values before Pelmar runs", timeout=10)

    # --- what running programs were told ------------------------------------
    def told(self, pid=None):
        """InternetSetOptionW's options, in order, as Pelmar's process (or
        another pid) called them, from the relay trace."""
        pid = self.pid if pid is None else pid
        if not os.path.exists(self.trace):
            return []
        calls = []
        with open(self.trace, errors="replace") as f:
            for line in f:
                m = re.match(r"([0-9a-f]+):[0-9a-f]+:Call wininet\.InternetSetOptionW\(([0-9a-f]+),([0-9a-f]+),", line)
                if m and int(m.group(1), 16) == pid and int(m.group(2), 16) == 0:
                    calls.append(int(m.group(3), 16))
        return calls

    def expect_told(self, before, what):
        """Waits for the calls that go with a change: the per-connection
        options, then settings changed, then refresh."""
        def show():
            print(f"  InternetSetOptionW calls of Pelmar (pid {self.pid}) so far: {self.told()}", flush=True)

        calls = wait_for(lambda: (lambda c: c if len(c) >= before + len(CHANGE) else None)(self.told()), 30,
                         otherwise=show, what=f"{len(CHANGE)} more InternetSetOptionW calls ({what})")
        print(f"  InternetSetOptionW calls of Pelmar (pid {self.pid}) so far: {calls}", flush=True)
        check(calls[before:before + len(CHANGE)] == CHANGE,
              f"the options are set and running programs told ({what}): per-connection options, settings"
              " changed, refresh")
        return len(calls)

    # --- paths ----------------------------------------------------------------
    def connect_and_see_ours(self, user):
        told = len(self.told())
        self.command("ID_CMD_CONNECT")
        check(self.wait_colour("green", "connected", timeout=120), "connected")
        self.expect_values(ours(user), "while connected: ours, the override merged")
        check(self.journal_exists(), "the journal exists while ours is on")
        return self.expect_told(told, "switched on")

    def disconnect(self):
        self.command("ID_CMD_DISCONNECT")
        wait_for(lambda: self.count("plinkex.exe") == 0 and not servers.port_open(10060), 60, what="disconnected")

    def expect_restored(self, user, what, told_before=None):
        self.expect_values(user, what)
        check(not self.journal_exists(), "no journal is left")
        if told_before is not None:
            self.expect_told(told_before, "restored")


def connect_then(s, user, ending):
    s.preset(user)
    s.configure(auto_openie="1")
    s.launch()
    told = s.connect_and_see_ours(user)
    ending(s, told)


def case_disconnect(s):
    """Connect with auto_openie=1, then Disconnect: all four values as preset."""
    def ending(s, told):
        s.disconnect()
        s.expect_restored(CORPORATE, "after Disconnect: as preset", told)
        s.exit_clean()
        s.expect_restored(CORPORATE, "after Exit: still as preset")
    connect_then(s, CORPORATE, ending)


def case_disconnect_from_nothing(s):
    """The same from no values at all: none is left behind."""
    def ending(s, told):
        s.disconnect()
        s.expect_restored(NOTHING, "after Disconnect: no values, as before", told)
        s.exit_clean()
    connect_then(s, NOTHING, ending)


def case_exit(s):
    """Connect with auto_openie=1, then Exit: as preset."""
    def ending(s, told):
        s.exit_clean()
        s.expect_restored(CORPORATE, "after Exit: as preset", told)
    connect_then(s, CORPORATE, ending)


def case_killed(s):
    """Connected, then Pelmar.exe killed: ours stays; a new instance gives the
    preset values back as it starts, before it connects."""
    s.preset(CORPORATE)
    s.configure(auto_openie="1")
    s.launch()
    s.connect_and_see_ours(CORPORATE)
    first = s.pid
    check(s.out("kill", "Pelmar.exe") == "1", "Pelmar.exe is killed")
    check(s.driver("wait-no-window", "30000").returncode == 0, "Pelmar.exe is gone")
    pause(2)
    s.expect_values(ours(CORPORATE), "right after the kill: still ours", timeout=5)
    check(s.journal_exists(), "the journal survived the kill")
    started = time.monotonic()
    s.launch()
    check(s.pid != first, f"a new instance runs (pid {first} before, {s.pid} now)")
    s.expect_values(CORPORATE, "once the new instance has started: as preset")
    print(f"  restored {time.monotonic() - started:.1f} s after the new instance was launched", flush=True)
    check(not s.journal_exists(), "no journal is left")
    s.expect_told(0, "the leftover restored at start")
    check(s.count("plinkex.exe") == 0 and not servers.port_open(10060),
          "not connected: the killed instance's SSH client was ended at start")
    told = s.connect_and_see_ours(CORPORATE)
    s.exit_clean()
    s.expect_restored(CORPORATE, "after Exit of the new instance: as preset", told)


def blocked_after_a_loss(s):
    """断网保护 on (bypass_cn, no restore): connected, then the tunnel is lost
    for good. The system proxy stays ours with its journal; polipo answers a
    tunnelled request at once with its Chinese page, and a page that goes
    direct in bypass_cn (the loopback server) still loads."""
    s.preset(CORPORATE)
    s.configure(auto_openie="1", block_when_down="1", auto_reconnect="0", proxy_mode="bypass_cn")
    s.launch()
    told = s.connect_and_see_ours(CORPORATE)
    check(s.out("kill", "plinkex.exe") != "0", "the SSH client is killed: the tunnel is gone")
    check(s.wait_colour("red", "lost", timeout=120), "the loss shows red: not restored")
    pause(2)
    s.expect_values(ours(CORPORATE), "lost with 断网保护 on: still ours", timeout=10)
    check(s.journal_exists(), "the journal stays with it")

    started = time.monotonic()
    rc, out, err = servers.curl("-x", "http://127.0.0.1:8123", "-w", "\n%{http_code}", "http://tunnelled.example/")
    took = time.monotonic() - started
    body, _, status = out.rpartition("\n")
    print(f"  a tunnelled request through 8123: {status} in {took:.3f} s: {body}", flush=True)
    check(status == "503" and "断网保护" in body,
          "it is answered by polipo with the page that says why")
    rc, out, err = servers.curl("-x", "http://127.0.0.1:8123", s.web.url)
    check(rc == 0 and out == servers.WebServer.PAGE, "a page that goes direct in bypass_cn still loads")
    return told


def case_lost_without_block_when_down(s):
    """The same loss with 断网保护 off (as when missing): the user's values come
    back as the loss shows, as they always did."""
    s.preset(CORPORATE)
    s.configure(auto_openie="1", auto_reconnect="0", proxy_mode="bypass_cn")
    s.launch()
    told = s.connect_and_see_ours(CORPORATE)
    check(s.out("kill", "plinkex.exe") != "0", "the SSH client is killed: the tunnel is gone")
    check(s.wait_colour("red", "lost", timeout=120), "the loss shows red: not restored")
    s.expect_restored(CORPORATE, "lost with 断网保护 off: as preset", told)
    s.exit_clean()


def case_block_when_down(s):
    """断网保护: the tunnel lost for good keeps the system proxy at 8123 and
    polipo blocks (blocked_after_a_loss); Disconnect keeps it so; Exit gives
    the user's values back exactly."""
    told = blocked_after_a_loss(s)
    s.command("ID_CMD_DISCONNECT")
    pause(2)
    s.expect_values(ours(CORPORATE), "after Disconnect with 断网保护 on: still ours", timeout=10)
    s.exit_clean()
    s.expect_restored(CORPORATE, "after Exit: as preset", told)


def case_block_when_down_cleared(s):
    """断网保护 blocking, then its box cleared in the settings dialog and saved
    (with the user name emptied, so that the save starts no connection): the
    user's values come back at once and block_when_down=0 is written."""
    told = blocked_after_a_loss(s)
    s.command("ID_CMD_SETTINGS")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the settings dialog opens")
    check(s.out("get-check", "settings", IDC_BLOCK_WHEN_DOWN) == "1", "the 断网保护 box is ticked")
    s.driver("toggle", "settings", IDC_BLOCK_WHEN_DOWN)
    s.driver("set-text", "settings", IDC_USER_NAME, "")
    s.driver("click", "settings", IDOK)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "Save closes the dialog")
    s.expect_restored(CORPORATE, "the box cleared while blocking: as preset", told)
    with open(s.appdata_config, encoding="utf-16", errors="replace") as f:
        config = f.read()
    check("block_when_down=0" in config, "block_when_down=0 is written")
    s.exit_clean()


def case_block_when_down_killed(s):
    """断网保护 blocking, then Pelmar.exe killed: the uninstaller's restore
    (Pelmar.exe /restoreproxy) gives the user's values back exactly and ends
    the HTTP proxy left behind."""
    blocked_after_a_loss(s)
    check(s.out("kill", "Pelmar.exe") == "1", "Pelmar.exe is killed")
    check(s.driver("wait-no-window", "30000").returncode == 0, "Pelmar.exe is gone")
    s.expect_values(ours(CORPORATE), "after the kill: still ours", timeout=10)
    r = s.wine(winpath(os.path.join(s.start, "Pelmar.exe")), "/restoreproxy")
    print(f"  Pelmar.exe /restoreproxy: exit code {r.returncode}", flush=True)
    check(r.returncode == 0, "the restore gives the values back (exit code 0)")
    s.expect_values(CORPORATE, "after /restoreproxy: as preset")
    check(not s.journal_exists(), "no journal is left")
    wait_for(lambda: s.count("polipo.exe") == 0, 30, what="the HTTP proxy left behind is ended")


def case_log_off(s):
    """Connected, then Wine ends the session of Pelmar's desktop
    (WM_QUERYENDSESSION and WM_ENDSESSION to every window of a program, then
    the program is ended): as preset, no helper program left. Wine leaves
    windowless programs alone here, so plinkex.exe and polipo.exe are
    Pelmar's to end."""
    def ending(s, told):
        # Wine 8's "wineboot --end-session" reaches the windows of its own
        # desktop only, so it runs in Pelmar's.
        subprocess.run(wine_argv("explorer", "/desktop=shell,800x600", "wineboot", "--end-session"),
                       cwd=s.start, env=s.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        check(s.driver("wait-no-window", "60000").returncode == 0, "Pelmar.exe has ended")
        s.expect_restored(CORPORATE, "after the end of the session: as preset", told)
        wait_for(lambda: s.count("plinkex.exe") == 0 and s.count("polipo.exe") == 0, 30,
                 what="no plinkex.exe or polipo.exe is left")
        check(not servers.port_open(10060) and not servers.port_open(8123), "ports 10060 and 8123 are closed")
    connect_then(s, CORPORATE, ending)


def case_log_off_all_desktops(s):
    """Connected, then Wine's whole end of session ("wineboot --end-session
    --kill": the two messages to the windows of every desktop, then every
    process killed): as preset."""
    def ending(s, told):
        s.wine("wineboot", "--end-session", "--kill", timeout=120)
        check(s.driver("wait-no-window", "60000").returncode == 0, "Pelmar.exe has ended")
        s.expect_restored(CORPORATE, "after the end of the session: as preset", told)
        wait_for(lambda: s.count("plinkex.exe") == 0 and s.count("polipo.exe") == 0, 30,
                 what="no plinkex.exe or polipo.exe is left")
    connect_then(s, CORPORATE, ending)


def case_user_changes_server(s):
    """The user sets another ProxyServer while connected: Disconnect keeps it
    and gives the other three back."""
    def ending(s, told):
        s.wine("reg", "add", INTERNET_SETTINGS, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "user.example:8080", "/f")
        s.disconnect()
        expected = dict(CORPORATE, ProxyServer=text("user.example:8080"))
        s.expect_restored(expected, "after Disconnect: the user's new server kept, the rest as preset", told)
        s.exit_clean()
    connect_then(s, CORPORATE, ending)


def case_user_changes_server_then_restore(s):
    """The user sets another ProxyServer while connected, the SSH session is
    killed and Pelmar restores the tunnel, switching ours on again: Disconnect
    gives back the user's newest server, not the one saved first."""
    def ending(s, told):
        s.wine("reg", "add", INTERNET_SETTINGS, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "user.example:8080", "/f")
        s.expect_values(dict(CORPORATE, **{n: v for n, v in ours(CORPORATE).items() if n != "ProxyServer"},
                             ProxyServer=text("user.example:8080")), "the user's server while connected")
        s.sshd.end_sessions()
        s.expect_values(ours(CORPORATE), "restored: ours again", timeout=120)
        told = s.expect_told(told, "switched on again by the restore")
        s.disconnect()
        expected = dict(CORPORATE, ProxyServer=text("user.example:8080"))
        s.expect_restored(expected, "after Disconnect: the user's newest server, the rest as preset", told)
        s.exit_clean()
    connect_then(s, CORPORATE, ending)


def case_website_then_exit(s):
    """The website command while not connected opens the home page and leaves
    the preset values alone (nothing serves 8123 then); connected
    (auto_openie=0), it switches ours on and opens the page again; Exit gives
    the preset values back."""
    s.preset(CORPORATE)
    s.configure(auto_openie="0")
    s.launch()
    s.command("ID_CMD_WEBSITE")
    wait_for(lambda: s.invocations(s.pages), 30, what="the home page was opened while not connected")
    s.expect_values(CORPORATE, "after the website command while not connected: as preset")
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    s.expect_values(CORPORATE, "connected with auto_openie=0: as preset")
    s.command("ID_CMD_WEBSITE")
    s.expect_values(ours(CORPORATE), "after the website command while connected: ours")
    wait_for(lambda: len(s.invocations(s.pages)) == 2, 30, what="the home page was opened again")
    told = s.expect_told(0, "switched on by the website command")
    s.fetch_through_tunnel()
    s.exit_clean()
    s.expect_restored(CORPORATE, "after Exit with auto_openie=0: as preset", told)


def open_settings_and_tick(s):
    s.command("ID_CMD_SETTINGS")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the settings dialog opens")
    check(s.out("get-check", "settings", IDC_OPEN_BROWSER) == "0", "the open-browser box is clear")
    s.driver("toggle", "settings", IDC_OPEN_BROWSER)
    s.expect_values(ours(CORPORATE), "the box ticked: ours at once")
    return s.expect_told(0, "switched on by the box")


def case_dialog_cancel(s):
    """Connected (auto_openie=0); the dialog's box ticked, then Cancel: as preset."""
    s.preset(CORPORATE)
    s.configure(auto_openie="0")
    s.launch()
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    s.expect_values(CORPORATE, "connected with auto_openie=0: the user's values untouched")
    told = open_settings_and_tick(s)
    s.driver("click", "settings", IDCANCEL)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "Cancel closes the dialog")
    s.expect_restored(CORPORATE, "after Cancel: as preset", told)
    check(s.count("plinkex.exe") == 1, "still connected")
    s.exit_clean()


def case_dialog_save(s):
    """Connected (auto_openie=0); the box ticked, Save (which reconnects), then
    Disconnect: as preset."""
    s.preset(CORPORATE)
    s.configure(auto_openie="0")
    s.launch()
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    told = open_settings_and_tick(s)
    s.driver("click", "settings", IDOK)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "Save closes the dialog")
    wait_for(lambda: servers.port_open(10060), 120, what="the save reconnected")
    s.expect_values(ours(CORPORATE), "after Save: ours, as the box says")
    s.disconnect()
    s.expect_restored(CORPORATE, "after Disconnect: as preset", told)
    s.exit_clean()


def case_cycles(s):
    """100 connect/disconnect cycles with auto_openie=1: as preset at the end,
    no journal left, and each cycle switched ours on and off."""
    cycles = int(os.environ.get("PELMAR_PROXY_CYCLES", "100"))
    s.preset(CORPORATE)
    s.configure(auto_openie="1")
    s.launch()
    mine = ours(CORPORATE)
    started = time.monotonic()
    for i in range(cycles):
        s.command("ID_CMD_CONNECT")
        wait_for(lambda: s.values() == mine, 120, interval=0.2,
                 otherwise=lambda: s.show(f"cycle {i + 1}: while connected", s.values()),
                 what=f"cycle {i + 1}: ours while connected")
        s.command("ID_CMD_DISCONNECT")
        wait_for(lambda: s.values() == CORPORATE and s.count("plinkex.exe") == 0, 60, interval=0.2,
                 otherwise=lambda: s.show(f"cycle {i + 1}: after Disconnect", s.values()),
                 what=f"cycle {i + 1}: as preset after Disconnect")
        if (i + 1) % 10 == 0:
            print(f"  cycle {i + 1}: as preset after Disconnect ({time.monotonic() - started:.0f} s so far)",
                  flush=True)
    check(True, f"{cycles} cycles: ours while connected, as preset after each Disconnect")
    s.expect_restored(CORPORATE, f"after {cycles} cycles: as preset")
    calls = s.told()
    print(f"  InternetSetOptionW calls of Pelmar: {len(calls)} ({cycles} cycles, 2 changes each)", flush=True)
    check(calls == CHANGE * (2 * cycles), "the options were set and running programs told of every change")
    s.exit_clean()


if __name__ == "__main__":
    run(globals(), ProxySession, "proxy-")
