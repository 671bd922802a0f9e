#!/usr/bin/env python3
"""Request/response exchanges inside one CONNECT tunnel against the same
exchanges as plain proxy requests, through polipo and one SOCKS parent.

Run by tests/bench/exchanges, which builds what it needs. Everything listens on
127.0.0.1 on free ports. The origin answers each request in one write with
TCP_NODELAY (plain HTTP/1.1 with keep-alive, and the same over TLS), so that
nothing but the proxies and the parent can make an exchange wait. The SOCKS
parents, in turn:

  - microsocks, which relays through a 1 KiB buffer with Nagle's algorithm:
    the second piece of an answer waits for the acknowledgement of the first;
  - plinkex.exe under Wine, logged in to a private loopback sshd with a key
    (proxy_bench.py's sshd), with its shipped -C;
  - OpenSSH's "ssh -C -D" to the same sshd: the anchor for plinkex.

Per parent and proxy (each proxy with an instance of the parent of its own;
this tree's native polipo; with --against an older
commit's beside it in the same rounds; and polipo.exe under Wine, the program
that ships with plinkex; with --against-plinkex an older plinkex.exe is one
more parent, measured right after today's), each workload runs EXCHANGES exchanges in sequence
on one client connection:

  - "plain B": absolute-form GETs with an answer of B bytes, the client a
    small one of this script (TCP_NODELAY);
  - "tunnel B": the same GETs in origin form inside one CONNECT tunnel;
  - "curl http" / "curl https": curl fetching EXCHANGES URLs of 2000 bytes on
    one connection through the proxy, in the clear and over TLS through
    CONNECT, as a browser fetches a site's objects.

"SOCKS alone" is the same exchange sequence straight through the parent's
SOCKS listener: the floor under both; "direct" the same without any proxy
(for curl, https). Workloads take turns within each round
(the order rotates every round); figures are medians over the rounds, beside
each ratio the lowest and highest ratio of a single round. Targets: tunnel
at most 1.5x plain through the same parent; through plinkex at most 1.1x
through ssh -D, for the same exchanges.

    exchanges_bench.py POLIPO POLIPO_EXE PLINKEX_EXE WINE_RUN
        [--against OLD_POLIPO --against-plinkex OLD_PLINKEX_EXE --against-name NAME]
        (BENCH_ROUNDS=5, BENCH_EXCHANGES=200, BENCH_SIZES="100 2000 16384",
         BENCH_PARENTS="microsocks plinkex ssh", BENCH_WINE_POLIPO=1)
"""
import argparse
import asyncio
import multiprocessing
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from longlink_pool import socks_connect  # noqa: E402
from longlink_tunnels import host_key_fingerprint, read_response, start_tunnel  # noqa: E402
from proxy_bench import ENV, Procs, free_port, start_microsocks, start_sshd, wait_port, write  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
EXCHANGES = int(os.environ.get("BENCH_EXCHANGES", "200"))
SIZES = [int(s) for s in os.environ.get("BENCH_SIZES", "100 2000 16384").split()]
PARENTS = os.environ.get("BENCH_PARENTS", "microsocks plinkex ssh").split()
WINE_POLIPO = os.environ.get("BENCH_WINE_POLIPO", "1") == "1"
CURL_SIZE = 2000
PARENT_NAMES = {"microsocks": "microsocks", "plinkex": "plinkex.exe (Wine)", "ssh": "OpenSSH ssh -C -D",
                "plink": "plinkex.exe before (Wine)"}  # "plink": start_tunnel's other program
OURS, EXE, ALONE, DIRECT = "polipo (ours)", "polipo.exe (Wine)", "SOCKS alone", "direct (no proxy)"
LIMIT_TUNNEL, LIMIT_SSH = 1.5, 1.1


# ---------------------------------------------------------------- the origin

async def answer(reader, writer):
    """GET /B (a query is ignored): B bytes, head and body in one write."""
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            size = int(head.split(b" ", 2)[1].split(b"?")[0].rsplit(b"/", 1)[1])
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + b"x" * size)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, IndexError):
        pass
    finally:
        writer.close()


