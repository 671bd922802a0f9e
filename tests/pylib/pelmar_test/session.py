"""Pelmar.exe under Wine, driven from outside as a user would.

A Session runs the real client in a private copy of a Wine prefix (so the
single-instance mutex, the registry and APPDATA belong to that case alone),
on its own Xvfb display, inside Wine's virtual desktop "shell" (explorer
/desktop=shell, whose tray tests/wine-prefix.sh describes). The stand-in SSH client of tests/helpers is placed
as plinkex.exe (and polipo.exe) in a temporary start folder with a script that
says what it logs; pelmar-driver.exe posts the menu commands and tray clicks
to the hidden main window, operates the dialogs and finds the tray's icon and
balloon windows. Which icon is shown is read off the pixels of the icon's own
window on a screenshot: the icons are plain coloured squares.
"""

import fcntl
import os
import shutil
import subprocess
import tempfile
import threading
import time

from . import resources as ids
from .checks import Failure, check, wait_for
from .resources import ROOT
from .screen import Display, histogram, screenshot
from .wine import wine_argv, wineserver_argv, winpath

WINE_PREFIX_SH = os.path.join(ROOT, "tests", "wine-prefix.sh")
SITE_INI = os.path.join(ROOT, "package", "site.ini")
TEMPLATE_INI = os.path.join(ROOT, "package", "config.ini")
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"

# Icon colours (res/icons/draw_icons.py).
COLOURS = {"teal": (0, 122, 153), "green": (0, 160, 60), "red": (210, 30, 30)}
SCREEN_WIDTH, SCREEN_HEIGHT, TASKBAR_HEIGHT = 800, 600, 40

# Scripts of the stand-in client.
GRANTED = "write Using keyboard-interactive authentication.\\r\\n\npause 300\nwrite Access granted\\r\\n\nlive forever\n"
SILENT = "live forever\n"
DENIED = "pause 300\nwrite Access denied\\r\\n\npause 300\n"


def quiet_env(env):
    return dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def prefix_copy(source, dest):
    """dest becomes a copy of the prefix source that costs next to no room
    (hard links; the files Wine and the tests write are real copies: see
    pelmar_prefix_copy in tests/wine-prefix.sh)."""
    subprocess.run(["bash", "-c", f'. "{WINE_PREFIX_SH}"; pelmar_prefix_copy "$1" "$2"', "_", source, dest],
                   check=True)


