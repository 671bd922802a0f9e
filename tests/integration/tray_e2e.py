#!/usr/bin/env python3
"""What the tray shows and the hand reaches, for real: Pelmar.exe under Wine
with the real plinkex.exe and polipo.exe (pelmar_test.real_session's session, with an
account of its own so that these cases may run beside that file's): the
traffic in the tooltip as the shell holds it, the system proxy switch of the
menu item and the hotkey, and the idle cost of the three programs.

    tray_e2e.py --bin BUILD/bin --work BUILD/e2e CASE
"""

import os
import re
import subprocess

from pelmar_test.real_session import RealSession, log_prefix, processes
from pelmar_test import resources as ids
from pelmar_test.checks import check, wait_for
from pelmar_test.runner import run
from pelmar_test.resources import STRINGS
from pelmar_test.session import INTERNET_SETTINGS, pause, quiet_env
from pelmar_test.wine import wine_argv, winpath


class TraySession(RealSession):
    account = "pelmar-tray"
    holder = None

    def close(self):
        super().close()  # ends every program of the prefix, the holder's too
        for process in self.holder or []:
            process.wait(30)


MOD_ALT, MOD_CONTROL = 0x1, 0x2


UNITS = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}
SIZE = r"(\d+(?:\.\d)?) (B|KB|MB|GB|TB)"
TRAFFIC_TIP = re.compile(r"↑ " + SIZE + r"/s ↓ " + SIZE + r"/s · 共 " + SIZE)
BIG = 20 * 1024 * 1024


def size_of(number, unit):
    return float(number) * UNITS[unit]


def pelmar_tips(s):
    """The tooltips of the tray's icons as the shell holds them (the driver
    writes a line end as \n)."""
    r = s.driver("tray-tips")
    return [t.replace("\\n", "\n") for t in r.stdout.splitlines()] if r.returncode == 0 else []


def traffic_tip(s):
    """(up rate, down rate, total) in bytes from Pelmar's tooltip, or None."""
    for tip in pelmar_tips(s):
        m = TRAFFIC_TIP.search(tip)
        if m:
            g = m.groups()
            return size_of(g[0], g[1]), size_of(g[2], g[3]), size_of(g[4], g[5]), tip
    return None


def cpu_seconds(s, image):
    """User and system CPU seconds of the Wine processes running image from
    the session's start folder (0 when none runs), from the kernel's own
    count; other tests' programs of the same name are left out."""
    folder = os.path.basename(os.path.dirname(os.path.normpath(s.start)))
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for pid, _, line in processes():
        program = line.split(" ", 1)[0].replace("\\", "/").rsplit("/", 1)[-1]
        if program.lower() == image.lower() and folder in line:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += (int(fields[11]) + int(fields[12])) / tick
            except (OSError, IndexError, ValueError):
                pass
    return total


