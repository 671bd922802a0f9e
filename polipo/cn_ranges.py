#!/usr/bin/env python3
"""Converts the pinned country ranges into polipo's CN address table.

    cn_ranges.py PIN TARBALL OUT

PIN is polipo/cn-ranges.pin (package, version, integrity); TARBALL the
package as npm packs it. The tarball's SHA-512 must match the pin's
integrity, else nothing is written. The CN rows of the IPv4 and IPv6 files
are merged where they touch and written as ParseCnTable reads them: a text
head ("pelmar-cn-ranges 1", "date", "source", "v4 N", "v6 M", an empty line),
then the ranges as big-endian start and end addresses, ascending.
"""
import base64
import csv
import hashlib
import io
import ipaddress
import os
import re
import sys
import tarfile


def read_pin(path):
    pin = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, value = line.partition(" ")
                pin[name] = value.strip()
    return pin


def ranges(tar, name, version):
    member = tar.extractfile("package/geo-whois-asn-country-%s.csv" % name)
    rows = []
    for row in csv.reader(io.TextIOWrapper(member, "ascii")):
        if len(row) >= 3 and row[2].strip() == "CN":
            a, b = ipaddress.ip_address(row[0].strip()), ipaddress.ip_address(row[1].strip())
            if a.version != version or b.version != version or int(a) > int(b):
                raise SystemExit("cn_ranges.py: bad row %r" % row)
            rows.append((int(a), int(b)))
    rows.sort()
    merged = []
    for a, b in rows:
        if merged and a <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], b))
        else:
            merged.append((a, b))
    return merged


def main():
    pin_path, tarball, out = sys.argv[1:4]
    pin = read_pin(pin_path)
    algo, _, want = pin["integrity"].partition("-")
    with open(tarball, "rb") as f:
        data = f.read()
    got = base64.b64encode(hashlib.new(algo, data).digest()).decode()
    if got != want:
        raise SystemExit("cn_ranges.py: %s does not match the pinned integrity of %s %s"
                         % (tarball, pin["package"], pin["version"]))
    m = re.match(r"^\d+\.\d+\.(\d{4})(\d{2})(\d{2})", pin["version"])
    date = "%s-%s-%s" % m.groups() if m else pin["version"]
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        v4 = ranges(tar, "ipv4", 4)
        v6 = ranges(tar, "ipv6", 6)
    head = ("pelmar-cn-ranges 1\ndate %s\nsource %s %s (CC BY 4.0 by the NRO)\nv4 %d\nv6 %d\n\n"
            % (date, pin["package"], pin["version"], len(v4), len(v6))).encode()
    body = bytearray()
    for a, b in v4:
        body += a.to_bytes(4, "big") + b.to_bytes(4, "big")
    for a, b in v6:
        body += a.to_bytes(16, "big") + b.to_bytes(16, "big")
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(head + bytes(body))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
