#!/usr/bin/env python3
"""A list of three servers, for real: Pelmar.exe under Wine with the real
plinkex.exe and polipo.exe against three throw-away sshds on 127.0.0.1,
127.0.0.2 and 127.0.0.3, one port, one account, a host key each. The
servers are stopped and started for real; every case prints what it
measured.

    failover_e2e.py --bin BUILD/bin --work BUILD/failover CASE
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from pelmar_test import resources as ids
from pelmar_test import servers
from pelmar_test.checks import check, stays_away, wait_for
from pelmar_test.real_session import PASSWORD
from pelmar_test.resources import ROOT, STRINGS
from pelmar_test.restore_session import RestoreSession, print_figure
from pelmar_test.runner import run
from pelmar_test.session import pause

ENTRIES = ["One;127.0.0.1;a", "Two;127.0.0.2;b", "Three;127.0.0.3;c"]
PAUSES = [1, 2, 4, 8, 16, 30]
NS_MARK = "PELMAR_FAILOVER_RESOLVER"


def private_resolver():
    """The script runs in a mount namespace of its own whose resolver is
    127.0.0.1, where nothing answers: a name that resolves nowhere fails at
    once, and no query leaves the machine."""
    if os.environ.get(NS_MARK):
        return
    work = tempfile.mkdtemp(prefix="pelmar-resolver-")
    resolv = os.path.join(work, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    script = f"mount --bind '{resolv}' /etc/resolv.conf && exec \"$0\" \"$@\""
    env = dict(os.environ, **{NS_MARK: "1"})
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", "sh", "-c", script, sys.executable,
                           os.path.abspath(__file__), *sys.argv[1:]], env)


def probe_results():
    """ProbeResult's names by value, read from the probe's header."""
    with open(os.path.join(ROOT, "tunnel", "server_probe.h"), encoding="utf-8") as f:
        text = f.read()
    block = text[text.index("enum class ProbeResult"):]
    block = block[:block.index("};")]
    return {int(v): name for name, v in re.findall(r"(\w+)\s*=\s*(\d+)", block)}


RESULTS = probe_results()


class FailoverSession(RestoreSession):
    account = "pelmar-failover"

    def __init__(self, name, bin_dir, work):
        super().__init__(name, bin_dir, work)
        port = self.sshd.port
        self.servers = [self.sshd] + [
            servers.SshServer(self.account, PASSWORD, port=port, address=f"127.0.0.{n}").start(fixed_port=True)
            for n in (2, 3)]
        self.server_list = list(ENTRIES)
        # Failover goes only to servers whose host key is known: the
        # distributor pins all three in config.ini (a case of unseen servers
        # sets its own).
        self.pins = {f"127.0.0.{i + 1}": server.fingerprint() for i, server in enumerate(self.servers)}

    def write_config(self, path, **values):
        lines = ["[setting]"] + [f"{k}={v}" for k, v in values.items()]
        lines += ["[server_list]"] + [f"server{i}={e}" for i, e in enumerate(self.server_list)]
        lines += ["[host_keys]"] + [f"{host}={pin}" for host, pin in self.pins.items()]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-16") as f:
            f.write("\r\n".join(lines) + "\r\n")

    def configure(self, **extra):
        extra.setdefault("server", ENTRIES[0])
        super().configure(**extra)

    def dialog_notes(self):
        """{entry: (result name, ms)} of the settings dialog's server list;
        None for an entry still being probed or never probed."""
        notes = {}
        for line in self.out("list-data", "settings", ids.IDC_SERVER).splitlines():
            text, _, data = line.rpartition("\t")
            value = int(data or "0", 16)
            kind = (value >> 16) & 0xFFFF
            notes[text] = (RESULTS[kind], value & 0xFFFF) if kind in RESULTS else None
        return notes

    def descendants(self, pid):
        found, todo = [], [pid]
        while todo:
            parent = todo.pop()
            r = subprocess.run(["pgrep", "-P", str(parent)], capture_output=True, text=True)
            children = [int(p) for p in r.stdout.split()]
            found += children
            todo += children
        return found

    def stop_server(self, i):
        """Server i goes down: its listener ends and its sessions with it."""
        server = self.servers[i]
        sessions = self.descendants(server.proc.pid) if server.proc else []
        server.stop_listener()
        for pid in sessions:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return time.monotonic()

    def start_server(self, i):
        self.servers[i].start(fixed_port=True)
        return time.monotonic()

    def accepted(self):
        return [server.logins()[0] for server in self.servers]

    def failed_logins(self):
        return sum(server.logins()[1] for server in self.servers)

    def in_use(self, before):
        """The server whose accepted logins grew since before (a list of
        counts), or None."""
        now = self.accepted()
        grown = [i for i in range(3) if now[i] > before[i]]
        return grown[-1] if grown else None

    def log_lines(self, name, texts=None):
        """The stamped log lines of a string of the table (from texts, a
        reading of log_texts(stamped=True), when given)."""
        prefix = STRINGS[name].split("%")[0]
        return [t for t in (texts or self.log_texts(stamped=True)) if t[24:].startswith(prefix)]

    def about_server(self):
        self.command("ID_CMD_ABOUT")
        check(self.driver("wait-dialog", "about", "60000").returncode == 0, "About opens")
        text = self.out("get-text", "about", ids.IDC_SERVER_IN_USE)
        self.driver("click", "about", ids.IDOK)
        check(self.driver("wait-no-dialog", "about", "60000").returncode == 0, "About closes")
        return text

    def close(self):
        for server in self.servers[1:]:
            try:
                server.close()
            except Exception:
                pass
        super().close()


def case_probe_dialog(s):
    """"测速" with the second server stopped: two figures and one failure
    beside the entries of the drop-down, each probe in the log, nothing
    saved (default_server stays the entry's own text)."""
    s.servers[1].stop_listener()
    s.configure()
    s.launch()
    before = open(s.appdata_config, "rb").read()
    s.driver("tray", "left")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the settings dialog opens")
    check(sorted(s.out("list", "settings", ids.IDC_SERVER).splitlines()) == sorted(ENTRIES),
          "the three entries are listed")
    s.driver("click", "settings", ids.IDC_PROBE_SERVERS)
    notes = wait_for(lambda: (lambda n: n if len(n) == 3 and all(n.values()) else None)(s.dialog_notes()), 30,
                     otherwise=lambda: print("results so far:", s.dialog_notes(), flush=True))
    check(notes, f"every entry has a result ({s.dialog_notes()})")
    for entry in ENTRIES:
        print_figure(f"{entry}: {notes[entry][0]} {notes[entry][1]} ms")
    check(notes[ENTRIES[0]][0] == "Answered" and notes[ENTRIES[2]][0] == "Answered", "two servers answered")
    check(notes[ENTRIES[1]][0] == "Refused", "the stopped one refused")
    check(s.out("get-text", "settings", ids.IDC_SERVER) == ENTRIES[0], "the server field still holds the entry")
    s.driver("drop-down", "settings", ids.IDC_SERVER)
    pause(1)
    shot = s.screenshot("probe-drop-down")
    keep = os.environ.get("PELMAR_PROBE_SHOT")
    if keep:
        shutil.copy(shot, keep)
        print_figure(f"screenshot of the drop-down: {keep}")
    print_figure(f"screenshot of the drop-down: {shot}")
    probe_lines = [t for t in s.log_texts() if t.startswith(STRINGS["IDS_LOG_PROBE"].split("%")[0])]
    for line in probe_lines:
        print_figure("log: " + line)
    check(len(probe_lines) == 3, "three probe lines in the log")
    check(sum(STRINGS["IDS_PROBE_REFUSED"] in t for t in probe_lines) == 1, "one of them refused")
    s.driver("click", "settings", ids.IDCANCEL)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "cancel closes the dialog")
    check(open(s.appdata_config, "rb").read() == before, "nothing was written")
    # Choosing a probed entry puts its own text in the field, and a save
    # stores exactly that.
    s.driver("tray", "left")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the settings dialog opens again")
    s.driver("click", "settings", ids.IDC_PROBE_SERVERS)
    wait_for(lambda: all(s.dialog_notes().values()), 30, what="probed again")
    listed = s.out("list", "settings", ids.IDC_SERVER).splitlines()
    s.driver("select", "settings", ids.IDC_SERVER, str(listed.index(ENTRIES[2])))
    check(s.out("get-text", "settings", ids.IDC_SERVER) == ENTRIES[2], "the chosen entry's own text is in the field")
    s.driver("click", "settings", ids.IDOK)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "saved")
    text = open(s.appdata_config, "rb").read().decode("utf-16")
    check(f"default_server={ENTRIES[2]}\r\n" in text, "default_server is the entry's own text")
    check(s.wait_colour("green", "connected", timeout=120), "the save connected to it")
    s.exit_clean()


