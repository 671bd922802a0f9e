#!/usr/bin/env python3
"""Pelmar.exe under Wine, driven from outside as a user would, with the
stand-in SSH client that prints a scripted log (pelmar_test.session says how a
case runs).

    e2e_test.py --bin BUILD/bin --work BUILD/app-tests CASE
"""

import os
import re
import shutil
import subprocess
import time

from pelmar_test import resources as ids
from pelmar_test.checks import check, stays_away, wait_for
from pelmar_test.runner import run
from pelmar_test.session import COLOURS, DENIED, GRANTED, INTERNET_SETTINGS, TEMPLATE_INI, Session, pause
from pelmar_test.wine import wine_argv, winpath


def case_success(s):
    """auto_connect at start against a client that says "granted": green icon
    and the proxy balloon, proxy switched on and the start page opened; then
    Disconnect and Exit leave no child program running."""
    s.connect_config(auto_connect="1", auto_openie="1")
    s.set_client_script(GRANTED)
    users_proxy = s.reg(INTERNET_SETTINGS, "ProxyEnable"), s.reg(INTERNET_SETTINGS, "ProxyServer")
    s.watch_balloon("balloon")
    s.launch()
    seen = s.wait_colour("green", "connected")
    check(seen and seen["green"] >= 40, "the green icon is shown after \"granted\"")
    check(s.balloon_shown("balloon"), "a balloon is shown")
    check(s.balloon_colours["green"] >= 40, "with the green icon")
    calls = s.invocations(s.plink_record)
    check(len(calls) == 1, "one SSH client was started")
    # The record doubles each backslash of the command line.
    check('"127.0.0.1" -N -ssh -2 -P 2222 -l "alice" -C -D 10060 -v -pwfile "' in calls[0]
          and r'\\pipe\\pelmar-' in calls[0],
          "the client got the host, port and user of the settings, and a pipe for its password")
    check("secret pw" not in calls[0], "the password is not on the command line")
    check(s.client_passwords() == ["secret pw"], "the client read the password of the settings from the pipe")
    wait_for(lambda: len(s.invocations(s.polipo_record)) == 1 and s.count("polipo.exe") == 1, 20,
             what="the HTTP proxy runs")
    wait_for(lambda: s.invocations(s.pages), 30, what="the start page was opened")
    check(s.reg(INTERNET_SETTINGS, "ProxyEnable") == "0x1", "the system proxy is on")
    check(s.reg(INTERNET_SETTINGS, "ProxyServer") == "127.0.0.1:8123", "the system proxy is ours")

    s.command("ID_CMD_DISCONNECT")
    wait_for(lambda: s.count("plinkex.exe") == 0, 30, what="Disconnect ends the SSH client")
    wait_for(lambda: (s.reg(INTERNET_SETTINGS, "ProxyEnable"), s.reg(INTERNET_SETTINGS, "ProxyServer"))
                   == users_proxy, 30, what=f"Disconnect gives the user's proxy settings back: {users_proxy}")
    check(s.wait_colour("teal", "disconnected"), "the application icon is shown after Disconnect")

    s.command("ID_CMD_CONNECT")
    wait_for(lambda: len(s.invocations(s.plink_record)) == 2, 30, what="Connect starts a new client")
    check(s.wait_colour("green", "reconnected"), "green again")

    # compression=0, read at the next Connect: that client runs without -C.
    s.connect_config(auto_connect="1", auto_openie="1", compression="0")
    s.command("ID_CMD_DISCONNECT")
    wait_for(lambda: s.count("plinkex.exe") == 0, 30, what="Disconnect ends the SSH client")
    s.command("ID_CMD_CONNECT")
    wait_for(lambda: len(s.invocations(s.plink_record)) == 3, 30, what="Connect starts a third client")
    check('"127.0.0.1" -N -ssh -2 -P 2222 -l "alice" -D 10060 -v -pwfile "' in s.invocations(s.plink_record)[2],
          "with compression=0 the client is started without -C")
    check(s.wait_colour("green", "connected without compression"), "green again")
    s.exit_clean()


