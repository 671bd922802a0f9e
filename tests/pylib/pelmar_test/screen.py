"""The X side of the tests: a private Xvfb display, screenshots, and colour
counts of parts of a screenshot (ImageMagick does the counting)."""

import os
import re
import select
import subprocess

from .checks import Failure


class Display:
    """An Xvfb that picks a free display number itself (-displayfd), so two
    tests starting at once never end up on one display."""

    def __init__(self, size="800x600"):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        try:
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], 60)
                if not ready:
                    break
                piece = os.read(read_end, 16)
                if not piece:
                    break
                number += piece
        finally:
            os.close(read_end)
        if not number.strip().isdigit():
            self.close()
            raise Failure("no Xvfb display could be started")
        self.name = ":" + number.strip().decode()

    def close(self):
        if self.proc.poll() is None:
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
