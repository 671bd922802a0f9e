#!/usr/bin/env python3
"""A TCP relay in front of an sshd that offers only AES-GCM, whose packets
carry their length in the clear: it hands the client the first SPLITS
encrypted packets longer than 32 KB in two parts, all but the last byte,
then that byte half a second later. A client that stops reading its
connection while it holds more than 32 KB of unprocessed input waits there
for the rest of that packet forever.

    split_relay.py LISTEN_PORT SERVER_PORT SPLITS REPORT_FILE

Serves one connection at a time; REPORT_FILE gets one line per packet split.
"""
import socket
import sys
import threading
import time

from socks_answer import read_exact as read_up_to

# Long enough that the part the client holds is over 32 KB even after it
# has taken the packet's first cipher block.
LONG_PACKET = 32 * 1024 + 32
GCM_TAG = 16
SSH_MSG_NEWKEYS = 21


def read_exact(s, n):
    data = read_up_to(s, n)
    if len(data) < n:
        raise EOFError
    return data


def shut_both(a, b):
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def copy(src, dst):
    try:
        while True:
            piece = src.recv(65536)
            if not piece:
                break
            dst.sendall(piece)
    except OSError:
        pass
    shut_both(src, dst)


def server_to_client(server, client, splits, report):
    """The server's identification line, then packet by packet: plain ones
    up to the server's NEWKEYS, AES-GCM ones (length, body, tag) after it."""
    try:
        line = b""
        while not line.startswith(b"SSH-"):
            line = b""
            while not line.endswith(b"\n"):
                line += read_exact(server, 1)
            client.sendall(line)
        encrypted = False
        while True:
            head = read_exact(server, 4)
            length = int.from_bytes(head, "big")
            if length > 256 * 1024:
                raise ValueError("not an AES-GCM packet length: %d" % length)
            packet = head + read_exact(server, length + (GCM_TAG if encrypted else 0))
            if encrypted and len(packet) > LONG_PACKET and splits[0] > 0:
                splits[0] -= 1
                client.sendall(packet[:-1])
                time.sleep(0.5)
                client.sendall(packet[-1:])
                with open(report, "a") as f:
                    f.write("split a packet of %d bytes before its last byte\n" % len(packet))
            else:
                client.sendall(packet)
            if not encrypted and packet[5] == SSH_MSG_NEWKEYS:
                encrypted = True
    except (EOFError, OSError, ValueError) as e:
        with open(report, "a") as f:
            f.write("server side ended: %s\n" % (str(e) or type(e).__name__))
    shut_both(server, client)


def main():
    listen_port, server_port, splits, report = int(sys.argv[1]), int(sys.argv[2]), [int(sys.argv[3])], sys.argv[4]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(4)
    while True:
        client, _ = listener.accept()
        server = socket.create_connection(("127.0.0.1", server_port))
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        up = threading.Thread(target=copy, args=(client, server), daemon=True)
        down = threading.Thread(target=server_to_client, args=(server, client, splits, report), daemon=True)
        up.start()
        down.start()
        down.join()
        up.join()
        client.close()
        server.close()


if __name__ == "__main__":
    main()
