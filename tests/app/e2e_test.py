#!/usr/bin/env python3
"""Pelmar.exe under Wine, driven from outside as a user would.

Each case runs the real client in a private copy of a Wine prefix (so the
single-instance mutex, the registry and APPDATA belong to that case alone),
on its own Xvfb display, inside Wine's virtual desktop with a taskbar
(explorer /desktop=shell). The stand-in SSH client of tests/helpers is placed
as plinkex.exe (and polipo.exe) in a temporary start folder with a script that
says what it logs; pelmar-driver.exe posts the menu commands and tray clicks
to the hidden main window and operates the dialogs. Which icon is shown is
read off screenshots of the taskbar: the icons are plain coloured squares.

    e2e_test.py --bin BUILD/bin --work BUILD/app-tests CASE
"""

import argparse
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WINE_PREFIX_SH = os.path.join(ROOT, "tests", "wine-prefix.sh")
SITE_INI = os.path.join(ROOT, "package", "site.ini")
TEMPLATE_INI = os.path.join(ROOT, "package", "config.ini")

# Icon colours (res/icons/draw_icons.py); a balloon is a large light area
# above the taskbar.
TEAL, GREEN, RED = (0, 122, 153), (0, 160, 60), (210, 30, 30)

ID_CMD_ABOUT, ID_CMD_EXIT = 104, 105
ID_CMD_SETTINGS, ID_CMD_CONNECT, ID_CMD_DISCONNECT = 32777, 32778, 32779
IDOK, IDCANCEL = 1, 2
IDC_PASSWORD, IDC_USER_NAME, IDC_AUTO_CONNECT, IDC_SERVER, IDC_PORT = 1001, 1002, 1004, 1005, 1012
IDC_OPEN_BROWSER = 1016
IDC_HOMEPAGE_LINK, IDC_SECOND_SITE_LINK, IDC_MAIL_LINK = 1010, 1011, 1013

GRANTED = "write Using keyboard-interactive authentication.\\r\\n\npause 300\nwrite Access granted\\r\\n\nlive forever\n"
SILENT = "live forever\n"
DENIED = "pause 300\nwrite Access denied\\r\\n\npause 300\n"
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"


def wait_for(predicate, timeout, interval=0.3):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok:", what, flush=True)


def base_prefix(work):
    """A prefix made once per build tree for these tests, with a CJK font and
    the recorder as browser and mail program; cases copy it."""
    prefix = os.path.join(work, "base-prefix")
    os.makedirs(work, exist_ok=True)
    with open(prefix + ".app-lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ready = os.path.join(prefix, ".pelmar-app-ready")
        recorder = os.path.join(ARGS.bin, "pelmar-recorder.exe")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        env.pop("DISPLAY", None)
        if os.path.exists(ready):
            if os.path.getmtime(ready) >= os.path.getmtime(recorder):
                return prefix
        else:
            subprocess.run(["bash", "-c", f'. "{WINE_PREFIX_SH}"; pelmar_wine_prefix "$1"', "_", prefix],
                           env=env, check=True)
            fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
            os.makedirs(fonts, exist_ok=True)
            shutil.copy("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", fonts)
            for face in ("宋体", "SimSun", "MS Shell Dlg", "Tahoma"):
                subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", face,
                                "/t", "REG_SZ", "/d", "WenQuanYi Zen Hei", "/f"], env=env, check=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # (Again whenever the recorder was rebuilt.)
        subprocess.run(["wine", os.path.join(ARGS.bin, "pelmar-driver.exe"), "register-recorder",
                        winpath(recorder)], env=env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env)
        open(os.path.join(prefix, ".pelmar-app-ready"), "w").close()
        return prefix


def free_display():
    for n in range(150, 260):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            yield n


