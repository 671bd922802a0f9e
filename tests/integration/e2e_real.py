#!/usr/bin/env python3
"""Pelmar doing its job for real: Pelmar.exe under Wine in a virtual desktop
with a taskbar, the real plinkex.exe and polipo.exe beside it, a throw-away
sshd on 127.0.0.1 with an account of its own, and curl fetching pages from a
loopback web server through the HTTP proxy (127.0.0.1:8123) and the SOCKS
listener (127.0.0.1:10060). The screenshots stay in the work folder.

    e2e_real.py --bin BUILD/bin --work BUILD/e2e CASE

The session is pelmar_test.real_session's; the demo (scripts/demo.py) uses
it too.
"""

import time

from pelmar_test import servers
from pelmar_test.checks import Failure, check, wait_for
from pelmar_test.real_session import PASSWORD, WRONG_PASSWORD, RealSession, command_lines
from pelmar_test.resources import IDC_PASSWORD, IDOK
from pelmar_test.runner import run
from pelmar_test.session import INTERNET_SETTINGS, pause


def case_connect(s):
    """auto_connect and auto_openie with a password stored by pelmar-passwd:
    green icon and proxy balloon, pages through both listeners, the system
    proxy switched on and the start page opened; Disconnect gives the user's
    setting back;
    Exit leaves nothing running."""
    s.configure(auto_connect="1", auto_openie="1")
    users_enable = s.reg(INTERNET_SETTINGS, "ProxyEnable")
    s.watch_balloon("balloon")
    s.launch()
    seen = s.wait_colour("green", "connected", timeout=120)
    check(seen and seen["green"] >= 40, "the tray turns green")
    check(s.balloon_shown("balloon"), "the proxy balloon is shown")
    check(s.balloon_colours["green"] >= 40, "beside the green icon")
    s.fetch_through_tunnel()
    lines = command_lines(s.prefix)
    check(any("plinkex.exe" in line and "-pwfile" in line for line in lines),
          "plinkex.exe runs with -pwfile (its command line is in the process list)")
    holding = [line for line in lines if PASSWORD in line]
    check(not holding, f"no command line of the {len(lines)} processes in the prefix holds the password"
          + (f" ({holding[0][:200]})" if holding else ""))
    check(s.reg(INTERNET_SETTINGS, "ProxyServer") == "127.0.0.1:8123", "ProxyServer is 127.0.0.1:8123")
    check(s.reg(INTERNET_SETTINGS, "ProxyEnable") == "0x1", "ProxyEnable is 1")
    wait_for(lambda: s.invocations(s.pages), 30, what="the start page was opened")
    s.command("ID_CMD_DISCONNECT")
    wait_for(lambda: s.count("plinkex.exe") == 0, 30, what="Disconnect ends the SSH client")
    wait_for(lambda: s.reg(INTERNET_SETTINGS, "ProxyEnable") == users_enable, 30,
             what=f"Disconnect gives ProxyEnable back as it was ({users_enable})")
    wait_for(lambda: not servers.port_open(10060), 20, what="the SOCKS listener is gone")
    s.exit_clean()
    s.check_log(["granted"])


def case_wrong_password(s):
    """A wrong password ends the attempt without a connection; a correct one
    saved through the settings dialog reconnects and turns the tray green."""
    s.configure(password=WRONG_PASSWORD, auto_connect="1")
    s.launch()
    wait_for(lambda: s.sshd.logins()[1] >= 1, 60, what="the server refused the password")
    wait_for(lambda: s.count("plinkex.exe") == 0, 60, what="the SSH client has ended")
    check(s.colours("wrong-password")["green"] == 0, "the tray is not green after a wrong password")
    check(not servers.port_open(10060), "no SOCKS listener")
    s.driver("tray", "left")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the settings dialog opens")
    s.driver("set-text", "settings", IDC_PASSWORD, PASSWORD)
    s.driver("click", "settings", IDOK)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "saved")
    seen = s.wait_colour("green", "reconnected", timeout=120)
    check(seen and seen["green"] >= 40, "the save reconnects and the tray turns green")
    s.fetch_through_tunnel()
    s.exit_clean()
    s.check_log(["denied", "granted"])