def case_leftover_programs(s):
    """Helper programs an earlier run left in Pelmar's folder, and programs of
    the same names that the user runs from another folder: Pelmar.exe
    /restoreproxy (the uninstaller's restore), a start and an Exit end those
    in Pelmar's folder only; the others run on."""
    other = os.path.join(s.dir, "other")
    os.makedirs(other)
    for folder in (s.start, other):
        for program in ("plinkex", "polipo"):
            if folder != s.start:
                shutil.copy(os.path.join(s.bin, "pelmar-standin.exe"), os.path.join(folder, program + ".exe"))
            with open(os.path.join(folder, program + ".script"), "w") as f:
                f.write("live 300000\n")

    def start(folder, program):
        return subprocess.Popen(wine_argv(winpath(os.path.join(folder, program))), cwd=folder, env=s.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    elsewhere = [start(other, "plinkex.exe"), start(other, "polipo.exe")]
    try:
        for step in ("/restoreproxy", "a start", "Exit"):
            ours = [start(s.start, "plinkex.exe"), start(s.start, "polipo.exe")]
            wait_for(lambda: s.count("plinkex.exe") == 2 and s.count("polipo.exe") == 2, 60,
                     what=f"before {step}: a plinkex.exe and a polipo.exe run in each folder")
            if step == "/restoreproxy":
                r = s.wine(winpath(os.path.join(s.start, "Pelmar.exe")), "/restoreproxy")
                print(f"Pelmar.exe /restoreproxy: exit code {r.returncode}", flush=True)
                check(r.returncode == 0, "the restore ends with 0: nothing was left to give back")
            elif step == "a start":
                s.launch()
            else:
                s.command("ID_CMD_EXIT")
                check(s.driver("wait-no-window", "60000").returncode == 0, "Exit ends the program")
            until = time.monotonic() + 30
            while time.monotonic() < until and not all(p.poll() is not None for p in ours):
                time.sleep(0.3)
            time.sleep(1)  # what would be ended wrongly has had its time too
            ended = [p.poll() is not None for p in ours]
            alive = [p.poll() is None for p in elsewhere]
            print(f"after {step}: Pelmar's folder's plinkex, polipo ended {ended}; the other folder's still "
                  f"running {alive}", flush=True)
            check(all(ended), f"{step} ends the plinkex.exe and polipo.exe in Pelmar's folder")
            check(all(alive), f"{step} leaves the plinkex.exe and polipo.exe of another folder running")
    finally:
        for p in elsewhere:
            if p.poll() is None:
                p.kill()


def case_timeout(s):
    """A client that never answers: after the 15-second limit the red icon
    and the network-error balloon."""
    s.connect_config()
    s.launch()
    check(s.wait_colour("teal", "started"), "the application icon is in the tray")
    s.watch_balloon("balloon")
    s.command("ID_CMD_CONNECT")
    began = time.monotonic()
    wait_for(lambda: len(s.invocations(s.plink_record)) == 1, 30, what="the client was started")
    seen = s.wait_colour("red", "timed-out", timeout=120)
    waited = time.monotonic() - began
    check(seen and seen["red"] >= 40, f"the red icon is shown after the time-out ({waited:.1f} s)")
    check(waited >= 14, "not before the 15 seconds of the limit")
    check(s.balloon_shown("balloon"), "with the network-error balloon")
    check(s.balloon_colours["red"] >= 40, "shown with the red icon")
    check(s.count("plinkex.exe") == 1, "the silent client is left as it is")


def case_denied(s):
    """"denied" after a working connection: the new attempt ends with the red
    icon (and the balloon of its word)."""
    s.connect_config()
    s.set_client_script(GRANTED)
    s.launch()
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "connected"), "connected")
    s.set_client_script(DENIED)
    s.command("ID_CMD_CONNECT")
    wait_for(lambda: len(s.invocations(s.plink_record)) == 2, 30, what="a second client was started")
    seen = s.wait_colour("red", "denied", timeout=120)
    check(seen and seen["red"] >= 40, "the red icon after \"denied\"")


def case_lost(s):
    """The client of a working connection dies and restoring is switched off
    (auto_reconnect=0): shown as lost (red icon), not as up."""
    s.connect_config(auto_reconnect="0")
    s.set_client_script(GRANTED)
    s.launch()
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "connected"), "connected")
    check(s.out("kill", "plinkex.exe") == "1", "the client was ended from outside")
    seen = s.wait_colour("red", "lost", timeout=120)
    check(seen and seen["red"] >= 40 and seen["green"] == 0, "the lost tunnel is shown red, not green")