def case_traffic(s):
    """20 MB through the HTTP proxy and 20 MB through SOCKS while connected:
    the tooltip, read from the shell, shows the server, rates while the
    bytes move, and a total within 5 % of the bytes fetched; the totals are
    in the log at the connection's end; disconnected, the tooltip stays as
    it is for 30 s (nothing refreshes it)."""
    with open(os.path.join(s.web.dir, "big.bin"), "wb") as f:
        f.write(os.urandom(BIG))
    s.configure()
    s.launch()
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    wait_for(lambda: any("Loopback" in t for t in pelmar_tips(s)), 30, what="the tooltip names the server")
    fetched = 0
    rates = []
    totals = {}
    for how, args in (("HTTP proxy", ["-x", "http://127.0.0.1:8123"]),
                      ("SOCKS", ["--socks5-hostname", "127.0.0.1:10060"])):
        # Paced, so that the tooltip is read while the bytes move.
        curl = subprocess.Popen(["curl", "-sS", "--max-time", "120", "--limit-rate", "2M", *args,
                                 "-o", "/dev/null", "-w", "%{size_download} %{speed_download}",
                                 s.web.url + "big.bin"], stdout=subprocess.PIPE, text=True)
        while curl.poll() is None:
            seen = traffic_tip(s)
            if seen and seen[1] > 0:
                rates.append((how, seen[1]))
            if seen:
                totals.setdefault(how, []).append(seen[2])
            pause(1)
        size, speed = curl.stdout.read().split()
        check(curl.returncode == 0 and int(size) == BIG, f"20 MB through the {how} ({size} bytes)")
        print(f"{how}: {int(size)} bytes at {float(speed) / 1024 / 1024:.2f} MB/s (curl)", flush=True)
        fetched += int(size)
    for how, rate in rates:
        print(f"  tooltip's down rate during the {how} fetch: {rate / 1024 / 1024:.2f} MB/s", flush=True)
    check(any(h == "HTTP proxy" for h, _ in rates) and any(h == "SOCKS" for h, _ in rates),
          "the tooltip showed a down rate during each fetch")
    # The client reports each second while the bytes move, not only once
    # they stop (the sockets' buffers take the first megabytes at once).
    for how, seen in totals.items():
        print(f"  tooltip's totals during the {how} fetch: {[f'{t / 1024 / 1024:.1f} MB' for t in seen]}", flush=True)
    pause(2.5)  # the client reports a second after the last byte, the tooltip a second later
    seen = traffic_tip(s)
    check(seen is not None, f"the tooltip shows the traffic: {pelmar_tips(s)}")
    up, down, total = seen[:3]
    print(f"tooltip: {seen[3]!r}; total {total / 1024 / 1024:.1f} MB for {fetched / 1024 / 1024:.1f} MB fetched"
          f" ({(total - fetched) / fetched * 100:+.1f} %)", flush=True)
    check(abs(total - fetched) <= 0.05 * fetched, "the total is within 5 % of the bytes fetched")
    check(up == 0 and down == 0, "the rates fall to 0 once nothing moves")
    s.command("ID_CMD_DISCONNECT")
    wait_for(lambda: s.count("plinkex.exe") == 0, 30, what="disconnected")
    pause(2)
    first = pelmar_tips(s)
    cpu_before = cpu_seconds(s, "Pelmar.exe")
    changes = 0
    for _ in range(30):
        pause(1)
        now = pelmar_tips(s)
        changes += now != first
    cpu = cpu_seconds(s, "Pelmar.exe") - cpu_before
    print(f"disconnected, 30 s: the tooltip {first!r} changed {changes} times; Pelmar.exe used {cpu:.2f} CPU s",
          flush=True)
    check(changes == 0 and not any(TRAFFIC_TIP.search(t) for t in first), "no traffic tooltip and no refresh")
    totals = [t for t in s.log_texts() if t.startswith(log_prefix("IDS_LOG_TRAFFIC_TOTAL"))]
    print(f"log: {totals}", flush=True)
    check(len(totals) == 1, "the connection's totals are in the log at its end")
    s.exit_clean()


def case_proxy_switch(s):
    """The menu item 系统代理 and the hotkey's message switch the system proxy
    on and off while connected (the registry read back each time), and
    switching on is refused with a balloon while not connected."""
    s.configure()
    users_enable = s.reg(INTERNET_SETTINGS, "ProxyEnable")
    s.launch()
    hotkey = ["post", "786", ids.IDS["ID_CMD_SYSTEM_PROXY"]]  # WM_HOTKEY with the hotkey's id

    s.watch_balloon("refused")
    s.command("ID_CMD_SYSTEM_PROXY")
    check(s.balloon_shown("refused"), "not connected: a balloon")
    text = s.out("balloon-text")
    print(f"balloon: {text!r}", flush=True)
    check(s.reg(INTERNET_SETTINGS, "ProxyEnable") == users_enable, "not connected: the menu item changes nothing")
    s.driver(*hotkey)
    pause(2)
    check(s.reg(INTERNET_SETTINGS, "ProxyEnable") == users_enable, "not connected: the hotkey changes nothing")

    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    for how, act in (("the menu item", lambda: s.command("ID_CMD_SYSTEM_PROXY")), ("the hotkey", lambda: s.driver(*hotkey))):
        act()
        wait_for(lambda: s.reg(INTERNET_SETTINGS, "ProxyEnable") == "0x1", 30, what=f"{how}: ProxyEnable 1")
        check(s.reg(INTERNET_SETTINGS, "ProxyServer") == "127.0.0.1:8123", f"{how}: ProxyServer 127.0.0.1:8123")
        act()
        wait_for(lambda: s.reg(INTERNET_SETTINGS, "ProxyEnable") == users_enable, 30,
                 what=f"{how}: off again, ProxyEnable as it was ({users_enable})")
    hotkeys = [t for t in s.log_texts() if "快捷键" in t]
    check(not hotkeys, f"the hotkey was registered (no line about it in the log: {hotkeys})")
    s.exit_clean()