class Session:
    """One case: a prefix copy, an Xvfb, a start folder, and Pelmar.exe."""

    def __init__(self, name):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"pelmar-app-{name}-")
        self.prefix = os.path.join(self.dir, "prefix")
        # Hard links keep the copy cheap; the registry files, which wineserver
        # rewrites, are real copies.
        base = base_prefix(ARGS.work)
        subprocess.run(["cp", "-al", base, self.prefix], check=True)
        for name in os.listdir(base):
            if name.endswith(".reg"):
                os.unlink(os.path.join(self.prefix, name))
                shutil.copy2(os.path.join(base, name), os.path.join(self.prefix, name))
        self.xvfb = None
        # PELMAR_DISPLAY: show the virtual desktop on a display of the
        # caller's (the demo's "watch it" mode) instead of a private Xvfb.
        self.own_display = not os.environ.get("PELMAR_DISPLAY")
        for n in (free_display() if self.own_display else ()):
            proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or proc.poll() is not None, 10) \
                    and proc.poll() is None:
                self.xvfb, self.display = proc, f":{n}"
                break
        if not self.own_display:
            self.display = os.environ["PELMAR_DISPLAY"]
        elif self.xvfb is None:
            raise Failure("no Xvfb display")
        self.start = os.path.join(self.dir, "start")
        os.makedirs(self.start)
        for name in ("Pelmar.exe",):
            shutil.copy(os.path.join(ARGS.bin, name), self.start)
        for name in ("plinkex.exe", "polipo.exe"):
            shutil.copy(os.path.join(ARGS.bin, "pelmar-standin.exe"), os.path.join(self.start, name))
        shutil.copy(SITE_INI, self.start)
        shutil.copy(TEMPLATE_INI, self.start)
        open(os.path.join(self.start, "pconfig"), "w").close()
        self.plink_record = os.path.join(self.dir, "plinkex.record")
        self.polipo_record = os.path.join(self.dir, "polipo.record")
        self.pages = os.path.join(self.dir, "pages.record")
        self.set_client_script(SILENT)
        with open(os.path.join(self.start, "polipo.script"), "w") as f:
            f.write(f"record {winpath(self.polipo_record)}\nlive forever\n")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", DISPLAY=self.display,
                        WINEDLLOVERRIDES="mscoree,mshtml=;iexplore.exe=n",
                        PELMAR_RECORDER_LOG=winpath(self.pages))
        self.desktop = None
        self.shots = 0
        # A persistent wineserver and the prefix's services, started with no
        # pipes of ours: whatever a later wine call starts in the background
        # would otherwise hold our capture pipes open.
        quiet = dict(env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-p"], **quiet)
        subprocess.run(["wine", "cmd", "/c", "exit"], **quiet)

    # --- set-up -----------------------------------------------------------
    def set_client_script(self, body):
        with open(os.path.join(self.start, "plinkex.script"), "w") as f:
            f.write(f"record {winpath(self.plink_record)}\n{body}")

    @property
    def appdata_config(self):
        return os.path.join(self.prefix, "drive_c", "users", os.environ.get("USER", "root"), "AppData",
                            "Roaming", "Pelmar", "config.ini")

    def write_config(self, path, **values):
        lines = ["[setting]"] + [f"{k}={v}" for k, v in values.items()]
        lines += ["[server_list]", "server0=Zeta;127.0.0.1;z", "server1=Alpha;127.0.0.2;a"]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-16") as f:
            f.write("\r\n".join(lines) + "\r\n")

    def wine(self, *args, input="", timeout=240):
        """Runs a Windows program and returns what it printed. Its standard
        streams are temporary files, never pipes: a wineserver or service that
        the call happens to start inherits them and lives on, and a pipe held
        open by it would keep this call waiting for an end that never comes."""
        with tempfile.TemporaryFile() as stdin, tempfile.TemporaryFile() as stdout, \
                tempfile.TemporaryFile() as stderr:
            stdin.write(input.encode("utf-8"))
            stdin.seek(0)
            r = subprocess.run(["wine", *map(str, args)], env=self.env, cwd=self.start, stdin=stdin,
                               stdout=stdout, stderr=stderr, timeout=timeout)
            stdout.seek(0)
            stderr.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode,
                                               stdout.read().decode("utf-8", "replace"),
                                               stderr.read().decode("utf-8", "replace"))

    def stored_password(self, password):
        tool = os.path.join(ARGS.bin, "pelmar-passwd.exe")
        if os.path.exists(tool):
            r = self.wine(tool, "encrypt", input=password + "\n")
            out = r.stdout.strip().splitlines()
            if r.returncode == 0 and out:
                return out[-1].replace("pwd=", "").strip()
        return None

    # --- running ----------------------------------------------------------
    def launch(self, program=None):
        program = program or [winpath(os.path.join(self.start, "Pelmar.exe"))]
        self.desktop = subprocess.Popen(["wine", "explorer", "/desktop=shell,800x600", *program],
                                        env=self.env, cwd=self.start, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(self.driver("wait-window", "150000").returncode == 0, "the main window exists")

    def driver(self, *args, timeout=240):
        return self.wine(os.path.join(ARGS.bin, "pelmar-driver.exe"), *args, timeout=timeout)

    def out(self, *args):
        return self.driver(*args).stdout.strip()

    def count(self, name):
        return int(self.out("count", name) or "-1")

    def invocations(self, path):
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line[len("cmdline "):] for line in f if line.startswith("cmdline ")]

    def reg(self, key, value):
        r = self.wine("reg", "query", key, "/v", value)
        for line in r.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[0].lower() == value.lower():
                return parts[2].strip()
        return None

    def screenshot(self, label):
        self.shots += 1
        path = os.path.join(ARGS.work, f"{self.name}-{self.shots:02d}-{label}.png")
        window = "root"
        if not self.own_display:
            # Only the 800x600 desktop window, wherever it sits on the display.
            found = subprocess.run(["xdotool", "search", "--name", "Wine desktop"], capture_output=True,
                                   text=True, env=dict(os.environ, DISPLAY=self.display)).stdout.split()
            window = found[-1] if found else "root"
        subprocess.run(["import", "-display", self.display, "-window", window, path], check=True,
                       capture_output=True)
        return path

    def colours(self, label, region="taskbar"):
        """How many pixels of each colour of interest a screenshot holds:
        icons in the taskbar's bottom strip, balloons anywhere."""
        path = self.screenshot(label)
        raw = subprocess.run(["convert", path, "rgb:-"], capture_output=True, check=True).stdout
        width = 800
        counts = {"teal": 0, "green": 0, "red": 0, "balloon": 0}
        wanted = {TEAL: "teal", GREEN: "green", RED: "red"}
        strip_start = (600 - 40) * width * 3
        for i in range(0, len(raw), 3):
            pixel = (raw[i], raw[i + 1], raw[i + 2])
            if i < strip_start and min(pixel) >= 238:
                counts["balloon"] += 1
            elif i >= strip_start and pixel in wanted:
                counts[wanted[pixel]] += 1
        return counts

    def wait_colour(self, colour, label, timeout=45, minimum=40):
        found = wait_for(lambda: (lambda c: c if c[colour] >= minimum else None)(self.colours(label)), timeout,
                         interval=1)
        return found

    def exit_clean(self):
        """Exit from the menu: the program ends, no child program is left
        running and the icon is gone from the tray."""
        self.driver("command", ID_CMD_EXIT)
        check(self.driver("wait-no-window", "30000").returncode == 0, "Exit ends the program")
        check(wait_for(lambda: self.count("plinkex.exe") == 0 and self.count("polipo.exe") == 0, 20),
              "no plinkex.exe or polipo.exe is left running")
        c = self.colours("after-exit")
        check(c["green"] == 0 and c["teal"] == 0 and c["red"] == 0, "the icon is gone from the tray")

    def close(self):
        if self.desktop and self.desktop.poll() is None:
            self.driver("command", ID_CMD_EXIT)
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True)
        if self.desktop:
            try:
                self.desktop.wait(20)
            except subprocess.TimeoutExpired:
                self.desktop.kill()
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def connect_config(s, password="secret pw", **extra):
    stored = s.stored_password(password)
    if stored is None:
        raise Failure("pelmar-passwd.exe could not make a stored password")
    values = dict(user="alice", pwd=stored, default_server="Zeta;127.0.0.1;z", server_port="2222",
                  auto_connect="0", auto_openie="0")
    values.update(extra)
    s.write_config(s.appdata_config, **values)