def case_single_instance(s):
    """A second start shows the message and leaves the first alone."""
    s.connect_config()
    s.launch()
    before = open(s.appdata_config, "rb").read()
    second = subprocess.Popen(wine_argv("explorer", "/desktop=shell,800x600",
                                        winpath(os.path.join(s.start, "Pelmar.exe"))),
                              env=s.env, cwd=s.start, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = s.out("wait-message-box", "120000")
    check("不能重复运行" in text, "the second start shows the single-instance message")
    check(second.wait(120) == 0, "the second instance ends with 0")
    check(s.count("Pelmar.exe") == 1, "the first instance still runs")
    check(s.driver("wait-window", "1000").returncode == 0, "and keeps its window")
    check(open(s.appdata_config, "rb").read() == before, "the settings are untouched")


def case_first_run(s):
    """The template goes to APPDATA\\Pelmar on the first run, and never again."""
    check(not os.path.exists(s.appdata_config), "no settings before the first run")
    s.launch()
    check(open(s.appdata_config, "rb").read() == open(TEMPLATE_INI, "rb").read(),
          "the template was copied into APPDATA\\Pelmar")
    s.command("ID_CMD_EXIT")
    check(s.driver("wait-no-window", "60000").returncode == 0, "exited")
    with open(os.path.join(s.start, "config.ini"), "a") as f:
        f.write("; changed template\n")
    s.launch()
    check(open(s.appdata_config, "rb").read() == open(TEMPLATE_INI, "rb").read(),
          "a later start does not copy the template again")


def case_no_appdata(s):
    """Without APPDATA the config.ini beside the program is used in place."""
    s.write_config(os.path.join(s.start, "config.ini"), user="bob", pwd="", default_server="Alpha;127.0.0.2;a",
                   server_port="22", auto_connect="0", auto_openie="0")
    s.launch([winpath(os.path.join(s.bin, "pelmar-driver.exe")), "spawn-no-appdata",
              winpath(os.path.join(s.start, "Pelmar.exe"))])
    s.driver("tray", "left")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the settings dialog opens")
    check(s.out("get-text", "settings", ids.IDC_USER_NAME) == "bob", "it shows the user of the start folder's file")
    s.driver("set-text", "settings", ids.IDC_USER_NAME, "carol")
    s.driver("click", "settings", ids.IDOK)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "saved")
    text = open(os.path.join(s.start, "config.ini"), "rb").read()
    check("user=carol".encode("utf-16-le") in text or b"user=carol" in text, "the save went to that file")
    check(not os.path.exists(os.path.dirname(s.appdata_config)), "nothing was created in APPDATA")


