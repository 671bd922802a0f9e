#!/usr/bin/env python3
"""A lost tunnel restored by Pelmar itself, for real: Pelmar.exe under Wine
with the real plinkex.exe and polipo.exe against a throw-away sshd on
127.0.0.1, and faults made for real (the account's session process on the
server killed or stopped, the listener stopped, the password changed, the
proxy killed, its port held). Every case prints what it measured.

    restore_e2e.py --bin BUILD/bin --work BUILD/restore CASE

The SSH client's starts are watched from the host's process table (a Wine
process shows its Windows path there), so the spacing of attempts is read
without asking Wine.
"""

import signal
import socket
import statistics
import threading
import time

from pelmar_test import servers
from pelmar_test.checks import check, stays_away, wait_for
from pelmar_test.real_session import log_prefix
from pelmar_test.relay import run_relay
from pelmar_test.resources import STRINGS
from pelmar_test.restore_session import RestoreSession, print_figure
from pelmar_test.runner import run
from pelmar_test.session import INTERNET_SETTINGS, pause

PBT_APMRESUMEAUTOMATIC = 18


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
    check(s.wait_colour("green", "restored"), "green again")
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
    """50 kills of the session in a row: restored every time; Pelmar.exe's
    handles, threads and working set at the first and the last restore."""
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
        print_figure(f"restore {n:2d}: handles={f['handles']} threads={f['threads']}"
                     f" workingset_kib={f['workingset_kib']}")
    print_figure(f"seconds to restore: median {statistics.median(seconds):.1f}, max {max(seconds):.1f}")
    check(last["handles"] <= first["handles"] + 10, "the handle count stays flat")
    check(last["threads"] <= first["threads"] + 1, "the thread count stays flat")
    check(last["workingset_kib"] <= first["workingset_kib"] * 1.25 + 1024, "the working set stays flat")
    s.exit_clean()


if __name__ == "__main__":
    run(globals(), RestoreSession, "restore-")