def serve_origin(work, ports, ready):
    """The origin in a process of its own, so that the clients here do not
    share its interpreter: plain on ports[0], TLS on ports[1]."""
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(work, "cert.pem"), os.path.join(work, "key.pem"))

    async def main():
        # asyncio sets TCP_NODELAY on every connection it accepts.
        plain = await asyncio.start_server(answer, "127.0.0.1", 0)
        secure = await asyncio.start_server(answer, "127.0.0.1", 0, ssl=tls)
        ports[0] = plain.sockets[0].getsockname()[1]
        ports[1] = secure.sockets[0].getsockname()[1]
        ready.set()
        await asyncio.Event().wait()

    asyncio.run(main())


# ---------------------------------------------------------------- clients

def sequence(s, buf, target, origin_port, size):
    """EXCHANGES exchanges on s; seconds."""
    request = b"GET %s/%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, size, origin_port)
    start = time.monotonic()
    for _ in range(EXCHANGES):
        s.sendall(request)
        buf = read_response(s, buf)
    return time.monotonic() - start


def proxy_connection(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def plain(port, origin_port, size):
    with proxy_connection(port) as s:
        return sequence(s, b"", b"http://127.0.0.1:%d" % origin_port, origin_port, size)


def open_tunnel(s, authority):
    """Asks the proxy on s for a CONNECT tunnel to authority (b"host:port");
    returns the bytes that came behind its answer."""
    s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority))
    buf = b""
    while b"\r\n\r\n" not in buf:
        piece = s.recv(4096)
        if not piece:
            raise RuntimeError("no answer to CONNECT")
        buf += piece
    head, buf = buf.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("CONNECT: %r" % head[:200])
    return buf


def tunnel(port, origin_port, size):
    with proxy_connection(port) as s:
        buf = open_tunnel(s, b"127.0.0.1:%d" % origin_port)
        return sequence(s, buf, b"", origin_port, size)


def socks_alone(socks, origin_port, size):
    with socks_connect(socks, origin_port) as s:
        return sequence(s, b"", b"", origin_port, size)


def direct(origin_port, size):
    with proxy_connection(origin_port) as s:
        return sequence(s, b"", b"", origin_port, size)


def curl(port, origin_port, scheme):
    """curl fetching EXCHANGES URLs on one connection through the proxy (none
    when port is None)."""
    url = "%s://127.0.0.1:%d/%d?[1-%d]" % (scheme, origin_port, CURL_SIZE, EXCHANGES)
    # The bodies go to standard output, one line per transfer to standard error.
    cmd = ["curl", "-sS", "-k", "--max-time", "300"] + (["-x", "http://127.0.0.1:%d" % port] if port else []) + [
        "-w", "%{stderr}BENCH %{http_code} %{size_download} %{num_connects}\\n", url]
    start = time.monotonic()
    out = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV, timeout=400)
    took = time.monotonic() - start
    lines = [l.split()[1:] for l in out.stderr.decode().split("\n") if l.startswith("BENCH ")]
    good = [l for l in lines if l[:2] == ["200", str(CURL_SIZE)]]
    connects = sum(int(l[2]) for l in lines)
    if out.returncode != 0 or len(good) != EXCHANGES or connects > 2:
        raise RuntimeError("curl %s: %d good answers, %d connections, %s" % (scheme, len(good), connects,
                                                                             out.stderr.decode()[-300:]))
    return took


# ---------------------------------------------------------------- proxies

def start_polipo(procs, work, program, socks, name, runner=None):
    d = os.path.join(work, name)
    os.makedirs(d)
    port = free_port()
    write(os.path.join(d, "pconfig"), 'proxyAddress = "127.0.0.1"\nproxyPort = %d\nsocksParentProxy = "127.0.0.1:%d"\n'
          'socksProxyType = socks5\n' % (port, socks))
    p = procs.start(name, ([runner] if runner else []) + [program, "-c", "pconfig"], cwd=d)
    wait_port(port, p, name, guard=120)
    return port, p