# --- the cases ----------------------------------------------------------------

def case_success(s):
    """auto_connect at start against a client that says "granted": green icon
    and the proxy balloon, proxy switched on and the start page opened; then
    Disconnect and Exit leave no child program running."""
    connect_config(s, auto_connect="1", auto_openie="1")
    s.set_client_script(GRANTED)
    s.launch()
    seen = s.wait_colour("green", "connected")
    check(seen and seen["green"] >= 40, "the green icon is shown after \"granted\"")
    check(seen["balloon"] >= 3000 or s.wait_colour("balloon", "balloon", timeout=15, minimum=3000),
          "a balloon is shown with the green icon")
    calls = s.invocations(s.plink_record)
    check(len(calls) == 1, "one SSH client was started")
    check('"127.0.0.1" -N -ssh -2 -P 2222 -l "alice" -C -D 10060 -v -pw "secret pw"' in calls[0],
          "the client got the host, port, user and password of the settings")
    check(len(s.invocations(s.polipo_record)) == 1 and s.count("polipo.exe") == 1, "the HTTP proxy runs")
    check(wait_for(lambda: s.invocations(s.pages), 20), "the start page was opened")
    check(s.reg(INTERNET_SETTINGS, "ProxyEnable") == "0x1", "the system proxy is on")
    check(s.reg(INTERNET_SETTINGS, "ProxyServer") == "127.0.0.1:8123", "the system proxy is ours")

    s.driver("command", ID_CMD_DISCONNECT)
    check(wait_for(lambda: s.count("plinkex.exe") == 0, 20), "Disconnect ends the SSH client")
    check(wait_for(lambda: s.reg(INTERNET_SETTINGS, "ProxyEnable") == "0x0", 20),
          "Disconnect switches the system proxy off (auto_openie=1)")
    check(s.wait_colour("teal", "disconnected"), "the application icon is shown after Disconnect")

    s.driver("command", ID_CMD_CONNECT)
    check(wait_for(lambda: len(s.invocations(s.plink_record)) == 2, 20), "Connect starts a new client")
    check(s.wait_colour("green", "reconnected"), "green again")
    s.exit_clean()


