#!/usr/bin/env python3
"""plinkex.exe on loopback to a private sshd (-C), and a browser that pauses:
tests/plinkex/slow_reader.py run again and again through the one tunnel, each
time reading the first bytes of a 16 MiB body, pausing, then reading the rest
at full speed. Prints each download's outcome and the count of those that did
not arrive whole. A tunnel that stops reading its SSH connection after such a
pause shows as "intact=0" after about 45 s (the keepalives then end it).
Not part of scripts/test: a reproducer for that stall (see the issue notes);
keep a core busy beside it to make it likelier.

    slow_reader_stress.py PLINKEX_EXE [DOWNLOADS=24] [PAUSE_S=3]
"""
import hashlib
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import longlink_tunnels as lt  # noqa: E402
from proxy_bench import Procs, start_sshd  # noqa: E402


def in_prefix(pid, prefix):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return ("WINEPREFIX=" + prefix).encode() in f.read().split(b"\0")
    except OSError:
        return False


def main():
    exe = os.path.abspath(sys.argv[1])
    downloads = int(sys.argv[2]) if len(sys.argv) > 2 else 24
    pause = sys.argv[3] if len(sys.argv) > 3 else "3"
    work = tempfile.mkdtemp(prefix="pelmar-slow-")
    procs = Procs(work)
    ctx = multiprocessing.get_context("fork")
    port, ready = ctx.Value("i", 0), ctx.Event()
    origin = ctx.Process(target=lt.serve_origin, args=(port, ready), daemon=True)
    origin.start()
    ready.wait(30)
    digest = hashlib.sha256(lt.Handler.bulk).hexdigest()

    class Args:
        wine_run = os.path.join(HERE, "..", "wine-run")
        plinkex = exe

    try:
        sshd_port, userkey = start_sshd(procs, work)
        ppk = userkey + ".ppk"
        subprocess.run(["puttygen", userkey, "-O", "private", "-o", ppk], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        socks, tunnel = lt.start_tunnel("plinkex", procs, Args, work, sshd_port, userkey, ppk,
                                        lt.host_key_fingerprint(work))
        # Under Wine the program is a Linux process named after its file
        # (the kernel keeps 15 characters); the reader samples its memory.
        # Ours is the one in the exe's prefix (tests/wine-run's choice).
        prefix = os.environ.get("PELMAR_WINEPREFIX") or os.path.join(os.path.dirname(os.path.dirname(exe)),
                                                                     "wineprefix")
        found = subprocess.run(["pgrep", "-x", os.path.basename(exe)[:15]], capture_output=True,
                               text=True).stdout.split()
        pid = next((int(p) for p in found if in_prefix(int(p), prefix)), tunnel.pid)
        cut = 0
        for i in range(downloads):
            run = subprocess.run([sys.executable, os.path.join(HERE, "..", "plinkex", "slow_reader.py"), str(socks),
                                  str(port.value), "bulk", str(len(lt.Handler.bulk)), digest, str(pid), pause],
                                 capture_output=True, text=True, timeout=300)
            values = dict(l.split("=", 1) for l in run.stdout.splitlines() if "=" in l and not l.startswith("t="))
            whole = values.get("intact") == "1"
            cut += not whole
            print("download %d: intact=%s rest_read_s=%s received=%s" % (
                i + 1, values.get("intact"), values.get("rest_read_s"), values.get("received")), flush=True)
            if not whole:  # what the reader said last
                print("  " + " | ".join((run.stdout + run.stderr).strip().splitlines()[-3:]), flush=True)
            if tunnel.poll() is not None:
                print("plinkex.exe ended")
                break
        print("not whole: %d of %d" % (cut, i + 1))
    finally:
        procs.stop_all()
        origin.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