def stamp(line):
    return time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")) + int(line[20:23]) / 1000


def case_switch(s):
    """The server in use goes down while connected: pages are served again
    through another server within 8 s, the balloon names it, the log has the
    probes and the switch with its cause, About shows it; default_server is
    not rewritten. With the first server back the connection stays where it
    is; the next Connect goes to the chosen server first again."""
    s.connect_at_start()
    check(s.accepted()[0] == 1, "connected to the chosen server One")
    config_before = open(s.appdata_config, "rb").read()
    shown = len(s.balloons)
    before = s.accepted()
    stopped = s.stop_server(0)
    back = s.wait_served(120)
    check(back, "served again")
    to = s.in_use(before)
    check(to in (1, 2), f"through another server ({to})")
    print_figure(f"stop of One -> first page through {ENTRIES[to]}: {back - stopped:.1f} s")
    check(back - stopped <= 8, "within 8 s")
    name = ENTRIES[to].split(";")[0] + "（" + ENTRIES[to].split(";")[1] + "）"
    switched = STRINGS["IDS_SWITCHED_SERVER"].replace("%ls", name)
    wait_for(lambda: switched in s.balloons[shown:], 30, what=f"the balloon names it: {switched}")
    print_figure("balloons: " + ", ".join(s.balloons[shown:]))
    texts = s.log_texts(stamped=True)
    told = tuple(STRINGS[n].split("%")[0] for n in ("IDS_LOG_LOST", "IDS_LOG_RESTORE", "IDS_LOG_ATTEMPT",
                                                     "IDS_LOG_FAILOVER_PROBE", "IDS_LOG_PROBE", "IDS_LOG_SWITCH"))
    for line in texts:
        if line[24:].startswith(told):
            print_figure("log: " + line)
    switches = s.log_lines("IDS_LOG_SWITCH", texts)
    check(len(switches) == 1 and "refused" in switches[0], "one switch in the log, with its cause")
    check(len(s.log_lines("IDS_LOG_PROBE", texts)) >= 2, "the probes of the other two in the log")
    check(ENTRIES[to].split(";")[1] in s.about_server(), "About shows the server in use")
    check(open(s.appdata_config, "rb").read() == config_before, "config.ini is not rewritten")

    # One is back: no switch back during the connection.
    s.start_server(0)
    held = s.accepted()
    pause(15)
    print_figure(f"accepted logins per server: {held} -> {s.accepted()}")
    check(s.accepted()[0] == held[0] and s.wait_served(30), "still served, no login on One: no switch back")
    # The next Connect: the chosen server first.
    s.command("ID_CMD_CONNECT")
    wait_for(lambda: s.accepted()[0] > held[0], 60, what="the Connect command logs in to One again")
    check(s.wait_served(60), "served")
    s.exit_clean()


