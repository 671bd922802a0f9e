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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_real import PASSWORD  # noqa: E402
from healing_e2e import HealingSession, print_figure  # noqa: E402
from pelmar_test import resources as ids  # noqa: E402
from pelmar_test import servers  # noqa: E402
from pelmar_test.checks import check, wait_for  # noqa: E402
from pelmar_test.resources import ROOT, STRINGS  # noqa: E402
from pelmar_test.runner import run  # noqa: E402
from pelmar_test.session import pause  # noqa: E402

ENTRIES = ["One;127.0.0.1;a", "Two;127.0.0.2;b", "Three;127.0.0.3;c"]


def probe_results():
    """ProbeResult's names by value, read from the probe's header."""
    with open(os.path.join(ROOT, "tunnel", "server_probe.h"), encoding="utf-8") as f:
        text = f.read()
    block = text[text.index("enum class ProbeResult"):]
    block = block[:block.index("};")]
    return {int(v): name for name, v in re.findall(r"(\w+)\s*=\s*(\d+)", block)}


RESULTS = probe_results()


class FailoverSession(HealingSession):
    account = "pelmar-failover"

    def __init__(self, name, bin_dir, work):
        super().__init__(name, bin_dir, work)
        port = self.sshd.port
        self.servers = [self.sshd] + [
            servers.SshServer(self.account, PASSWORD, port=port, address=f"127.0.0.{n}").start(fixed_port=True)
            for n in (2, 3)]
        self.server_list = list(ENTRIES)

    def write_config(self, path, **values):
        lines = ["[setting]"] + [f"{k}={v}" for k, v in values.items()]
        lines += ["[server_list]"] + [f"server{i}={e}" for i, e in enumerate(self.server_list)]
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
    notes = wait_for(lambda: (lambda n: n if len(n) == 3 and all(n.values()) else None)(s.dialog_notes()), 30)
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
    check(wait_for(lambda: all(s.dialog_notes().values()), 30), "probed again")
    listed = s.out("list", "settings", ids.IDC_SERVER).splitlines()
    s.driver("select", "settings", ids.IDC_SERVER, str(listed.index(ENTRIES[2])))
    check(s.out("get-text", "settings", ids.IDC_SERVER) == ENTRIES[2], "the chosen entry's own text is in the field")
    s.driver("click", "settings", ids.IDOK)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "saved")
    text = open(s.appdata_config, "rb").read().decode("utf-16")
    check(f"default_server={ENTRIES[2]}\r\n" in text, "default_server is the entry's own text")
    check(s.wait_colour("green", "connected", timeout=120), "the save connected to it")
    s.exit_clean()


if __name__ == "__main__":
    run(globals(), FailoverSession, "failover-")
