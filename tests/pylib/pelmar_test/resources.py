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