def case_benchmark(s):
    """Ten stops of the server in use, each followed by the server's return:
    the time from the stop to the first page served through another."""
    s.connect_at_start()
    seconds = []
    in_use = 0
    for round_ in range(10):
        before = s.accepted()
        stopped = s.stop_server(in_use)
        back = s.wait_served(120)
        check(back, f"stop {round_ + 1}: served again")
        to = s.in_use(before)
        check(to is not None and to != in_use, f"stop {round_ + 1}: through another server ({to})")
        seconds.append(back - stopped)
        print_figure(f"stop {round_ + 1}: {ENTRIES[in_use]} -> {ENTRIES[to]} {back - stopped:.1f} s")
        s.start_server(in_use)
        in_use = to
        pause(3)
    print_figure(f"benchmark: stop of the server in use -> first page through another, over 10 stops:"
                 f" median {statistics.median(seconds):.1f} s, max {max(seconds):.1f} s")
    s.exit_clean()


def case_all_down(s):
    """All three servers go down while connected: red with the last cause's
    balloon; the attempts stay on the server in use, one per pause of the
    restore's schedule (the others probed after each failure, nothing
    logged in anywhere); one of the others back is served within the pause
    in force."""
    s.connect_at_start()
    shown = len(s.balloons)
    clients = len(s.starts.times())
    down = time.monotonic()
    for i in range(3):
        s.stop_server(i)
    check(s.wait_balloon("IDS_REFUSED", 60, after=shown), "the balloon of the last cause (refused)")
    check(s.wait_colour("red", "all-down", timeout=60), "the red icon")
    pause(max(0, 60 - (time.monotonic() - down)))
    texts = s.log_texts(stamped=True)
    t0 = stamp(s.log_lines("IDS_LOG_LOST", texts)[-1])
    attempts = [stamp(line) for line in s.log_lines("IDS_LOG_ATTEMPT", texts) if stamp(line) >= t0]
    rounds = [stamp(line) for line in s.log_lines("IDS_LOG_FAILOVER_PROBE", texts) if stamp(line) >= t0]
    print_figure("over 60 s after the loss, attempts at +" + ", +".join(f"{t - t0:.1f}" for t in attempts) + " s")
    print_figure("probe rounds of the other two at +" + ", +".join(f"{t - t0:.1f}" for t in rounds) + " s")
    gaps = [b - a for a, b in zip([t0] + attempts, attempts)]
    print_figure("spacing " + ", ".join(f"{g:.1f}" for g in gaps) + " s (pauses 1, 2, 4, 8, 16, 30 s, each plus the"
                 " attempt's own time and the probe)")
    for i, gap in enumerate(gaps):
        check(gap >= PAUSES[min(i, len(PAUSES) - 1)] - 0.2, f"attempt {i + 1} after its pause ({gap:.1f} s)")
    check(len(attempts) <= 6, f"a calm pace: {len(attempts)} attempts in 60 s")
    check(len(rounds) == len(attempts) - 1, "the others probed after every failure from the second on")
    # The host's process table is polled: under load a client refused within
    # a tenth of a second can slip through, never one too many.
    started = len(s.starts.times()) - clients
    print_figure(f"SSH clients seen starting: {started} for {len(attempts)} attempts")
    check(started <= len(attempts), "no more SSH clients than attempts")
    check(s.failed_logins() == 0, "no login anywhere")
    check(not s.log_lines("IDS_LOG_SWITCH", texts), "no switch")
    # One of the others back: served within the pause in force.
    returned = s.start_server(2)
    back = s.wait_served(120)
    check(back, "served again through the server that came back")
    in_force = PAUSES[min(len(attempts), len(PAUSES) - 1)]
    print_figure(f"served {back - returned:.1f} s after Three came back (pause in force {in_force} s)")
    check(back - returned <= in_force + 8, "within the pause in force (plus an attempt, a probe and a login)")
    check(s.accepted()[2] == 1, "through Three")
    s.exit_clean()