def case_settings(s):
    """The settings dialog opened by a left click: loading, the sorted lists,
    the saved keys, the reconnect rule and a password it cannot store."""
    s.connect_config(password="old pw", auto_openie="0")
    s.set_client_script(GRANTED)
    s.launch()
    s.driver("tray", "left")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "a left click opens the settings dialog")
    pause(1)   # let the dialog paint for the picture
    s.screenshot("settings-dialog")
    check(s.out("get-text", "settings", ids.IDC_USER_NAME) == "alice", "user loaded")
    check(s.out("get-text", "settings", ids.IDC_SERVER) == "Zeta;127.0.0.1;z", "server loaded")
    check(s.out("get-text", "settings", ids.IDC_PORT) == "2222", "port loaded")
    check(s.out("list", "settings", ids.IDC_PORT).split() == ["22", "88", "880", "888"], "sorted port list")
    check(s.out("list", "settings", ids.IDC_SERVER).splitlines() == ["Alpha;127.0.0.2;a", "Zeta;127.0.0.1;z"],
          "sorted server list")
    s.driver("tray", "left")   # a second request while it is open does nothing
    s.command("ID_CMD_ABOUT")
    check(s.driver("wait-dialog", "about", "60000").returncode == 0, "About opens beside it")
    check(s.driver("get-text", "about", ids.IDC_MAIL_LINK).stdout.rstrip("\r\n") == " support@pelmar.example",
          "the mail link shows the support address of site.ini")
    for link in (ids.IDC_HOMEPAGE_LINK, ids.IDC_SECOND_SITE_LINK, ids.IDC_MAIL_LINK):
        s.driver("click", "about", link)
    opened = wait_for(lambda: (lambda p: p if len(p) >= 3 else None)(s.invocations(s.pages)), 60,
                      what="three pages were opened")
    check(opened and any("https://pelmar.example/" in p for p in opened)
          and any("https://blog.pelmar.example/" in p for p in opened)
          and any("mailto:support@pelmar.example" in p for p in opened),
          "the three links of the About dialog open their targets from site.ini")
    check(s.driver("wait-dialog", "about", "1000").returncode == 0, "and the dialog stays open")
    s.driver("click", "about", ids.IDOK)
    check(s.driver("wait-no-dialog", "about", "60000").returncode == 0, "About closes")

    # A password with a character above U+00FF is not stored; é is.
    before = open(s.appdata_config, "rb").read()
    s.driver("set-text", "settings", ids.IDC_PASSWORD, "密码")
    s.driver("click", "settings", ids.IDOK)
    tip = wait_for(lambda: s.out("tip-text", "settings"), 30, what="the password box shows a balloon")
    check("西欧字母" in tip, f"the dialog says which passwords it takes: {tip}")
    check(s.driver("wait-dialog", "settings", "1000").returncode == 0, "and stays open")
    check(open(s.appdata_config, "rb").read() == before, "nothing was written")

    s.driver("set-text", "settings", ids.IDC_USER_NAME, "dave" + "x" * 40)
    s.driver("set-text", "settings", ids.IDC_PASSWORD, "new pw é")
    s.driver("set-text", "settings", ids.IDC_SERVER, "Alpha;127.0.0.2;a")
    s.driver("set-text", "settings", ids.IDC_PORT, "2022")
    s.driver("toggle", "settings", ids.IDC_OPEN_BROWSER)
    stays_away(lambda: s.reg(INTERNET_SETTINGS, "ProxyEnable") == "0x1", 3,
               "checking the open-browser box while not connected leaves the system proxy alone")
    s.driver("click", "settings", ids.IDOK)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "save closes the dialog")
    text = open(s.appdata_config, "rb").read().decode("utf-16" if before[:2] == b"\xff\xfe" else "latin-1")
    keys = [line.split("=", 1)[0] for line in text.splitlines() if "=" in line and not line.startswith(";")]
    check(keys[:6] == ["user", "pwd", "default_server", "server_port", "auto_connect", "auto_openie"],
          "the six keys in their order")
    check(("user=dave" + "x" * 27 + "\r") in text or ("user=dave" + "x" * 27 + "\n") in text,
          "the user name is cut to 31 characters")
    check("auto_openie=1" in text and "server_port=2022" in text, "check box and port saved")
    pwd = [line for line in text.splitlines() if line.startswith("pwd=")][0][4:]
    check(len(pwd) >= 80 and "new" not in pwd, "the password is stored encrypted")
    wait_for(lambda: len(s.invocations(s.plink_record)) == 1, 30, what="the save reconnected")
    call = s.invocations(s.plink_record)[0]
    check('"127.0.0.2" -N -ssh -2 -P 2022 -l "dave' in call and "-pwfile" in call and "new pw" not in call,
          "with the new settings")
    check(s.client_passwords()[-1:] == ["new pw é"], "and the new password, from the pipe")
    wait_for(lambda: s.reg(INTERNET_SETTINGS, "ProxyEnable") == "0x1", 60,
             what="the connection the save made points the system proxy at Pelmar, as the box says")

    # No reconnect with an empty user name.
    s.command("ID_CMD_SETTINGS")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "opens again")
    check(s.out("get-text", "settings", ids.IDC_PORT) == "2022", "shows what was saved")
    s.driver("set-text", "settings", ids.IDC_USER_NAME, "")
    s.driver("click", "settings", ids.IDOK)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "saved")
    pause(3)
    check(len(s.invocations(s.plink_record)) == 1, "an empty user name does not reconnect")


