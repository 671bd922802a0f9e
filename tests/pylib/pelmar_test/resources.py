"""The identifiers of res/resource.h (commands, messages, controls, strings),
read from the header itself so the tests never carry copies."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
HEADER = os.path.join(ROOT, "res", "resource.h")


def _read(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"#define\s+([A-Z_][A-Z0-9_]*)\s+\(?(-?\d+)\)?", line)
            if m:
                values[m.group(1)] = int(m.group(2))
    return values


IDS = _read(HEADER)
globals().update(IDS)

# Dialog buttons of the system, not in the header.
IDOK, IDCANCEL = 1, 2


def _read_strings(path):
    """NAME -> text of the string table of res/pelmar.rc (UTF-8)."""
    strings = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'\s*(IDS_[A-Z0-9_]+)\s+"((?:[^"\\]|\\.)*)"', line)
            if m:
                strings[m.group(1)] = m.group(2)
    return strings


STRINGS = _read_strings(os.path.join(ROOT, "res", "pelmar.rc"))
