#!/usr/bin/env python3
"""The servers the probe test (server_probe_test.exe) is run against, all on
one port of different loopback addresses, inside a network namespace and a
mount namespace of the test's own (only loopback exists there; a private
hosts file names 127.0.0.1 "probe-ssh.test"; the resolver points at
127.0.0.1, where nothing answers, so an unknown name fails without any query
leaving the namespace):

    127.0.0.1   a real sshd with its own config and host key
    127.0.0.2   nothing: refused
    127.0.0.3   a listener that answers with an HTTP error (not SSH)
    127.0.0.4   a listener that accepts and says nothing
    127.0.0.5   a listener that accepts and closes at once
    127.0.0.6   a listener that sends an SSH line and records what it hears
    127.0.0.7   a server with lines before its SSH line (the protocol allows it)
    127.0.0.10 to .21  silent listeners counting the connections open at once

    probe_servers.py BIN_DIR SOURCE_DIR

Runs the test program under Wine with a prefix of its own (its wineserver
makes the sockets, so it must live in this namespace) and checks afterwards
that the recording listener heard nothing from any probe. Needs root.
"""

import os
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

NS_MARK = "PELMAR_PROBE_NAMESPACE"


def enter_namespace():
    if os.environ.get(NS_MARK):
        return
    if os.geteuid() != 0:
        print("FAILED: needs root (network namespace, sshd)", flush=True)
        sys.exit(1)
    env = dict(os.environ, **{NS_MARK: "1"})
    os.execvpe("unshare", ["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), *sys.argv[1:]], env)


def bind_private_files(work):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n127.0.0.1 probe-ssh.test\n")
    resolv = os.path.join(work, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    for private, system in ((hosts, "/etc/hosts"), (resolv, "/etc/resolv.conf")):
        subprocess.run(["mount", "--bind", private, system], check=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Listeners:
    """Every listener but sshd, on one selector thread."""

    def __init__(self, port, record_path):
        self.port = port
        self.record_path = record_path
        self.sel = selectors.DefaultSelector()
        self.stop = threading.Event()
        self.silent_open = 0
        self.silent_peak = 0
        self.heard = []   # bytes each recorded connection sent
        self.lock = threading.Lock()
        self.listen("127.0.0.3", self.on_text)
        self.listen("127.0.0.4", self.on_silent)
        self.listen("127.0.0.5", self.on_close)
        self.listen("127.0.0.6", self.on_record)
        self.listen("127.0.0.7", self.on_preamble)
        for last in range(10, 22):
            self.listen(f"127.0.0.{last}", self.on_counted)
        self.write_record()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def listen(self, address, handler):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, self.port))
        s.listen(64)
        s.setblocking(False)
        self.sel.register(s, selectors.EVENT_READ, ("accept", handler))

    def write_record(self):
        with self.lock:
            text = f"connections {len(self.heard)}\nbytes {sum(self.heard)}\n"
        tmp = self.record_path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.record_path)

    def run(self):
        while not self.stop.is_set():
            for key, _ in self.sel.select(0.1):
                kind, handler = key.data
                if kind == "accept":
                    try:
                        conn, _ = key.fileobj.accept()
                    except BlockingIOError:
                        continue
                    conn.setblocking(False)
                    handler(conn)
                else:
                    handler(key.fileobj)

    def watch(self, conn, on_data):
        self.sel.register(conn, selectors.EVENT_READ, ("data", on_data))

    def drop(self, conn):
        try:
            self.sel.unregister(conn)
        except (KeyError, ValueError):
            pass
        conn.close()

    def on_text(self, conn):
        conn.send(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        self.watch(conn, lambda c: self.drain(c))

    def drain(self, conn, heard=None, ended=None):
        """Reads what the peer sends (its size to heard) until it closes;
        then drops the connection and calls ended."""
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        if data:
            if heard:
                heard(len(data))
            return
        self.drop(conn)
        if ended:
            ended()

    def on_silent(self, conn):
        self.watch(conn, lambda c: self.drain(c))

    def on_close(self, conn):
        conn.close()

    def on_preamble(self, conn):
        conn.send(b"Welcome to the test service\r\nplease wait\r\nSSH-2.0-Preamble_1.0\r\n")
        self.watch(conn, lambda c: self.drain(c))

    def on_record(self, conn):
        conn.send(b"SSH-2.0-Recorder_1.0\r\n")
        box = {"bytes": 0}

        def heard(n):
            box["bytes"] += n

        def ended():
            with self.lock:
                self.heard.append(box["bytes"])
            self.write_record()

        self.watch(conn, lambda c: self.drain(c, heard, ended))

    def on_counted(self, conn):
        with self.lock:
            self.silent_open += 1
            self.silent_peak = max(self.silent_peak, self.silent_open)

        def ended():
            with self.lock:
                self.silent_open -= 1

        self.watch(conn, lambda c: self.drain(c, ended=ended))

    def close(self):
        self.stop.set()
        self.thread.join(5)


def start_sshd(work, port):
    key = os.path.join(work, "host_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    config = os.path.join(work, "sshd_config")
    with open(config, "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {key}\nPidFile {work}/sshd.pid\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
                "UsePAM no\nLogLevel VERBOSE\nMaxStartups 50\n")
    os.makedirs("/run/sshd", exist_ok=True)
    log = open(os.path.join(work, "sshd.log"), "a")
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=subprocess.DEVNULL, stderr=log,
                            start_new_session=True)
    for _ in range(200):
        with socket.socket() as s:
            s.settimeout(0.2)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return proc
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("sshd did not start; see " + log.name)


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    enter_namespace()
    bin_dir, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="pelmar-probe-")
    prefix = os.path.join(os.path.dirname(bin_dir), "wineprefix-probe")
    sshd = listeners = None
    try:
        bind_private_files(work)
        port = free_port()
        sshd = start_sshd(work, port)
        record = os.path.join(work, "recorded")
        listeners = Listeners(port, record)
        env = dict(os.environ, PELMAR_WINEPREFIX=prefix, PELMAR_PROBE_PORT=str(port),
                   PELMAR_PROBE_RECORD=winpath(record))
        env.pop("DISPLAY", None)
        rc = subprocess.run([os.path.join(source, "tests", "wine-run"),
                             os.path.join(bin_dir, "server_probe_test.exe")], env=env).returncode
        with open(record) as f:
            recorded = dict(line.split() for line in f)
        print(f"the recording listener: {recorded['connections']} probe connections, "
              f"{recorded['bytes']} bytes heard from them", flush=True)
        print(f"silent listeners: at most {listeners.silent_peak} connections open at once", flush=True)
        if rc == 0 and int(recorded["connections"]) == 0:
            print("FAILED: the recording listener saw no probe", flush=True)
            rc = 1
        # Twelve silent hosts in one batch: exactly as many at once as the
        # probes allow (6), never more.
        if listeners.silent_peak != 6:
            print("FAILED: the silent hosts were not probed six at a time", flush=True)
            rc = 1
        if int(recorded["bytes"]) != 0:
            print("FAILED: a probe sent something", flush=True)
            rc = 1
        with open(os.path.join(work, "sshd.log"), errors="replace") as f:
            lines = [line.strip() for line in f if "127.0.0.1" in line]
        print(f"sshd logged {len(lines)} lines about the probes' connections, e.g.:", flush=True)
        for line in lines[:3]:
            print("  " + line, flush=True)
        return rc
    finally:
        if listeners:
            listeners.close()
        if sshd:
            sshd.terminate()
            sshd.wait(10)
        subprocess.run(["bash", "-c", f". '{source}/tests/wine-prefix.sh' && pelmar_wine_stop '{prefix}'"])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