def case_start_at_login(s):
    """The settings box 开机自动启动 shows whether the Startup shortcut starts
    this Pelmar, makes it (target and working folder read back through the
    shell: this program in its own folder) and removes it again."""
    s.env["WINEDLLOVERRIDES"] += ";winemenubuilder.exe=d"   # no menu entries on the host
    s.connect_config()
    s.set_client_script(GRANTED)
    s.launch()
    startup = s.out("known-folder", "startup") + r"\Pelmar.lnk"
    program = winpath(os.path.join(s.start, "Pelmar.exe"))
    for step, (state_before, expected_after) in enumerate([("0", (program, winpath(s.start))), ("1", None)]):
        s.driver("tray", "left")
        check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the settings dialog opens")
        check(s.out("get-check", "settings", ids.IDC_START_AT_LOGIN) == state_before,
              f"the box shows the Startup folder's state: {state_before}")
        s.driver("toggle", "settings", ids.IDC_START_AT_LOGIN)
        s.driver("click", "settings", ids.IDOK)
        check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "saved")
        lines = s.driver("shortcut", startup).stdout.splitlines()
        found = tuple(lines) if len(lines) == 2 else None
        print(f"after save {step + 1}: {startup} -> {found}", flush=True)
        if expected_after is None:
            check(found is None, "unchecking removes the shortcut")
        else:
            check(found and tuple(v.lower() for v in found) == tuple(v.lower() for v in expected_after),
                  "the shortcut starts this Pelmar.exe with its folder as working folder")
    s.exit_clean()


def case_view_log(s):
    """查看日志 opens pelmar.log with the program for text files (the recorder
    stands in for it); the log holds the attempt, its outcome and the
    client's lines, and not the password."""
    recorder = winpath(os.path.join(s.bin, "pelmar-recorder.exe"))
    s.wine("reg", "delete", r"HKCR\.log", "/f")
    s.wine("reg", "add", r"HKCR\.txt", "/ve", "/d", "txtfile", "/f")
    s.wine("reg", "add", r"HKCR\txtfile\shell\open\command", "/ve", "/d", f'"{recorder}" "%1"', "/f")
    s.connect_config(password="secret pw")
    s.set_client_script(GRANTED)
    s.launch()
    s.command("ID_CMD_CONNECT")
    check(s.wait_colour("green", "connected"), "connected")
    s.command("ID_CMD_VIEW_LOG")
    opened = wait_for(lambda: [p for p in s.invocations(s.pages) if "pelmar.log" in p], 60,
                      otherwise=lambda: print("opened so far:", s.invocations(s.pages), flush=True))
    check(opened, f"the log was opened: {s.invocations(s.pages)}")
    log = os.path.join(os.path.dirname(s.appdata_config), "pelmar.log")
    # (The recorder writes each backslash twice.)
    check(opened[0].strip().replace("\\\\", "\\").lower().endswith(r'\pelmar\pelmar.log"'),
          f"this file: {opened[0]}")
    with open(log, "rb") as f:
        data = f.read()
    check(data.startswith(b"\xef\xbb\xbf"), "UTF-8 with its mark")
    text = data.decode("utf-8-sig")
    print(text, flush=True)
    check(b"secret pw" not in data, "no password in the log")
    attempt = ids.STRINGS["IDS_LOG_ATTEMPT"].replace("%ls", "{}").replace("%d", "{}")
    check(attempt.format("127.0.0.1", 2222, "alice") in text, "the attempt with server, port and user name")
    check("granted" in text and "plinkex: Access granted" in text, "its outcome and the client's own line")
    s.exit_clean()