def case_unseen_server(s):
    """The server in use refuses while connected and the other two, whose
    host keys were never seen, answer: they are probed but never logged into
    (no login in their sshds' logs), a balloon names them and says that one
    connection by hand makes them failover targets; the restore goes on with
    the server in use. After a connection by hand to Two the next refusal
    switches to Two (Three still unseen); with Three's key pinned in
    config.ini, to Three."""
    s.pins = {}
    s.connect_at_start()
    check(s.accepted() == [1, 0, 0], "connected to the chosen server One")
    shown = len(s.balloons)
    stopped = s.stop_server(0)
    names = "、".join(e.split(";")[0] + "（" + e.split(";")[1] + "）" for e in ENTRIES[1:])
    unseen = STRINGS["IDS_FAILOVER_UNSEEN"].replace("%ls", names)
    logged_in = lambda: s.accepted()[1:] != [0, 0] or s.failed_logins() > 0  # noqa: E731
    try:
        stays_away(logged_in, 25, what="no login on Two or Three within 25 s of the refusal (their sshds' logs)")
    finally:
        print_figure(f"{time.monotonic() - stopped:.1f} s after the refusal: accepted password logins per server "
                     f"{s.accepted()}, failed {s.failed_logins()}")
    wait_for(lambda: unseen in s.balloons[shown:], 60, what=f"the balloon names them: {unseen}")
    for line in s.log_lines("IDS_LOG_FAILOVER_UNSEEN"):
        print_figure("log: " + line)
    check(len(s.log_lines("IDS_LOG_FAILOVER_UNSEEN")) >= 2, "each named in the log")
    check(not s.log_lines("IDS_LOG_SWITCH"), "no switch")
    print_figure(f"Two and Three: accepted logins {s.accepted()[1:]}, failed {s.failed_logins()}")
    # One connection by hand makes Two a target; Three is pinned. (The
    # restore runs on: Disconnect first, as the menu grays Connect.)
    s.command("ID_CMD_DISCONNECT")
    s.configure(server=ENTRIES[1])
    s.command("ID_CMD_CONNECT")
    wait_for(lambda: s.accepted()[1] == 1, 90, what="the Connect by the user logs in to Two (first use)")
    check(s.wait_served(60), "served through Two")
    s.start_server(0)
    s.configure(server=ENTRIES[0])
    s.command("ID_CMD_CONNECT")
    wait_for(lambda: s.accepted()[0] == 2, 90, what="back on One by the user's Connect")
    before = s.accepted()
    s.stop_server(0)
    check(s.wait_served(120), "served again")
    check(s.in_use(before) == 1, f"through Two, whose key the user's connection stored ({s.accepted()})")
    check(s.accepted()[2] == 0, "Three, still unseen, not logged into")
    s.start_server(0)
    s.pins = {"127.0.0.3": s.servers[2].fingerprint()}
    s.configure(server=ENTRIES[0])
    s.command("ID_CMD_CONNECT")
    wait_for(lambda: s.accepted()[0] == 3, 90, what="back on One by the user's Connect")
    s.stop_server(1)
    before = s.accepted()
    s.stop_server(0)
    back = s.wait_served(120)
    check(back, "served again")
    check(s.in_use(before) == 2, f"through Three, whose key is pinned ({s.accepted()})")
    s.start_server(1)
    s.exit_clean()