def start_parent(kind, procs, work, args, sshd):
    """One instance of the parent: (its SOCKS port, its process)."""
    if kind == "microsocks":
        return start_microsocks(procs, work), procs.items[-1][1]
    sshd_port, userkey, ppk, fingerprint = sshd
    return start_tunnel(kind, procs, args, work, sshd_port, userkey, ppk, fingerprint)


# ---------------------------------------------------------------- measuring

def workloads():
    out = []
    for size in SIZES:
        out += [("plain %d" % size, "plain", size), ("tunnel %d" % size, "tunnel", size)]
    return out + [("curl http", "curl", "http"), ("curl https", "curl", "https")]


def measure(proxies, socks, origin_ports):
    """{(proxy, workload): [seconds per round]}"""
    jobs = []
    for name, port in proxies.items():
        for label, kind, arg in workloads():
            if kind == "curl":
                origin = origin_ports[1] if arg == "https" else origin_ports[0]
                jobs.append(((name, label), lambda p=port, o=origin, a=arg: curl(p, o, a)))
            else:
                run = plain if kind == "plain" else tunnel
                jobs.append(((name, label), lambda p=port, s=arg, f=run: f(p, origin_ports[0], s)))
    for size in SIZES:
        jobs.append(((ALONE, "tunnel %d" % size), lambda s=size: socks_alone(socks, origin_ports[0], s)))
        jobs.append(((DIRECT, "tunnel %d" % size), lambda s=size: direct(origin_ports[0], s)))
    jobs.append(((DIRECT, "curl https"), lambda: curl(None, origin_ports[1], "https")))
    for _, run in jobs:  # warm-up: connections, caches, the parent's channels
        run()
    samples = {}
    for r in range(ROUNDS):
        order = jobs[r % len(jobs):] + jobs[:r % len(jobs)]
        for key, run in order:
            samples.setdefault(key, []).append(run())
        print("  round %d/%d done" % (r + 1, ROUNDS), file=sys.stderr, flush=True)
    return samples


def spread(a, b):
    ratios = [x / y for x, y in zip(a, b)]
    return "%.2f-%.2f" % (min(ratios), max(ratios))