def icon_square(path, region, colour):
    """The bounding box (x, y, width, height) of the pixels of one exact
    colour in a region of a screenshot, and how many pixels inside it are
    neither that colour nor white (an icon drawn at its own size has none;
    one stretched or shrunk has blended ones)."""
    x0, y0, width, height = region
    out = subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x0}+{y0}", "+repage", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    pixels = {}
    for line in out.splitlines()[1:]:
        m = re.match(r"(\d+),(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+)", line)
        if m:
            pixels[(int(m.group(1)), int(m.group(2)))] = tuple(int(v) for v in m.group(3, 4, 5))
    found = [p for p, rgb in pixels.items() if rgb == colour]
    if not found:
        return None, None
    left, right = min(p[0] for p in found), max(p[0] for p in found)
    top, bottom = min(p[1] for p in found), max(p[1] for p in found)
    # The upper two thirds: Wine's taskbar at 144 DPI is lower than the icon
    # and draws over its last rows.
    stray = sum(1 for x in range(left, right + 1) for y in range(top, top + (bottom - top + 1) * 2 // 3)
                if pixels.get((x, y)) not in (colour, (255, 255, 255)))
    return (x0 + left, y0 + top, right - left + 1, bottom - top + 1), stray


def dpi_case(s, dpi):
    """Wine's LogPixels at this DPI: the tray icon is drawn at the small-icon
    size of the DPI from its own image (sharp: nothing but its colours) and
    whole; the settings dialog is on the screen whole and every text fits its
    control. The screenshots stay in the work folder."""
    for key in (r"HKCU\Control Panel\Desktop", r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts"):
        s.wine("reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")
    s.connect_config()
    s.launch()
    check(s.wait_colour("teal", f"tray-{dpi}dpi"), "the application icon is in the tray")
    shot = s.screenshot(f"tray-{dpi}dpi")
    region = s.rect("tray-icon")
    check(region, "the driver finds where the tray's icons are drawn")
    square, stray = icon_square(shot, region, COLOURS["teal"])
    expected = 16 * dpi // 96
    print(f"{dpi} dpi: tray icon {square}, {stray} blended pixels, expected {expected}x{expected} ({shot})",
          flush=True)
    check(square and square[2] == square[3] == expected, f"the tray icon is {expected}x{expected} pixels")
    check(stray == 0, "drawn from its own image: no blended pixels")

    s.driver("tray", "left")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the settings dialog opens")
    pause(1)
    shot = s.screenshot(f"settings-{dpi}dpi")
    layout = s.out("layout", "settings").splitlines()
    x, y, width, height = (int(v) for v in layout[0].split())
    # The template is tight under Wine's substitute for 宋体 at any DPI (a few
    # per cent); a text that needs more than 5 % over its room is cut.
    cut = [line for line in layout[1:] if " cut " in line]
    worse = [line for line in cut if int(line.split()[2]) > int(line.split()[3]) * 105 // 100]
    print(f"{dpi} dpi: settings dialog {width}x{height} at {x},{y}; tight texts: {cut} ({shot})", flush=True)
    check(0 <= x and 0 <= y and x + width <= s.screen_size[0] and y + height <= s.screen_size[1],
          "the dialog is on the screen whole")
    check(len(layout) > 10 and not worse, f"every text fits its control: {worse}")
    s.driver("click", "settings", ids.IDCANCEL)
    s.exit_clean()


def case_dpi_96(s):
    dpi_case(s, 96)


def case_dpi_144(s):
    dpi_case(s, 144)


class AppSession(Session):
    def __init__(self, name, bin_dir, work):
        # 150 %: the screen of a common laptop at that scale (1920x1080).
        if name == "dpi_144":
            self.screen_size = (1920, 1080)
        super().__init__(name, bin_dir, work)


def case_no_reconnect_while_connecting(s):
    """A save while an attempt is pending writes the settings and does not
    start another client."""
    s.connect_config()
    s.launch()
    s.command("ID_CMD_CONNECT")
    wait_for(lambda: len(s.invocations(s.plink_record)) == 1, 30, what="an attempt is pending")
    s.command("ID_CMD_SETTINGS")
    check(s.driver("wait-dialog", "settings", "60000").returncode == 0, "the dialog opens")
    s.driver("set-text", "settings", ids.IDC_PORT, "2999")
    s.driver("click", "settings", ids.IDOK)
    check(s.driver("wait-no-dialog", "settings", "60000").returncode == 0, "saved")
    pause(3)
    check(len(s.invocations(s.plink_record)) == 1, "no second client while connecting")
    check(b"2\x009\x009\x009" in open(s.appdata_config, "rb").read()
          or b"2999" in open(s.appdata_config, "rb").read(), "the port was saved")


if __name__ == "__main__":
    run(globals(), AppSession)
