#!/usr/bin/env python3
"""A browser that stops reading: fetches a large body through a SOCKS5 listener,
reads only its first bytes, then reads nothing for a while as the memory of the
tunnel process is sampled, and finally reads the rest at full speed.

    slow_reader.py SOCKS_PORT HTTP_PORT PATH SIZE SHA256 PID [PAUSE_S]

PID is the tunnel process's (Linux) id. Prints one line per second of the
pause ("t=.. rss=.. KiB") and at the end "baseline_kib=N", "peak_kib=N",
"growth_kib=N", "rest_read_s=N" (the time to read the rest), "received=N"
and "intact=0|1" (the body's length and SHA-256
against SIZE and SHA256). Exits 1 only when the SOCKS handshake fails.
"""
import hashlib
import socket
import sys
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    socks_port, http_port, path, size, digest, pid = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                                      int(sys.argv[4]), sys.argv[5], int(sys.argv[6]))
    pause = float(sys.argv[7]) if len(sys.argv) > 7 else 20.0
    baseline = rss_kib(pid)
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=60)
    # A small receive buffer, as a slow browser's would fill: what the tunnel
    # cannot hand over stays with it.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        print("SOCKS greeting refused")
        return 1
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + http_port.to_bytes(2, "big"))
    reply = s.recv(10)
    if reply[:2] != b"\x05\x00":
        print("SOCKS connect refused: %r" % reply)
        return 1
    s.sendall(b"GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        piece = s.recv(4096)
        if not piece:
            break
        head += piece
    body = bytearray(head.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in head else b"")
    peak = baseline
    start = time.monotonic()
    while time.monotonic() - start < pause:
        time.sleep(1)
        r = rss_kib(pid)
        peak = max(peak, r)
        print("t=%.0f rss=%d KiB" % (time.monotonic() - start, r), flush=True)
    resumed = time.monotonic()
    while True:
        piece = s.recv(1 << 20)
        if not piece:
            break
        body += piece
        peak = max(peak, rss_kib(pid))
    s.close()
    print("rest_read_s=%.1f" % (time.monotonic() - resumed))
    print("baseline_kib=%d" % baseline)
    print("peak_kib=%d" % peak)
    print("growth_kib=%d" % (peak - baseline))
    print("received=%d" % len(body))
    print("intact=%d" % (len(body) == size and hashlib.sha256(body).hexdigest() == digest))
    return 0


if __name__ == "__main__":
    sys.exit(main())
