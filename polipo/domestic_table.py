#!/usr/bin/env python3
"""Converts the community list of domestic domains into polipo's table.

    domestic_table.py PROVENANCE LIST ADDITIONS OUT

PROVENANCE is polipo/china-domains/PROVENANCE (upstream, commit, date,
licence, line count, SHA-256); LIST the vendored dnsmasq file it describes;
ADDITIONS polipo/domestic-additions.txt. The list's SHA-256 and line count
must match the provenance, else nothing is written. Every name is checked
and lower-cased as the router compares names (ASCII letters, digits, '-' and
'_' in labels of 1 to 63, at most 253 in all, a last label that is not all
digits); a name below another one in the table is dropped, since the shorter
one covers it.

The table, as polipo's DomainTable reads it: a text head of "name value"
lines ending in an empty line
    pelmar-domestic-domains 1 / date YYYY-MM-DD / source ... / names N / bytes B
then N + 1 little-endian 32-bit offsets into the B bytes that follow, which
hold the names with their labels reversed ("com.baidu" for baidu.com), in
ascending byte order; name i is the bytes from offset i to offset i + 1.

Also usable on its own to make a table for tests or for an update from any
list of this form (PROVENANCE then describes that list).
"""
import hashlib
import os
import re
import sys

LINE = re.compile(r"server=/([^/]+)/[0-9.]+")
LABEL = re.compile(r"[a-z0-9_-]{1,63}")


def fail(why):
    raise SystemExit("domestic_table.py: " + why)


def read_provenance(path):
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, value = line.partition(" ")
                out[name] = value.strip()
    for key in ("upstream", "commit", "date", "licence", "lines", "sha256"):
        if not out.get(key):
            fail("%s names no %s" % (path, key))
    return out


def canonical(name, where):
    name = name.strip().lower().rstrip(".")
    labels = name.split(".")
    if not name or len(name) > 253 or not all(LABEL.fullmatch(l) for l in labels) or labels[-1].isdigit():
        fail("%s: %r is no domain name" % (where, name))
    return name


def read_list(path, provenance):
    with open(path, "rb") as f:
        data = f.read()
    got = hashlib.sha256(data).hexdigest()
    if got != provenance["sha256"]:
        fail("%s has SHA-256 %s, not the %s its provenance names" % (path, got, provenance["sha256"]))
    lines = data.decode("ascii").splitlines()
    if len(lines) != int(provenance["lines"]):
        fail("%s has %d lines, not %s" % (path, len(lines), provenance["lines"]))
    names = []
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):  # upstream's disabled entries
            continue
        m = LINE.fullmatch(line)
        if not m:
            fail("%s line %d: not a server=/DOMAIN/ADDRESS line" % (path, number))
        names.append(canonical(m.group(1), "%s line %d" % (path, number)))
    return names


def read_additions(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, _, reason = line.partition(" ")
            if not reason.strip():
                fail("%s line %d: %s has no reason" % (path, number, name))
            out.append(canonical(name, "%s line %d" % (path, number)))
    return out


def reversed_labels(name):
    return ".".join(reversed(name.split(".")))


def main():
    if len(sys.argv) != 5:
        fail("usage: domestic_table.py PROVENANCE LIST ADDITIONS OUT")
    provenance_path, list_path, additions_path, out = sys.argv[1:5]
    provenance = read_provenance(provenance_path)
    listed = read_list(list_path, provenance)
    additions = read_additions(additions_path)
    names = set(listed)
    already = [n for n in additions if n in names]
    names.update(additions)
    # A name below another entry adds nothing: the shorter entry covers it.
    def covered(name):
        labels = name.split(".")
        return any(".".join(labels[i:]) in names for i in range(1, len(labels)))
    kept = sorted((reversed_labels(n).encode("ascii") for n in names if not covered(n)))
    blob = b"".join(kept)
    offsets = [0]
    for k in kept:
        offsets.append(offsets[-1] + len(k))
    head = ("pelmar-domestic-domains 1\ndate %s\nsource %s %s (%s), %d additions\nnames %d\nbytes %d\n\n"
            % (provenance["date"], re.sub(r"^https?://(www\.)?github\.com/", "", provenance["upstream"]),
               provenance["commit"][:12], provenance["licence"].split(" (")[0], len(additions), len(kept),
               len(blob))).encode()
    body = b"".join(o.to_bytes(4, "little") for o in offsets) + blob
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(head + body)
    os.replace(tmp, out)
    print("domestic_table.py: %d names of the list, %d additions (%d already listed: %s), %d below another "
          "entry dropped; %d in the table, %d bytes"
          % (len(listed), len(additions), len(already), " ".join(already) or "none", len(names) - len(kept),
             len(kept), len(head) + len(body)))


if __name__ == "__main__":
    main()
