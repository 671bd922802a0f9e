#!/usr/bin/env python3
"""Writes a hand-over frame for plinkex's -pwfile (plinkex/src/handover.h) to a
file, for the key login tests.

    write_handover.py OUT [LETTER=VALUE ...]

Each LETTER=VALUE is one record, in the order given (UTF-8 bytes; "p" takes
the value's Latin-1 bytes, as the tray client sends a password). "-" as OUT
writes to standard output.
"""
import sys


def frame(records):
    out = bytearray(b"\x1aplinkex-handover-1\n")
    for letter, value in records:
        data = value.encode("latin-1" if letter == "p" else "utf-8")
        out += letter.encode() + str(len(data)).encode() + b":" + data + b"\n"
    out += b".0:\n"
    return bytes(out)


def main():
    records = []
    for arg in sys.argv[2:]:
        letter, _, value = arg.partition("=")
        records.append((letter, value))
    data = frame(records)
    if sys.argv[1] == "-":
        sys.stdout.buffer.write(data)
    else:
        with open(sys.argv[1], "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