def case_unseen_late(s):
    """The server in use refuses while the other two are down, so the first
    probes find nobody; they come back: the next probes find them answering
    with host keys never seen, and they are named then (once), still with no
    login on them."""
    s.pins = {}
    s.connect_at_start()
    s.stop_server(1)
    s.stop_server(2)
    shown = len(s.balloons)
    s.stop_server(0)
    wait_for(lambda: s.log_lines("IDS_LOG_NO_SERVER_ANSWERED"), 60, what="the first probes: no server answered")
    check(not s.log_lines("IDS_LOG_FAILOVER_UNSEEN"), "nobody to name yet")
    s.start_server(1)
    s.start_server(2)
    names = "、".join(e.split(";")[0] + "（" + e.split(";")[1] + "）" for e in ENTRIES[1:])
    unseen = STRINGS["IDS_FAILOVER_UNSEEN"].replace("%ls", names)
    wait_for(lambda: unseen in s.balloons[shown:], 60, what=f"named when the later probes find them: {unseen}")
    print_figure(f"balloons since the refusal: {s.balloons[shown:]}")
    check(s.balloons[shown:].count(unseen) == 1, "named once")
    check(s.accepted()[1:] == [0, 0] and s.failed_logins() == 0, f"no login on Two or Three ({s.accepted()})")
    s.start_server(0)
    s.exit_clean()


