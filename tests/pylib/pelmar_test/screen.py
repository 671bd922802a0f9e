"""The X side of the tests: a private Xvfb display, screenshots, and colour
counts of parts of a screenshot (ImageMagick does the counting)."""

import os
import random
import re
import socket
import subprocess
import time

from .checks import Failure


class Display:
    """An Xvfb on a display number of its own, taken by the server's own lock
    file (/tmp/.X<n>-lock). Not -displayfd: that picks the first number whose
    abstract socket is free and takes no lock, and in a network namespace of
    its own (tests/fixed-ports) every abstract socket is free, so two servers
    would share a number and the second would unlink the first's socket file
    in /tmp/.X11-unix, which clients of other namespaces connect to."""

    FIRST, COUNT = 100, 900

    def __init__(self, size="800x600"):
        self.proc = None
        start = random.randrange(self.COUNT)
        for i in range(self.COUNT):
            n = self.FIRST + (start + i) % self.COUNT
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            proc = subprocess.Popen(
                ["Xvfb", f":{n}", "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
                start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            if self._serves(proc, n):
                self.proc, self.name = proc, f":{n}"
                return
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        raise Failure("no Xvfb display could be started")

    @staticmethod
    def _serves(proc, n, timeout=60):
        """Whether the server started on :n. One that finds the number taken
        ends at once, but not always before the other's socket answers: the
        lock file names the server that holds the number."""
        path = f"/tmp/.X11-unix/X{n}"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return False
            with socket.socket(socket.AF_UNIX) as s:
                if os.path.exists(path) and s.connect_ex(path) == 0:
                    return proc.poll() is None and Display._holder(n) == proc.pid
            time.sleep(0.05)
        return False

    @staticmethod
    def _holder(n):
        try:
            with open(f"/tmp/.X{n}-lock") as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def screenshot(display, path, window="root"):
    subprocess.run(["import", "-display", display, "-window", window, path], check=True, capture_output=True)
    return path


def histogram(path, region):
    """{(r, g, b): pixels} of a region (x, y, width, height) of an image."""
    x, y, width, height = region
    out = subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                          "-format", "%c", "histogram:info:-"],
                         capture_output=True, text=True, check=True).stdout
    counts = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\d+):\s*\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)", line)
        if m:
            colour = tuple(int(v) for v in m.group(2, 3, 4))
            counts[colour] = counts.get(colour, 0) + int(m.group(1))
    return counts