def case_timeout(s):
    """A client that never answers: after the 15-second animation the red icon
    and the network-error balloon."""
    connect_config(s)
    s.launch()
    check(s.wait_colour("teal", "started"), "the application icon is in the tray")
    began = time.monotonic()
    s.driver("command", ID_CMD_CONNECT)
    seen = s.wait_colour("red", "timed-out", timeout=60)
    waited = time.monotonic() - began
    check(seen and seen["red"] >= 40, f"the red icon is shown after the time-out ({waited:.1f} s)")
    check(waited >= 14, "not before the 15 seconds of the animation")
    check(seen["balloon"] >= 3000 or s.wait_colour("balloon", "balloon", timeout=15, minimum=3000),
          "with the network-error balloon")
    check(s.count("plinkex.exe") == 1, "the silent client is left as it is")


def case_denied(s):
    """"denied" after a working connection: the attempt stops quietly, and the
    watchdog of the earlier connection reports the failure with the red icon
    once the new client has ended."""
    connect_config(s)
    s.set_client_script(GRANTED)
    s.launch()
    s.driver("command", ID_CMD_CONNECT)
    check(s.wait_colour("green", "connected"), "connected")
    s.set_client_script(DENIED)
    s.driver("command", ID_CMD_CONNECT)
    check(wait_for(lambda: len(s.invocations(s.plink_record)) == 2, 20), "a second client was started")
    seen = s.wait_colour("red", "denied", timeout=60)
    check(seen and seen["red"] >= 40, "the watchdog shows the red icon after \"denied\"")


def case_lost(s):
    """The client of a working connection dies: shown as lost (red icon), not
    as up."""
    connect_config(s)
    s.set_client_script(GRANTED)
    s.launch()
    s.driver("command", ID_CMD_CONNECT)
    check(s.wait_colour("green", "connected"), "connected")
    check(s.out("kill", "plinkex.exe") == "1", "the client was ended from outside")
    seen = s.wait_colour("red", "lost", timeout=60)
    check(seen and seen["red"] >= 40 and seen["green"] == 0, "the lost tunnel is shown red, not green")


