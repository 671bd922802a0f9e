#!/usr/bin/env python3
"""The x64 setup program of scripts/package under Wine, in a fresh copy of a
prefix where Pelmar was never installed: a silent install, the shortcuts read
back through the shell, Pelmar started through its Start-menu shortcut
connecting to a throw-away sshd with the real plinkex.exe and polipo.exe, and a
silent uninstall while it is connected.

    installer_test.py --bin BUILD/bin --work BUILD/installer-test CASE
"""

import os

from pelmar_test import servers
from pelmar_test.checks import check, wait_for
from pelmar_test.install_session import UNINSTALL_KEY, InstallSession
from pelmar_test.runner import run
from pelmar_test.session import INTERNET_SETTINGS

JOURNAL_KEY = r"HKCU\Software\Pelmar\SavedProxySettings"
PROGRAM_FILES = ("Pelmar.exe", "plinkex.exe", "polipo.exe", "pelmar-passwd.exe", "pconfig", "config.ini", "site.ini",
                 "README.txt", "LICENCE-PuTTY.txt", "LICENCE-libidn2.txt", "LICENCE-china-domains.txt",
                 "domestic-domains.dat", "cn-ranges.dat", "uninstall.exe")


def case_install_connect_uninstall(s):
    """Silent install; the Start-menu shortcut works in the install folder;
    Pelmar started through it connects; the silent uninstall while it is
    connected ends it, removes every program file and shortcut, gives the
    user's proxy settings back and keeps the settings folder."""
    # The user's own proxy, which Pelmar must give back.
    s.wine("reg", "add", INTERNET_SETTINGS, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "10.1.2.3:3128", "/f")
    s.wine("reg", "add", INTERNET_SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f")
    before = s.proxy_values()
    print(f"the user's proxy values: {before}", flush=True)

    location = s.install()
    folder = s.unix(location)
    check(location.lower().endswith(r"\appdata\local\programs\pelmar"),
          f"installed per user under %LOCALAPPDATA%\\Programs: {location}")
    missing = [f for f in PROGRAM_FILES if not os.path.exists(os.path.join(folder, f))]
    check(not missing, f"every program file is installed (missing: {missing})")

    link = s.folder("programs") + r"\Pelmar\Pelmar.lnk"
    target = s.shortcut(link)
    print(f"Start-menu shortcut: target {target and target[0]}, working folder {target and target[1]}", flush=True)
    check(target and target[0].lower() == (location + r"\Pelmar.exe").lower(), "the shortcut starts Pelmar.exe")
    check(target and target[1].lower() == location.lower(), "its working folder is the install folder")
    check(s.shortcut(s.folder("startup") + r"\Pelmar.lnk") is None, "no start at login unless asked for")

    s.configure(auto_connect="1", auto_openie="1")
    s.launch(["start", link])
    seen = s.wait_colour("green", "connected", timeout=120)
    check(seen and seen["green"] >= 40, "Pelmar started through the shortcut connects: the tray is green")
    s.fetch_through_tunnel()
    # The proxy is switched on just after the icon turns green (once the HTTP
    # proxy is known to listen), so it is waited for, not read at once.
    wait_for(lambda: s.reg(INTERNET_SETTINGS, "ProxyServer") == "127.0.0.1:8123", 30,
             what="the system proxy points at Pelmar")
    log = os.path.join(os.path.dirname(s.appdata_config), "pelmar.log")
    with open(log, encoding="utf-8-sig") as f:
        check(location.lower() in f.read().lower(), "its log names the install folder as its start folder")

    seconds = s.uninstall()
    print(f"silent uninstall while connected: done in {seconds:.1f} s", flush=True)
    left = {name: s.count(name) for name in ("Pelmar.exe", "plinkex.exe", "polipo.exe")}
    print(f"processes left: {left}", flush=True)
    check(not any(left.values()), "no Pelmar, plinkex or polipo process is left")
    check(not servers.port_open(10060) and not servers.port_open(8123), "nothing listens on 10060 or 8123")
    remaining = os.listdir(folder) if os.path.exists(folder) else []
    check(not remaining, f"no program file is left: {remaining}")
    check(not os.path.exists(s.unix(s.folder("programs") + r"\Pelmar")), "the Start-menu folder is gone")
    after = s.proxy_values()
    print(f"proxy values after the uninstall: {after}", flush=True)
    check(after == before, "the proxy settings are as they were before")
    check(os.path.exists(s.appdata_config) and os.path.exists(log), "the settings folder is kept with its log")


def case_killed_while_connected_then_uninstall(s):
    """Pelmar started through its shortcut connects and switches the system
    proxy on, then is killed: its journal and its helper programs are left.
    The silent uninstall gives the user's proxy settings back with Pelmar's own
    restore, ends the helpers, removes every program file and removes
    HKCU\\Software\\Pelmar."""
    s.wine("reg", "add", INTERNET_SETTINGS, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "10.1.2.3:3128", "/f")
    s.wine("reg", "add", INTERNET_SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f")
    before = s.proxy_values()
    print(f"the user's proxy values: {before}", flush=True)
    location = s.install()
    folder = s.unix(location)
    s.configure(auto_connect="1", auto_openie="1")
    s.launch(["start", s.folder("programs") + r"\Pelmar\Pelmar.lnk"])
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    check(wait_for(lambda: s.reg(INTERNET_SETTINGS, "ProxyServer") == "127.0.0.1:8123", 30),
          "the system proxy points at Pelmar")
    check(s.out("kill", "Pelmar.exe") == "1", "Pelmar.exe is killed")
    check(s.driver("wait-no-window", "30000").returncode == 0, "Pelmar.exe is gone")
    left = {name: s.count(name) for name in ("plinkex.exe", "polipo.exe")}
    print(f"after the kill: proxy values {s.proxy_values()}, helpers left {left}", flush=True)
    check(s.reg(INTERNET_SETTINGS, "ProxyServer") == "127.0.0.1:8123", "the kill left the system proxy on")
    check(s.reg(JOURNAL_KEY, "Complete") is not None, "and the journal of the user's values")

    seconds = s.uninstall()
    print(f"silent uninstall after the kill: done in {seconds:.1f} s", flush=True)
    after = s.proxy_values()
    print(f"proxy values after the uninstall: {after}", flush=True)
    check(after == before, "the proxy settings are as they were before")
    check(s.wine("reg", "query", r"HKCU\Software\Pelmar").returncode != 0, "HKCU\\Software\\Pelmar is gone")
    left = {name: s.count(name) for name in ("Pelmar.exe", "plinkex.exe", "polipo.exe")}
    print(f"processes left: {left}", flush=True)
    check(not any(left.values()), "no Pelmar, plinkex or polipo process is left")
    remaining = os.listdir(folder) if os.path.exists(folder) else []
    check(not remaining, f"no program file is left: {remaining}")


def case_start_at_login_and_remove_settings(s):
    """The install option for start at login makes the Startup shortcut with
    the install folder as working folder; uninstalling with the option to
    remove the settings removes it and the settings folder."""
    location = s.install("/STARTATLOGIN")
    startup = s.folder("startup") + r"\Pelmar.lnk"
    target = s.shortcut(startup)
    print(f"Startup shortcut: target {target and target[0]}, working folder {target and target[1]}", flush=True)
    check(target == (location + r"\Pelmar.exe", location), "the Startup shortcut starts Pelmar in its folder")
    s.configure()
    settings = os.path.dirname(s.appdata_config)
    check(os.path.exists(settings), "a settings folder exists")
    s.uninstall("/REMOVESETTINGS")
    check(s.shortcut(startup) is None and not os.path.exists(s.unix(startup)), "the Startup shortcut is gone")
    check(not os.path.exists(settings), "the settings folder is removed when asked for")


if __name__ == "__main__":
    run(globals(), InstallSession, "installer-")
