#!/usr/bin/env python3
"""The client's layers point one way: every #include "..." of a client source
names a header of its own layer or of one below it; and no files include each
other round a circle (a file and its header, x.cpp and x.h, count as one).
Prints each include that points up and each circle, and exits 1 if there is
one.

    check_layers.py SOURCE_DIR
"""

import os
import re
import sys

# Lowest first. A folder may include from its own level and every level below.
LAYERS = {
    "core": 0, "res": 0,                      # platform header, process-wide values, identifiers
    "config": 1, "tray": 1, "disk": 1, "log": 1,  # foundations
    "tunnel": 2, "update": 2,                 # services
    "app": 3,                                 # the UI thread
}
# Programs of their own and what they may use.
PROGRAMS = {"tools": 2}  # pelmar-sign uses the manifest of update/


def main(root):
    owner = {}
    for folder in LAYERS:
        for name in os.listdir(os.path.join(root, folder)):
            if name.endswith((".h", ".hpp")):
                owner[name] = folder
    problems = 0
    checked = 0
    uses = {}  # "folder/x" -> the "folder/y" it includes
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
                    unit = os.path.splitext(path)[0]
                    used = target + "/" + os.path.splitext(os.path.basename(m.group(1)))[0]
                    if used != unit:
                        uses.setdefault(unit, set()).add(used)
                    if LAYERS[target] > level:
                        print(f"{path}:{number}: includes {m.group(1)} of {target}/, a layer above {folder}/")
                        problems += 1
    circles = circles_of(uses)
    for circle in circles:
        print("include circle: " + " -> ".join(circle + circle[:1]))
    print(f"{checked} includes checked, {problems} pointing up, {len(circles)} circles")
    return 1 if problems or circles else 0


def circles_of(uses):
    """The files that reach themselves through their includes, one list per
    circle (Tarjan's strongly connected components of more than one file)."""
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(unit):
        index[unit] = low[unit] = len(index)
        stack.append(unit)
        on.add(unit)
        for used in sorted(uses.get(unit, ())):
            if used not in index:
                visit(used)
                low[unit] = min(low[unit], low[used])
            elif used in on:
                low[unit] = min(low[unit], index[used])
        if low[unit] == index[unit]:
            component = []
            while True:
                member = stack.pop()
                on.discard(member)
                component.append(member)
                if member == unit:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for unit in sorted(uses):
        if unit not in index:
            visit(unit)
    return found


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