def case_single_instance(s):
    """A second start shows the message and leaves the first alone."""
    connect_config(s)
    s.launch()
    before = open(s.appdata_config, "rb").read()
    second = subprocess.Popen(["wine", "explorer", "/desktop=shell,800x600",
                               winpath(os.path.join(s.start, "Pelmar.exe"))], env=s.env, cwd=s.start,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = s.out("wait-message-box", "60000")
    check("不能重复运行" in text, "the second start shows the single-instance message")
    check(second.wait(60) == 0, "the second instance ends with 0")
    check(s.count("Pelmar.exe") == 1, "the first instance still runs")
    check(s.driver("wait-window", "1000").returncode == 0, "and keeps its window")
    check(open(s.appdata_config, "rb").read() == before, "the settings are untouched")


def case_first_run(s):
    """The template goes to APPDATA\\Pelmar on the first run, and never again."""
    check(not os.path.exists(s.appdata_config), "no settings before the first run")
    s.launch()
    check(open(s.appdata_config, "rb").read() == open(TEMPLATE_INI, "rb").read(),
          "the template was copied into APPDATA\\Pelmar")
    s.driver("command", ID_CMD_EXIT)
    check(s.driver("wait-no-window", "30000").returncode == 0, "exited")
    with open(os.path.join(s.start, "config.ini"), "a") as f:
        f.write("; changed template\n")
    s.launch()
    check(open(s.appdata_config, "rb").read() == open(TEMPLATE_INI, "rb").read(),
          "a later start does not copy the template again")


def case_no_appdata(s):
    """Without APPDATA the config.ini beside the program is used in place."""
    s.write_config(os.path.join(s.start, "config.ini"), user="bob", pwd="", default_server="Alpha;127.0.0.2;a",
                   server_port="22", auto_connect="0", auto_openie="0")
    s.launch([winpath(os.path.join(ARGS.bin, "pelmar-driver.exe")), "spawn-no-appdata",
              winpath(os.path.join(s.start, "Pelmar.exe"))])
    s.driver("tray", "left")
    check(s.driver("wait-dialog", "settings", "30000").returncode == 0, "the settings dialog opens")
    check(s.out("get-text", "settings", IDC_USER_NAME) == "bob", "it shows the user of the start folder's file")
    s.driver("set-text", "settings", IDC_USER_NAME, "carol")
    s.driver("click", "settings", IDOK)
    check(s.driver("wait-no-dialog", "settings", "30000").returncode == 0, "saved")
    text = open(os.path.join(s.start, "config.ini"), "rb").read()
    check("user=carol".encode("utf-16-le") in text or b"user=carol" in text, "the save went to that file")
    check(not os.path.exists(os.path.dirname(s.appdata_config)), "nothing was created in APPDATA")


def case_settings(s):
    """The settings dialog opened by a left click: loading, the sorted lists,
    the saved keys, the reconnect rule and a password it cannot store."""
    connect_config(s, password="old pw", auto_openie="0")
    s.set_client_script(GRANTED)
    s.launch()
    s.driver("tray", "left")
    check(s.driver("wait-dialog", "settings", "30000").returncode == 0, "a left click opens the settings dialog")
    time.sleep(1)   # let the dialog paint for the picture
    s.screenshot("settings-dialog")
    check(s.out("get-text", "settings", IDC_USER_NAME) == "alice", "user loaded")
    check(s.out("get-text", "settings", IDC_SERVER) == "Zeta;127.0.0.1;z", "server loaded")
    check(s.out("get-text", "settings", IDC_PORT) == "2222", "port loaded")
    check(s.out("list", "settings", IDC_PORT).split() == ["22", "88", "880", "888"], "sorted port list")
    check(s.out("list", "settings", IDC_SERVER).splitlines() == ["Alpha;127.0.0.2;a", "Zeta;127.0.0.1;z"],
          "sorted server list")
    s.driver("tray", "left")   # a second request while it is open does nothing
    s.driver("command", ID_CMD_ABOUT)
    check(s.driver("wait-dialog", "about", "30000").returncode == 0, "About opens beside it")
    for link in (IDC_HOMEPAGE_LINK, IDC_SECOND_SITE_LINK, IDC_MAIL_LINK):
        s.driver("click", "about", link)
    opened = wait_for(lambda: (lambda p: p if len(p) >= 3 else None)(s.invocations(s.pages)), 30)
    check(opened and any("https://pelmar.example/" in p for p in opened)
          and any("https://blog.pelmar.example/" in p for p in opened)
          and any("mailto:support@pelmar.example" in p for p in opened),
          "the three links of the About dialog open their targets from site.ini")
    check(s.driver("wait-dialog", "about", "1000").returncode == 0, "and the dialog stays open")
    s.driver("click", "about", IDOK)
    check(s.driver("wait-no-dialog", "about", "30000").returncode == 0, "About closes")

    # A password with a character above U+00FF is not stored.
    before = open(s.appdata_config, "rb").read()
    s.driver("set-text", "settings", IDC_PASSWORD, "密码")
    s.driver("click", "settings", IDOK)
    tip = s.out("tip-text", "settings")
    check("密码" in tip, "the dialog says why the password was not saved")
    check(s.driver("wait-dialog", "settings", "1000").returncode == 0, "and stays open")
    check(open(s.appdata_config, "rb").read() == before, "nothing was written")

    s.driver("set-text", "settings", IDC_USER_NAME, "dave" + "x" * 40)
    s.driver("set-text", "settings", IDC_PASSWORD, "new pw")
    s.driver("set-text", "settings", IDC_SERVER, "Alpha;127.0.0.2;a")
    s.driver("set-text", "settings", IDC_PORT, "2022")
    s.driver("toggle", "settings", IDC_OPEN_BROWSER)
    check(wait_for(lambda: s.reg(INTERNET_SETTINGS, "ProxyEnable") == "0x1", 20),
          "checking the open-browser box switches the proxy on at once")
    s.driver("click", "settings", IDOK)
    check(s.driver("wait-no-dialog", "settings", "30000").returncode == 0, "save closes the dialog")
    text = open(s.appdata_config, "rb").read().decode("utf-16" if before[:2] == b"\xff\xfe" else "latin-1")
    keys = [line.split("=", 1)[0] for line in text.splitlines() if "=" in line and not line.startswith(";")]
    check(keys[:6] == ["user", "pwd", "default_server", "server_port", "auto_connect", "auto_openie"],
          "the six keys in their order")
    check(("user=dave" + "x" * 27 + "\r") in text or ("user=dave" + "x" * 27 + "\n") in text,
          "the user name is cut to 31 characters")
    check("auto_openie=1" in text and "server_port=2022" in text, "check box and port saved")
    pwd = [line for line in text.splitlines() if line.startswith("pwd=")][0][4:]
    check(len(pwd) >= 80 and "new" not in pwd, "the password is stored encrypted")
    check(wait_for(lambda: len(s.invocations(s.plink_record)) == 1, 20), "the save reconnected")
    call = s.invocations(s.plink_record)[0]
    check('"127.0.0.2" -N -ssh -2 -P 2022 -l "dave' in call and '-pw "new pw"' in call,
          "with the new settings")

    # No reconnect with an empty user name.
    s.driver("command", ID_CMD_SETTINGS)
    check(s.driver("wait-dialog", "settings", "30000").returncode == 0, "opens again")
    check(s.out("get-text", "settings", IDC_PORT) == "2022", "shows what was saved")
    s.driver("set-text", "settings", IDC_USER_NAME, "")
    s.driver("click", "settings", IDOK)
    check(s.driver("wait-no-dialog", "settings", "30000").returncode == 0, "saved")
    time.sleep(3)   # an absence: give a wrong reconnect the time to show
    check(len(s.invocations(s.plink_record)) == 1, "an empty user name does not reconnect")


def case_no_reconnect_while_connecting(s):
    """A save while an attempt is pending writes the settings and does not
    start another client."""
    connect_config(s)
    s.launch()
    s.driver("command", ID_CMD_CONNECT)
    check(wait_for(lambda: len(s.invocations(s.plink_record)) == 1, 20), "an attempt is pending")
    s.driver("command", ID_CMD_SETTINGS)
    check(s.driver("wait-dialog", "settings", "30000").returncode == 0, "the dialog opens")
    s.driver("set-text", "settings", IDC_PORT, "2999")
    s.driver("click", "settings", IDOK)
    check(s.driver("wait-no-dialog", "settings", "30000").returncode == 0, "saved")
    time.sleep(3)   # an absence: give a wrong reconnect the time to show
    check(len(s.invocations(s.plink_record)) == 1, "no second client while connecting")
    check(b"2\x009\x009\x009" in open(s.appdata_config, "rb").read()
          or b"2999" in open(s.appdata_config, "rb").read(), "the port was saved")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(cases=None, session_class=None, name_prefix=""):
    """Runs one case named on the command line; the end-to-end tests with the
    real helper programs call it with their own cases and session class."""
    global ARGS
    cases = cases or CASES
    session_class = session_class or Session
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("case", choices=sorted(cases))
    ARGS = parser.parse_args()
    ARGS.bin, ARGS.work = os.path.abspath(ARGS.bin), os.path.abspath(ARGS.work)
    os.makedirs(ARGS.work, exist_ok=True)
    session = session_class(name_prefix + ARGS.case)
    try:
        cases[ARGS.case](session)
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        session.screenshot("failure")
        return 1
    finally:
        session.close()
    print(f"{ARGS.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
