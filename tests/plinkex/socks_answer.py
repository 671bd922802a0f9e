#!/usr/bin/env python3
"""What a SOCKS listener answers a connect request, and when.

    socks_answer.py SOCKS_PORT VERSION TARGET_PORT

Asks for 127.0.0.1:TARGET_PORT (SOCKS 4 or 5, no authentication) and prints
one line "code=N then=closed|open after_s=S": the answer's status byte
(SOCKS 5 0 success, 1 general failure; SOCKS 4 90 granted, 91 rejected),
whether the listener closed the connection within 5 s of the answer, and the
seconds from the request to the answer. Prints "code=none" when the
connection closed without an answer.
"""
import socket
import struct
import sys
import time


def read_exact(s, n):
    data = b""
    while len(data) < n:
        piece = s.recv(n - len(data))
        if not piece:
            break
        data += piece
    return data


def main():
    port, version, target = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        if version == 5:
            s.sendall(b"\x05\x01\x00")
            if read_exact(s, 2) != b"\x05\x00":
                print("code=none")
                return
            request, answer_size = b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target), 10
        else:
            request, answer_size = b"\x04\x01" + struct.pack(">H", target) + socket.inet_aton("127.0.0.1") + b"\0", 8
        start = time.monotonic()
        s.sendall(request)
        answer = read_exact(s, answer_size)
        took = time.monotonic() - start
        if len(answer) < answer_size:
            print("code=none")
            return
        s.settimeout(5)
        try:
            closed = s.recv(1) == b""
        except socket.timeout:
            closed = False
        print("code=%d then=%s after_s=%.3f" % (answer[1], "closed" if closed else "open", took))


if __name__ == "__main__":
    main()