def case_hotkey_taken(s):
    """Another program of the same desktop holds Ctrl+Alt+P before Pelmar
    starts: Pelmar says so once, in a balloon and a line of its log, and the
    menu item 系统代理 still switches the system proxy on and off while
    connected (the registry read back)."""
    from pelmar_test.restore_session import BalloonWatch
    s.configure()
    users_enable = s.reg(INTERNET_SETTINGS, "ProxyEnable")
    # Hotkeys are the desktop's: an explorer makes the desktop "shell", the
    # holder joins it, and so does Pelmar's explorer. (The holder is no
    # program of that explorer's: its console window would hide the tray.)
    outcome = os.path.join(s.dir, "holder.out")
    s.holder = [subprocess.Popen(wine_argv("explorer", "/desktop=shell,%dx%d" % s.screen_size), cwd=s.start,
                                 **quiet_env(s.env))]
    s.wait_desktop()
    s.holder += [subprocess.Popen(wine_argv(os.path.join(s.bin, "pelmar-driver.exe"), "hold-hotkey",
                                           str(MOD_ALT | MOD_CONTROL), str(ord("P")), "3600000", winpath(outcome)),
                                 cwd=s.start, **quiet_env(s.env))]
    held = wait_for(lambda: os.path.exists(outcome) and open(outcome).read(), 120,
                    what="the other program has answered")
    print(f"the other program's RegisterHotKey(Ctrl+Alt+P): {held.strip()}", flush=True)
    check(held == "held\n", "another program holds Ctrl+Alt+P")
    watch = BalloonWatch(s)
    try:
        s.launch()
        taken = STRINGS["IDS_HOTKEY_TAKEN"].split("%ls")[0]
        wait_for(lambda: any(b.startswith(taken) for b in watch.seen), 60, what="a balloon says the hotkey is taken",
                 otherwise=lambda: print(f"balloons: {watch.seen}", flush=True))
        s.command("ID_CMD_CONNECT")
        check(s.wait_colour("green", "connected", timeout=120), "connected")
        for state in ("0x1", users_enable):
            s.command("ID_CMD_SYSTEM_PROXY")
            wait_for(lambda: s.reg(INTERNET_SETTINGS, "ProxyEnable") == state, 30,
                     what=f"the menu item switches the system proxy: ProxyEnable {state}")
        balloons = [b for b in watch.seen if b.startswith(taken)]
    finally:
        watch.close()
    lines = [t for t in s.log_texts() if t.startswith(log_prefix("IDS_LOG_HOTKEY_TAKEN"))]
    print(f"balloons: {balloons}\nlog: {lines}", flush=True)
    check(len(balloons) == 1 and "Ctrl+Alt+P" in balloons[0], "one balloon names the hotkey")
    check(len(lines) == 1 and "Ctrl+Alt+P" in lines[0] and "1409" in lines[0],
          "one log line names the hotkey and the system's error (ERROR_HOTKEY_ALREADY_REGISTERED)")
    s.exit_clean()


def end_for_next_row(s):
    """Exit, and no helper left, before a table's next row starts Pelmar
    again (what Exit leaves in the tray is the other cases' to check)."""
    s.command("ID_CMD_EXIT")
    check(s.driver("wait-no-window", "60000").returncode == 0, "Exit ends the program")
    wait_for(lambda: s.count("plinkex.exe") == 0 and s.count("polipo.exe") == 0, 30,
             what="no plinkex.exe or polipo.exe is left running")


# The hotkey setting, what Pelmar makes of it: registers Ctrl+Alt+P, logs the
# text as one it cannot read.
HOTKEY_SETTINGS = (
    ("Ctrl+Alt+P", True, False),
    ("", False, False),
    ("Ctrl+Foo", False, True),
)