def case_server_lost(s):
    """The SSH server goes away while connected and restoring is switched off
    (auto_reconnect=0): the client ends, the loss is reported and the tray
    does not stay green; with the server back, Connect connects again. (The
    restore itself: restore_e2e.py.)"""
    s.configure(auto_reconnect="0")
    s.launch()
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    s.sshd.stop_listener()
    s.sshd.end_sessions()
    ended = wait_for(lambda: s.count("plinkex.exe") == 0 and time.monotonic(), 60, interval=0.2,
                     what="the SSH client ends")
    check(ended, "the SSH client ends when its server goes away")
    reported = wait_for(lambda: (lambda c: time.monotonic() if c["red"] >= 40 else None)(s.colours("lost")),
                        60, interval=0.5, what="the tray icon shows red (lost)")
    check(reported, "the tray turns red")
    print(f"red {reported - ended:.1f} s after the client ended (its output's end is reported at once; the"
          " watchdog would take 4.2 to 6.3 s; plus a screenshot's latency)", flush=True)
    check(s.colours("still-lost")["green"] == 0, "and does not turn green again")
    s.sshd.start(fixed_port=True)
    s.driver("tray", "right")     # the popup menu, as a user opens it
    pause(1)
    s.screenshot("menu")
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "reconnected", timeout=120), "Connect from the menu connects again")
    s.fetch_through_tunnel()
    s.exit_clean()
    s.check_log(["granted", "granted"], lost=1)


def case_bad_server(s):
    """A server entry without a host launches nothing; a port where nothing
    listens is refused. No crash, nothing left running."""
    s.configure(server="No host here")
    s.launch()
    s.command("ID_CMD_CONNECT")
    pause(5)
    check(s.count("plinkex.exe") == 0, "an entry without a host starts no SSH client")
    check(s.driver("wait-window", "1000").returncode == 0, "and the client keeps running")

    closed = servers.free_port()
    s.configure(port=closed)
    s.command("ID_CMD_CONNECT")
    seen = s.wait_colour("red", "refused", timeout=120)
    check(seen and seen["red"] >= 40, "a port where nothing listens ends red")
    wait_for(lambda: s.count("plinkex.exe") == 0, 60, what="the refused client has ended")
    s.exit_clean()


def case_cycles(s):
    """20 connect/disconnect cycles: the figures of Pelmar.exe stay flat."""
    s.configure()
    s.launch()
    figures = []
    for i in range(20):
        s.command("ID_CMD_CONNECT")
        s.wait_colour("green", "cycle")
        wait_for(lambda: servers.port_open(10060), 30, what=f"cycle {i + 1}: connected")
        s.command("ID_CMD_DISCONNECT")
        wait_for(lambda: s.count("plinkex.exe") == 0 and not servers.port_open(10060), 60,
                 what=f"cycle {i + 1}: disconnected")
        # The application icon is back before the next Connect, so the next
        # green is that connection's.
        check(s.wait_colour("teal", "cycle"), f"cycle {i + 1}: the application icon again")
        if i in (0, 4, 9, 14, 19):
            # Read once the watchdogs of the connections so far have counted
            # their misses and ended (within about 6.3 s of a disconnect).
            try:
                stats = wait_for(lambda: (lambda t: t if int(dict(kv.split("=") for kv in t.split())["threads"]) <= 2
                                          else None)(s.stats("Pelmar.exe")), 30, interval=1)
            except Failure:
                stats = s.stats("Pelmar.exe")  # read anyway: the counts below are judged as a whole
            figures.append((i + 1, stats))
    for cycle, stats in figures:
        print(f"after cycle {cycle:2d}: {stats}", flush=True)
    first = dict(kv.split("=") for kv in figures[1][1].split())
    last = dict(kv.split("=") for kv in figures[-1][1].split())
    check(int(last["handles"]) <= int(first["handles"]) + 5, "the handle count stays flat")
    check(int(last["threads"]) <= int(first["threads"]) + 2, "the thread count stays flat")
    s.exit_clean()
    s.check_log(["granted"] * 20)


if __name__ == "__main__":
    run(globals(), RealSession, "real-")