def copy_app_prefix(bin_dir, dest):
    """dest becomes a copy of the prefix made once per build tree (or
    package folder) for these tests: a copy of the Wine's base prefix
    (tests/wine-prefix.sh) with a CJK font and the recorder as browser and
    mail program. Copied under its lock: never while it changes."""
    tree = os.path.dirname(os.path.abspath(bin_dir))
    prefix = os.path.join(tree, "app-prefix")
    with open(prefix + ".app-lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ready = os.path.join(prefix, ".pelmar-app-ready")
        recorder = os.path.join(bin_dir, "pelmar-recorder.exe")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        env.pop("DISPLAY", None)
        # A file the sessions share by links and one of them wrote: made again.
        written = subprocess.run(["bash", "-c", f'. "{WINE_PREFIX_SH}"; pelmar_prefix_written "$1" "$2"', "_",
                                  prefix, ".pelmar-app-ready"], capture_output=True, text=True).stdout.strip()
        if written:
            print(f"{written} of {prefix} was written through a session's copy; the prefix is made again", flush=True)
            shutil.rmtree(prefix)
        # (A copy made again from a newer base has none of what follows.)
        subprocess.run(["bash", "-c", f'. "{WINE_PREFIX_SH}"; pelmar_wine_prefix "$1"', "_", prefix],
                       env=env, check=True)
        if os.path.exists(ready) and os.path.getmtime(ready) >= os.path.getmtime(recorder):
            prefix_copy(prefix, dest)
            return
        if not os.path.exists(ready):
            fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
            os.makedirs(fonts, exist_ok=True)
            shutil.copy("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", fonts)
            for face in ("宋体", "SimSun", "MS Shell Dlg", "Tahoma"):
                subprocess.run(wine_argv("reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", face,
                                         "/t", "REG_SZ", "/d", "WenQuanYi Zen Hei", "/f"),
                               check=True, **quiet_env(env))
        # (Again whenever the recorder was rebuilt.)
        subprocess.run(wine_argv(os.path.join(bin_dir, "pelmar-driver.exe"), "register-recorder", winpath(recorder)),
                       check=True, **quiet_env(env))
        subprocess.run(wineserver_argv("-w"), env=env)
        open(ready, "w").close()
        prefix_copy(prefix, dest)


# The sessions that started something and are not closed yet: a session
# whose making failed half-way (a subclass's part of it) is closed from here
# (runner.py), so that its display and Wine server do not live on.
OPEN = []


class Session:
    """One case: a prefix copy, an Xvfb, a start folder, and Pelmar.exe."""

    # Width and height of the display and of the virtual desktop; a subclass
    # may set a larger one before __init__ (a case at a high DPI).
    screen_size = (SCREEN_WIDTH, SCREEN_HEIGHT)

    def __init__(self, name, bin_dir, work):
        self.name = name
        self.bin = bin_dir
        self.work = work
        # A short path (the client refuses a start folder whose command line
        # would not fit in 255 characters), where a failed case's folder
        # stays (runner.py).
        self.dir = tempfile.mkdtemp(prefix=f"pelmar-app-{name}-")
        self.prefix = os.path.join(self.dir, "prefix")
        self.desktop = None
        self.keep = False
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all")
        copy_app_prefix(bin_dir, self.prefix)
        # PELMAR_DISPLAY: show the virtual desktop on a display of the
        # caller's (the demo's "watch it" mode) instead of a private Xvfb.
        self.xvfb = None
        self.display = os.environ.get("PELMAR_DISPLAY")
        if not self.display:
            self.xvfb = Display("%dx%d" % self.screen_size)
            self.display = self.xvfb.name
        OPEN.append(self)
        self.start = os.path.join(self.dir, "start")
        os.makedirs(self.start)
        shutil.copy(os.path.join(bin_dir, "Pelmar.exe"), self.start)
        for program in ("plinkex.exe", "polipo.exe"):
            shutil.copy(os.path.join(bin_dir, "pelmar-standin.exe"), os.path.join(self.start, program))
        shutil.copy(SITE_INI, self.start)
        shutil.copy(TEMPLATE_INI, self.start)
        open(os.path.join(self.start, "pconfig"), "w").close()
        self.plink_record = os.path.join(self.dir, "plinkex.record")
        self.plink_passwords = os.path.join(self.dir, "plinkex.passwords")
        self.polipo_record = os.path.join(self.dir, "polipo.record")
        self.pages = os.path.join(self.dir, "pages.record")
        self.set_client_script(SILENT)
        with open(os.path.join(self.start, "polipo.script"), "w") as f:
            f.write(f"record {winpath(self.polipo_record)}\nlive forever\n")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", DISPLAY=self.display,
                        WINEDLLOVERRIDES="mscoree,mshtml=;iexplore.exe=n",
                        PELMAR_RECORDER_LOG=winpath(self.pages))
        self.desktop_errors = os.path.join(self.dir, "desktop.stderr")
        self.shots = 0
        self._shots_lock = threading.Lock()
        self._balloon_watch = None
        self.balloon_shot = None
        self.balloon_colours = None
        # A persistent wineserver and the prefix's services, started with no
        # pipes of ours: whatever a later wine call starts in the background
        # would otherwise hold our capture pipes open.
        subprocess.run(wineserver_argv("-p"), **quiet_env(self.env))
        subprocess.run(wine_argv("cmd", "/c", "exit"), **quiet_env(self.env))

    # --- set-up -----------------------------------------------------------
    def set_client_script(self, body):
        """The stand-in client records its command line and, like the real
        one, reads its password from the pipe named after -pwfile."""
        with open(os.path.join(self.start, "plinkex.script"), "w") as f:
            f.write(f"record {winpath(self.plink_record)}\npwfile {winpath(self.plink_passwords)}\n{body}")

    def client_passwords(self):
        """The passwords the stand-in clients read, oldest first (8-bit text)."""
        if not os.path.exists(self.plink_passwords):
            return []
        with open(self.plink_passwords, "rb") as f:
            return f.read().decode("latin-1").split("\n")[:-1]

    @property
    def appdata_config(self):
        return os.path.join(self.prefix, "drive_c", "users", os.environ.get("USER", "root"), "AppData",
                            "Roaming", "Pelmar", "config.ini")

    def print_log_tail(self, lines=40):
        """The end of Pelmar's log, for a failed case: what the program did
        while the case waited."""
        path = os.path.join(os.path.dirname(self.appdata_config), "pelmar.log")
        if not os.path.exists(path):
            return
        with open(path, "rb") as f:
            tail = f.read().decode("utf-8-sig", "replace").splitlines()[-lines:]
        print(f"the end of pelmar.log ({len(tail)} lines):", flush=True)
        for line in tail:
            print("  " + line, flush=True)

    def print_desktop_state(self, lines=20):
        """Whether the virtual desktop and the display still run, and the end
        of what Wine wrote on the desktop's standard error, for a failed case:
        a program gone with its display shows no threads to look at."""
        desktop = "not started" if self.desktop is None else (
            "running" if self.desktop.poll() is None else f"ended with {self.desktop.returncode}")
        display = "the caller's" if self.xvfb is None else (
            "running" if self.xvfb.proc.poll() is None else f"ended with {self.xvfb.proc.returncode}")
        print(f"the desktop: {desktop}; the display {self.display}: {display}", flush=True)
        if os.path.exists(self.desktop_errors):
            with open(self.desktop_errors, "rb") as f:
                tail = f.read().decode("utf-8", "replace").splitlines()[-lines:]
            print(f"the end of the desktop's standard error ({len(tail)} lines):", flush=True)
            for line in tail:
                print("  " + line[:220], flush=True)

    def print_threads(self, images=("Pelmar.exe", "explorer.exe")):
        """Where each thread of these programs stands now (winedbg's
        backtraces), for a failed case: a command that was never carried out
        shows what the window's thread was waiting for instead, and the
        shell's threads what it was waiting on."""
        try:
            out = self.wine("winedbg", "--command", "bt all", timeout=120).stdout
        except subprocess.TimeoutExpired:
            print("winedbg gave no backtraces within 120 s", flush=True)
            return
        sections = out.split("Backtracing for thread ")[1:]
        mine = [section for section in sections if any(i in section.split("\n", 1)[0] for i in images)]
        print(f"the threads of {', '.join(images)} ({len(mine)}):", flush=True)
        for section in mine:
            for line in section.rstrip().splitlines():
                print("  " + line[:220], flush=True)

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
            r = subprocess.run(wine_argv(*args), env=self.env, cwd=self.start, stdin=stdin,
                               stdout=stdout, stderr=stderr, timeout=timeout)
            stdout.seek(0)
            stderr.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode,
                                               stdout.read().decode("utf-8", "replace"),
                                               stderr.read().decode("utf-8", "replace"))

    def stored_password(self, password):
        tool = os.path.join(self.bin, "pelmar-passwd.exe")
        if os.path.exists(tool):
            r = self.wine(tool, "encrypt", input=password + "\n")
            out = r.stdout.strip().splitlines()
            if r.returncode == 0 and out:
                return out[-1].replace("pwd=", "").strip()
        return None

    # --- running ----------------------------------------------------------
    def launch(self, program=None):
        program = program or [winpath(os.path.join(self.start, "Pelmar.exe"))]
        # Its standard error goes to a file (never a pipe of ours): what Wine
        # says when the desktop or a program in it cannot go on.
        with open(self.desktop_errors, "ab") as errors:
            self.desktop = subprocess.Popen(wine_argv("explorer", "/desktop=shell,%dx%d" % self.screen_size,
                                                      *program), cwd=self.start, env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
        self.wait_desktop()
        check(self.driver("wait-window", "150000").returncode == 0, "the main window exists")

    def wait_desktop(self, timeout=120):
        """Waits until the virtual desktop "shell" has its window on the
        display, before anything else looks at that desktop. A Wine program
        that asks for the desktop's window before the launching explorer has
        made it (the driver, once it has joined the desktop) makes Wine start
        another explorer for it; that one owns the desktop from then on, with
        no taskbar settings of the launch, and the launching explorer only
        starts its program there and ends. Seen under load (six sessions on
        two processors): Pelmar's icon was never taken by the notification
        area, or no window of Pelmar's was found."""
        def shown():
            found = subprocess.run(["xdotool", "search", "--name", "^shell - Wine desktop$"], capture_output=True,
                                   text=True, env=dict(os.environ, DISPLAY=self.display))
            return found.returncode == 0 and found.stdout.strip()
        wait_for(shown, timeout, interval=0.1, what="the virtual desktop's window is shown")

    def driver(self, *args, timeout=240):
        return self.wine(os.path.join(self.bin, "pelmar-driver.exe"), *args, timeout=timeout)

    def out(self, *args):
        return self.driver(*args).stdout.strip()

    def command(self, name):
        """Posts a command of the tray menu, by its name in res/resource.h; a
        command the driver could not post fails the test there and then."""
        r = self.driver("command", ids.IDS[name])
        if r.returncode != 0:
            raise Failure(f"{name} could not be posted to Pelmar's main window (driver exit {r.returncode}: "
                          f"{(r.stdout + r.stderr).strip()[-400:]})")
        return r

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

    # --- the screen ---------------------------------------------------------
    def screenshot(self, label):
        with self._shots_lock:
            self.shots += 1
            path = os.path.join(self.work, f"{self.name}-{self.shots:02d}-{label}.png")
        window = "root"
        if not self.xvfb:
            # Only the 800x600 desktop window, wherever it sits on the display.
            found = subprocess.run(["xdotool", "search", "--name", "Wine desktop"], capture_output=True,
                                   text=True, env=dict(os.environ, DISPLAY=self.display)).stdout.split()
            window = found[-1] if found else "root"
        return screenshot(self.display, path, window)

    def rect(self, *query):
        """The rectangle (x, y, width, height) the driver reports, or None."""
        r = self.driver(*query)
        parts = r.stdout.split()
        if r.returncode != 0 or len(parts) != 4:
            return None
        return tuple(int(v) for v in parts)

    def colours(self, label):
        """How many pixels of each icon colour the tray shows, counted where
        the driver says the tray's icons are drawn."""
        return self.tray_colours(self.screenshot(label))

    def tray_colours(self, path):
        """The icon colours of a screenshot already taken, counted where the
        tray's icons are drawn now."""
        width, height = self.screen_size
        region = self.rect("tray-icon") or (0, height - TASKBAR_HEIGHT, width, TASKBAR_HEIGHT)
        counts = histogram(path, region)
        return {name: counts.get(rgb, 0) for name, rgb in COLOURS.items()}

    def wait_colour(self, colour, label, timeout=90, minimum=40):
        """Waits until the tray icon shows this colour; returns the counts."""
        return wait_for(lambda: (lambda c: c if c[colour] >= minimum else None)(self.colours(label)), timeout,
                        interval=0.5, what=f"the tray icon shows {colour} ({label})")

    def watch_balloon(self, label, timeout=180):
        """Starts looking for the next balloon at once, in the background, and
        keeps a picture of it the moment it shows (balloon_shot, with the tray's
        colours then in balloon_colours). A balloon stays about ten seconds;
        a test that first waits for an icon colour, a screenshot at a time on
        a busy machine, may look only after it is gone, so a test that expects
        one calls this before the action that shows it."""

        def watch():
            if self.rect("wait-balloon", str(int(timeout * 1000))) is None:
                return
            path = self.screenshot(label)
            self.balloon_shot = path
            self.balloon_colours = self.tray_colours(path)

        self.balloon_shot = self.balloon_colours = None
        self._balloon_watch = threading.Thread(target=watch, daemon=True)
        self._balloon_watch.start()

    def balloon_shown(self, label, timeout=60):
        """Waits until the tray shows a balloon (the shell's balloon window,
        found by the driver) and keeps a picture of it; after watch_balloon,
        waits for what that watch saw."""
        if self._balloon_watch is not None:
            watch, self._balloon_watch = self._balloon_watch, None
            # The watch may have started long before; it ends within its own
            # time limit.
            watch.join()
            if self.balloon_shot:
                print(f"balloon screenshot: {self.balloon_shot} (tray colours {self.balloon_colours})", flush=True)
            return self.balloon_shot is not None
        balloon = self.rect("wait-balloon", str(int(timeout * 1000)))
        if balloon:
            self.balloon_shot = self.screenshot(label)
            print(f"balloon screenshot: {self.balloon_shot}", flush=True)
        return balloon is not None

    def exit_clean(self):
        """Exit from the menu: the program ends, no child program is left
        running and the icon is gone from the tray."""
        self.command("ID_CMD_EXIT")
        check(self.driver("wait-no-window", "60000").returncode == 0, "Exit ends the program")
        wait_for(lambda: self.count("plinkex.exe") == 0 and self.count("polipo.exe") == 0, 30,
                 what="no plinkex.exe or polipo.exe is left running")
        wait_for(lambda: not any(self.colours("after-exit").values()), 30, what="the icon is gone from the tray")

    def close(self):
        """Ends everything the session started; its folder (the prefix, the
        start folder, the records) stays only when keep is set (a failed
        case, see runner.py)."""
        if self in OPEN:
            OPEN.remove(self)
        if self.desktop and self.desktop.poll() is None:
            self.driver("command", ids.IDS["ID_CMD_EXIT"])  # Pelmar may have ended already
        subprocess.run(wineserver_argv("-k"), env=self.env, capture_output=True)
        subprocess.run(wineserver_argv("-w"), env=self.env, capture_output=True)
        if self.desktop:
            try:
                self.desktop.wait(20)
            except subprocess.TimeoutExpired:
                self.desktop.kill()
        if self.xvfb:
            self.xvfb.close()
        if self.keep:
            print(f"the case's prefix, start folder and records are kept in {self.dir}", flush=True)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # --- settings -----------------------------------------------------------
    def connect_config(self, password="secret pw", **extra):
        stored = self.stored_password(password)
        if stored is None:
            raise Failure("pelmar-passwd.exe could not make a stored password")
        values = dict(user="alice", pwd=stored, default_server="Zeta;127.0.0.1;z", server_port="2222",
                      auto_connect="0", auto_openie="0")
        values.update(extra)
        self.write_config(self.appdata_config, **values)


def pause(seconds):
    """An absence is checked by waiting: give a wrong outcome the time to show."""
    time.sleep(seconds)