def case_hotkey_setting(s):
    """Each hotkey setting of HOTKEY_SETTINGS under the real program: an
    unreadable one gets its log line and no hotkey, as an empty one: another
    program can then take Ctrl+Alt+P, and the tray menu is as narrow as
    without a hotkey (the hotkey beside 系统代理 widens it)."""
    widths = {}
    invalid = log_prefix("IDS_LOG_HOTKEY_INVALID")
    for setting, registers, unreadable in HOTKEY_SETTINGS:
        s.configure(hotkey=setting)
        before = sum(t.startswith(invalid) for t in s.log_texts())
        s.launch()
        outcome = os.path.join(s.dir, "holder.out")
        # Registered and given up again at once, on Pelmar's desktop.
        s.driver("hold-hotkey", str(MOD_ALT | MOD_CONTROL), str(ord("P")), "0", winpath(outcome))
        with open(outcome) as f:
            other = f.read().strip()
        rect = s.rect("menu-rect")
        check(rect is not None, "the tray menu opens")
        widths[setting] = rect[2]
        lines = [t for t in s.log_texts() if t.startswith(invalid)][before:]
        print(f"hotkey={setting!r}: another program's RegisterHotKey(Ctrl+Alt+P): {other}; tray menu "
              f"{rect[2]} pixels wide; log: {lines}", flush=True)
        check(other == ("refused 1409" if registers else "held"),
              f"hotkey={setting!r}: Pelmar {'holds' if registers else 'does not hold'} Ctrl+Alt+P")
        check(len(lines) == (1 if unreadable else 0) and all(setting in t for t in lines),
              f"hotkey={setting!r}: {'one log line names the text' if unreadable else 'no log line'}")
        end_for_next_row(s)
    check(widths["Ctrl+Foo"] == widths[""] < widths["Ctrl+Alt+P"],
          f"the menu shows no hotkey for an unreadable setting: {widths}")


LAN_ADDRESS = "192.168.77.5"


def case_lan_addresses(s):
    """allow_lan=1 in this test's own network namespace: with nothing but a
    loopback, the balloon says that no device can reach the proxy and the
    settings dialog's address line that there is no address; with one end of
    a veth pair (made here, in the same namespace) at a private address, the
    balloon and the dialog's line name that address."""
    from pelmar_test.restore_session import BalloonWatch
    # (Asked over netlink: /sys shows the namespace it was mounted in.)
    links = sorted(line.split(":")[1].strip().split("@")[0] for line in
                   subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout.splitlines())
    check(links == ["lo"], f"the test runs in a network namespace of its own with only a loopback: {links}")
    for address in (None, LAN_ADDRESS):
        if address:
            for command in (["ip", "link", "add", "pelmar0", "type", "veth", "peer", "name", "pelmar1"],
                            ["ip", "addr", "add", address + "/24", "dev", "pelmar0"],
                            ["ip", "link", "set", "pelmar0", "up"], ["ip", "link", "set", "pelmar1", "up"]):
                subprocess.run(command, check=True)
        s.configure(allow_lan="1")
        watch = BalloonWatch(s)
        try:
            s.launch()
            balloon = STRINGS["IDS_LAN_ON"].replace("%ls", address) if address else STRINGS["IDS_LAN_NO_ADDRESS"]
            wait_for(lambda: balloon in watch.seen, 60, what=f"the balloon: {balloon}",
                     otherwise=lambda: print(f"balloons: {watch.seen}", flush=True))
        finally:
            watch.close()
        s.command("ID_CMD_SETTINGS")
        check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the settings dialog opens")
        line = s.out("get-text", "settings", ids.IDC_LAN_ADDRESSES)
        want = STRINGS["IDS_LAN_ADDRESSES"].replace("%ls", address) if address else STRINGS["IDS_LAN_ADDRESSES_NONE"]
        print(f"{'address ' + address if address else 'loopback only'}: the dialog's address line {line!r}",
              flush=True)
        check(line == want, f"the dialog's address line is {want!r}")
        s.driver("click", "settings", ids.IDCANCEL)
        check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "the dialog closes")
        lan = [t for t in s.log_texts() if t.startswith(log_prefix("IDS_LOG_LAN"))]
        print(f"log: {lan[-1:]}", flush=True)
        end_for_next_row(s)


def case_idle_cost(s):
    """Benchmark: CPU seconds over 60 s connected with no traffic and over 60
    s disconnected, of Pelmar.exe, plinkex.exe and polipo.exe."""
    s.configure()
    s.launch()
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    pause(5)
    figures = {}
    for state in ("connected", "disconnected"):
        if state == "disconnected":
            s.command("ID_CMD_DISCONNECT")
            wait_for(lambda: s.count("plinkex.exe") == 0, 30, what="disconnected")
            pause(8)  # the watchdog's last look
        before = {p: cpu_seconds(s, p) for p in ("Pelmar.exe", "plinkex.exe", "polipo.exe")}
        pause(60)
        figures[state] = {p: cpu_seconds(s, p) - before[p] for p in before}
    for state, f in figures.items():
        print("idle cost, 60 s " + state + ": " + ", ".join(f"{p} {v:.2f} CPU s" for p, v in f.items()), flush=True)
    s.exit_clean()


if __name__ == "__main__":
    run(globals(), TraySession, "tray-")