def case_wrong_password(s):
    """A wrong password at start: exactly one login attempt in the three
    servers' logs together, no probe, no switch; red and balloon 306."""
    s.configure(password="not the password", auto_connect="1")
    s.launch()
    check(s.wait_balloon("IDS_AUTH_FAILED", 90), "balloon 306")
    check(s.wait_colour("red", "denied", timeout=60), "the red icon")
    pause(20)
    failed = [server.logins()[1] for server in s.servers]
    print_figure(f"failed logins per server: {failed}")
    check(sum(failed) == 1, "exactly one login attempt in the three servers' logs together")
    check(not s.log_lines("IDS_LOG_FAILOVER_PROBE") and not s.log_lines("IDS_LOG_SWITCH"), "no failover")
    s.exit_clean()


def case_bad_input(s):
    """A list with the same host twice, an entry without a host and a host
    that resolves nowhere; the chosen server is down at start: the probes say
    so for each, and the connection goes to the one that answers. Then with
    only the chosen server listed (and down), and with auto_failover=0: a
    calm red failure and no probe."""
    s.server_list = ["Dup;127.0.0.1;x", ENTRIES[0], "NoHost", "Nowhere;no-such-server.invalid;", ENTRIES[2],
                     "Two again;127.0.0.2;"]
    s.stop_server(0)
    s.stop_server(1)
    s.configure(auto_connect="1")
    s.launch()
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    check(s.accepted()[2] == 1, "to Three, the one that answers")
    probes = s.log_lines("IDS_LOG_PROBE")
    for line in probes:
        print_figure("log: " + line)
    texts = [line[24:] for line in probes]
    check(any("NoHost" in t and STRINGS["IDS_PROBE_NO_HOST"] in t for t in texts), "the entry without a host")
    check(any("no-such-server.invalid" in t and STRINGS["IDS_PROBE_NAME_NOT_FOUND"] in t for t in texts),
          "the name that resolves nowhere")
    check(sum("127.0.0.2" in t for t in texts) == 1 and STRINGS["IDS_PROBE_REFUSED"] in
          [t for t in texts if "127.0.0.2" in t][0], "127.0.0.2 probed once: refused")
    check(not any("127.0.0.1" in t for t in texts), "the chosen server's host (twice in the list) is not probed again")
    # The chosen server down, and a list that offers nothing else (or the
    # failover switched off): the Connect command ends red, calmly.
    for servers_, extra, what in (([ENTRIES[0]], {}, "one server"), ([], {}, "an empty list"),
                                  (list(ENTRIES), {"auto_failover": "0"}, "auto_failover=0")):
        s.server_list = servers_
        s.configure(**extra)
        seen = len(s.log_texts())
        s.command("ID_CMD_CONNECT")
        wait_for(lambda: len([t for t in s.log_texts()[seen:]
                                    if t.startswith(STRINGS["IDS_LOG_OUTCOME"].split("%")[0])]) >= 1, 90,
                 what=f"{what}: the attempt ended")
        check(s.wait_colour("red", what, timeout=60), f"{what}: red")
        pause(5)
        new = s.log_texts()[seen:]
        prefix = lambda n: STRINGS[n].split("%")[0]  # noqa: E731
        check(not [t for t in new if t.startswith(prefix("IDS_LOG_FAILOVER_PROBE"))], f"{what}: no probe")
        check(len([t for t in new if t.startswith(prefix("IDS_LOG_ATTEMPT"))]) == 1, f"{what}: one attempt")
        print_figure(f"{what}: one attempt, refused, red, no probe")
    s.exit_clean()


if __name__ == "__main__":
    private_resolver()
    run(globals(), FailoverSession, "failover-")
