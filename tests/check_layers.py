#!/usr/bin/env python3
"""The client's layers point one way: every #include "..." of a client source
names a header of its own layer or of one below it. Prints each include that
points up and exits 1 if there is one.

    check_layers.py SOURCE_DIR
"""

import os
import re
import sys

# Lowest first. A folder may include from its own level and every level below.
LAYERS = {
    "core": 0, "res": 0,                      # platform header, process-wide values, identifiers
    "config": 1, "tray": 1, "disk": 1, "log": 1,  # foundations
    "tunnel": 2,                              # services
    "app": 3,                                 # the UI thread
}
# Programs of their own and what they may use.
PROGRAMS = {"tools": 1}


def main(root):
    owner = {}
    for folder in LAYERS:
        for name in os.listdir(os.path.join(root, folder)):
            if name.endswith((".h", ".hpp")):
                owner[name] = folder
    problems = 0
    checked = 0
    for folder, level in list(LAYERS.items()) + list(PROGRAMS.items()):
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if not name.endswith((".h", ".cpp", ".rc")):
                continue
            path = os.path.join(folder, name)
            with open(os.path.join(root, path), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m:
                        continue
                    checked += 1
                    target = owner.get(os.path.basename(m.group(1)))
                    if target is None:
                        continue  # a header of the same folder that is not a module's (e.g. icons), or external
                    if LAYERS[target] > level:
                        print(f"{path}:{number}: includes {m.group(1)} of {target}/, a layer above {folder}/")
                        problems += 1
    print(f"{checked} includes checked, {problems} pointing up")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