def report(results, proxies_of, parents):
    print()
    print("%d exchanges in sequence on one client connection; medians of %d rounds, seconds; "
          "beside each ratio its range over single rounds" % (EXCHANGES, ROUNDS))
    print("(\"tunnel B\" inside one CONNECT tunnel, \"plain B\" as plain proxy requests, answers of B bytes;")
    print(" curl: %d URLs of %d B, http as plain requests, https through CONNECT)" % (EXCHANGES, CURL_SIZE))
    checks = []
    for parent in parents:
        samples = results[parent]
        print()
        print("SOCKS parent: %s" % PARENT_NAMES[parent])
        anchor = results.get("ssh") if parent in ("plinkex", "plink") else None
        print("%-20s %-10s %9s %9s %16s   %s" % ("proxy", "answer", "plain s", "tunnel s", "tunnel/plain",
                                                  "/ ssh -D (plain, tunnel)" if anchor else ""))
        for name in proxies_of[parent]:
            rows = [(str(s), "plain %d" % s, "tunnel %d" % s) for s in SIZES] + [("curl", "curl http", "curl https")]
            for answer_label, pl, tu in rows:
                a, b = samples[(name, pl)], samples[(name, tu)]
                ma, mb = statistics.median(a), statistics.median(b)
                line = "%-20s %-10s %9.3f %9.3f %6.2f %9s" % (name, answer_label, ma, mb, mb / ma, spread(b, a))
                if anchor and (name, pl) in anchor:
                    ra = ma / statistics.median(anchor[(name, pl)])
                    rb = mb / statistics.median(anchor[(name, tu)])
                    line += "   %.2f %s, %.2f %s" % (ra, spread(a, anchor[(name, pl)]), rb, spread(b, anchor[(name, tu)]))
                    if name == OURS and parent == "plinkex":
                        checks.append((parent, "%s / ssh -D" % pl, ra, LIMIT_SSH))
                        checks.append((parent, "%s / ssh -D" % tu, rb, LIMIT_SSH))
                print(line)
                # curl's https also carries TLS's own work: shown, not held to the target.
                if name == OURS and parent in ("microsocks", "plinkex") and answer_label != "curl":
                    checks.append((parent, "%s / %s" % (tu, pl), mb / ma, LIMIT_TUNNEL))
        for name in (ALONE, DIRECT):
            for size in SIZES:
                m = statistics.median(samples[(name, "tunnel %d" % size)])
                print("%-20s %-10s %9s %9.3f" % (name, size, "-", m))
        print("%-20s %-10s %9s %9.3f" % (DIRECT, "curl", "-", statistics.median(samples[(DIRECT, "curl https")])))
    print()
    print("polipo (ours) against its targets:")
    for parent, what, value, limit in checks:
        print("%-12s %-28s %6.2f  <= %.1f  %s" % (parent, what, value, limit, "ok" if value <= limit else "MISSED"))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("polipo")
    parser.add_argument("polipo_exe")
    parser.add_argument("plinkex")
    parser.add_argument("wine_run")
    parser.add_argument("--against", help="another native polipo to run beside it (an older commit's build)")
    parser.add_argument("--against-plinkex", help="an older plinkex.exe, one more parent")
    parser.add_argument("--against-name", default="before")
    args = parser.parse_args()
    args.plink = args.against_plinkex and os.path.abspath(args.against_plinkex)
    PARENT_NAMES["plink"] = "plinkex.exe %s (Wine)" % args.against_name
    parents = []
    for p in PARENTS:
        parents += [p, "plink"] if p == "plinkex" and args.plink else [p]
    work = tempfile.mkdtemp(prefix="pelmar-exchanges-")
    procs = Procs(work)
    ctx = multiprocessing.get_context("fork")
    ports, ready = ctx.Array("i", 2), ctx.Event()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-keyout", os.path.join(work, "key.pem"), "-out", os.path.join(work, "cert.pem")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    origin = ctx.Process(target=serve_origin, args=(work, ports, ready), daemon=True)
    origin.start()
    results, proxies_of = {}, {}
    try:
        if not ready.wait(30):
            raise RuntimeError("the origin did not start")
        origin_ports = (ports[0], ports[1])
        sshd = None
        if set(parents) & {"plinkex", "plink", "ssh"}:
            sshd_port, userkey = start_sshd(procs, work)
            ppk = userkey + ".ppk"
            subprocess.run(["puttygen", userkey, "-O", "private", "-o", ppk], check=True,
                           stdin=subprocess.DEVNULL, capture_output=True)
            sshd = (sshd_port, userkey, ppk, host_key_fingerprint(work))
        for parent in parents:
            print("measuring through %s ..." % PARENT_NAMES[parent], file=sys.stderr, flush=True)
            # Each proxy has an instance of the parent of its own: the idle
            # connections one proxy keeps would otherwise be sockets that
            # plinkex looks at on every event of another's.
            programs = [(OURS, os.path.abspath(args.polipo), None)]
            if args.against:
                programs.append(("polipo " + args.against_name, os.path.abspath(args.against), None))
            if WINE_POLIPO:
                programs.append((EXE, os.path.abspath(args.polipo_exe), args.wine_run))
            socks, alone_proc = start_parent(parent, procs, work, args, sshd)
            running, proxies = [alone_proc], {}
            for name, program, runner in programs:
                its_socks, its_parent = start_parent(parent, procs, work, args, sshd)
                port, proc = start_polipo(procs, work, program, its_socks, "%s-%d" % (parent, len(running)), runner)
                running += [its_parent, proc]
                proxies[name] = port
            results[parent] = measure(proxies, socks, origin_ports)
            proxies_of[parent] = list(proxies)
            for p in reversed(running):
                procs.stop(p)
    finally:
        procs.stop_all()
        origin.terminate()
        shutil.rmtree(work, ignore_errors=True)
    report(results, proxies_of, parents)


if __name__ == "__main__":
    main()
