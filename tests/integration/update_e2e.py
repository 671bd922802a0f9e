#!/usr/bin/env python3
"""Updates with the real programs: Pelmar.exe under Wine with the real
plinkex.exe and polipo.exe, a throw-away sshd on 127.0.0.1 that logs each
forwarding, and an update server of the test's own on a loopback port that
only the tunnel reaches: its name (updates.pelmar.test) and the names the
tables add are mapped to 127.0.0.1 by a private hosts file bound over
/etc/hosts in a mount namespace of the test's own (as routing_e2e.py does),
and polipo sends the update name through the tunnel (no rule, no table
names it). A key pair is made by the test with the native pelmar-sign; its
public half goes into site.ini beside the program.

  tables: at the connection a signed manifest names a new domestic table;
    it is fetched through the tunnel, checked and put in use, and the next
    request of a name only it holds goes direct, with no restart. Then, each
    asked for with 检查更新, a wrong hash, a wrong signature, a replayed
    manifest, a download cut short and a table that does not load: each
    leaves the table and the tunnel as they were, and the log says why. A
    leftover download file (read-only) does not stop the next good update.
  route_query: 路由查询 answers for a rule, a table entry, a CN address and a
    foreign name; a screenshot of each answer is kept.
  self_update: Pelmar installed by the setup of this version, connected,
    learns of a newer one from the setup scripts/package builds with a higher
    version; a setup whose hash does not match is refused; the good one is
    installed with 安装新版本: Pelmar exits (the user's proxy settings given
    back), the setup installs silently, and the new version runs, connected,
    with the old settings and host keys.

    update_e2e.py --bin BUILD/bin --work BUILD/updates CASE
"""

import hashlib
import http.server
import os
import re
import shutil
import socketserver
import stat
import subprocess
import sys
import tempfile
import threading
import time

UPDATES = "updates.pelmar.test"  # the update server: through the tunnel only
NEWLY = "newly.pelmar.test"      # a name only the updated table holds
THIRD = "third.pelmar.test"      # a name only the third table holds
ABROAD = "abroad.pelmar.test"    # no rule, in no table: through the tunnel
RULED = "ruled.pelmar.test"      # the user's rule sends it direct

if os.environ.get("PELMAR_UPDATE_HOSTS") is None:
    hosts = tempfile.NamedTemporaryFile("w", prefix="pelmar-hosts-", delete=False)
    hosts.write(f"127.0.0.1 localhost {UPDATES} {NEWLY} {THIRD} {ABROAD} {RULED} www.baidu.com\n"
                "::1 localhost ip6-localhost\n")
    hosts.close()
    os.chmod(hosts.name, 0o644)
    script = (f"mount --bind {hosts.name} /etc/hosts && exec env PELMAR_UPDATE_HOSTS={hosts.name} "
              + " ".join(["'%s'" % a.replace("'", "'\\''") for a in [sys.executable] + sys.argv]))
    code = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script]).returncode
    os.unlink(hosts.name)
    sys.exit(code)

from pelmar_test import servers  # noqa: E402
from pelmar_test.checks import check, stays_away, wait_for  # noqa: E402
from pelmar_test.install_session import UNINSTALL_KEY, InstallSession, project_version, setup_program  # noqa: E402
from pelmar_test.resources import IDS, STRINGS  # noqa: E402
from pelmar_test.restore_session import BalloonWatch  # noqa: E402
from pelmar_test.runner import run  # noqa: E402
from pelmar_test.session import INTERNET_SETTINGS  # noqa: E402
from pelmar_test.wine import winpath  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class UpdateSession(InstallSession):
    account = "pelmar-update"
    sshd_log_level = "DEBUG1"


class UpdateOrigin:
    """The distributor's server: files by path, each served whole, cut short
    (its Content-Length promising more) or not at all; every request kept
    with its Via field (polipo's, when it came through the proxy)."""

    def __init__(self):
        self.files, self.cut, self.requests = {}, {}, []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                origin.requests.append({"path": self.path, "via": self.headers.get("Via"),
                                        "host": self.headers.get("Host")})
                body = origin.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body[:origin.cut.get(self.path, len(body))])

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://{UPDATES}:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def fetch(url, *extra, timeout=20):
    return servers.curl("-x", "http://127.0.0.1:8123", *extra, url, timeout=timeout)


def native_sign(s):
    return os.path.join(os.path.dirname(s.bin), "native-tools", "pelmar-sign")


def make_table(work, date, names):
    """A domestic table of these names, made by the build's converter."""
    d = tempfile.mkdtemp(dir=work)
    listing = "".join(f"server=/{n}/114.114.114.114\n" for n in names)
    with open(os.path.join(d, "list.conf"), "w") as f:
        f.write(listing)
    with open(os.path.join(d, "PROVENANCE"), "w") as f:
        f.write(f"upstream test\ncommit 0123456789abcdef\ndate {date}\nlicence none\nlines {len(names)}\n"
                f"sha256 {hashlib.sha256(listing.encode()).hexdigest()}\n")
    open(os.path.join(d, "additions.txt"), "w").close()
    out = os.path.join(d, "domestic-domains.dat")
    subprocess.run([sys.executable, os.path.join(ROOT, "polipo", "domestic_table.py"), os.path.join(d, "PROVENANCE"),
                    os.path.join(d, "list.conf"), os.path.join(d, "additions.txt"), out], check=True,
                   stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def signed_manifest(s, key, sequence, items):
    """A manifest of (name, version, content, url[, sha256]) items, signed
    with the private key file by OpenSSL (Ed25519 on its own; pelmar-sign
    never writes a hash other than the file's, which these tests need)."""
    body = f"pelmar-manifest 1\nsequence {sequence}\ndate 2026-09-01\n"
    for name, version, content, url, *sha in items:
        body += (f"item {name} {version} 2026-09-01 {len(content)} "
                 f"{sha[0] if sha else hashlib.sha256(content).hexdigest()} {url}\n")
    work = tempfile.mkdtemp(dir=s.work)
    with open(key) as f:
        seed = next(line.split()[1] for line in f if line.startswith("ed25519 "))
    with open(os.path.join(work, "key.der"), "wb") as f:
        f.write(bytes.fromhex("302e020100300506032b657004220420" + seed))  # PKCS #8 of an Ed25519 seed
    with open(os.path.join(work, "body"), "w") as f:
        f.write(body)
    subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", os.path.join(work, "key.der"), "-out",
                    os.path.join(work, "key.pem")], check=True, capture_output=True)
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", os.path.join(work, "key.pem"), "-rawin", "-in",
                          os.path.join(work, "body")], check=True, capture_output=True).stdout
    shutil.rmtree(work, ignore_errors=True)
    return (body + "signature " + sig.hex() + "\n").encode()


def said(s, name, *values, since=0):
    """The log's lines after `since` that are the string `name` (its %ls
    filled with values where given, anything otherwise)."""
    pattern = re.escape(STRINGS[name])
    for v in values:
        pattern = pattern.replace(re.escape("%ls"), re.escape(v), 1)
    pattern = pattern.replace(re.escape("%ls"), ".*").replace(re.escape("%d"), r"\d+").replace(re.escape("%u"), r"\d+")
    return [t for t in log_lines(s)[since:] if re.fullmatch(pattern, t)]


def log_lines(s):
    """pelmar.log's texts without their timestamps (RealSession.log_texts
    checks each line for passwords too, once at the end is enough)."""
    path = os.path.join(os.path.dirname(s.appdata_config), "pelmar.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8-sig", errors="replace") as f:
        return [line[24:].rstrip("\n") for line in f]


def setup_keys(s, origin):
    key = os.path.join(s.dir, "distributor.key")
    public = subprocess.run([native_sign(s), "keygen", key], check=True, capture_output=True, text=True).stdout.strip()
    set_site(os.path.join(s.start, "site.ini"), update_manifest_url=origin.url("/manifest.txt"),
             update_public_key=public)
    return key


def set_site(path, **values):
    """Sets keys of site.ini's [site] section, in their place."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for name, value in values.items():
        lines = [l for l in lines if not l.startswith(name + "=")]
        lines.insert(lines.index("[site]") + 1, f"{name}={value}")
    with open(path, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")


def route_of(s, name):
    """Through 8123: "tunnel" when the SSH server was asked to forward to it
    (its log says so), "direct" when not."""
    before = s.forwardings(name)
    rc, out, err = fetch(f"http://{name}:{s.web.port}/")
    check(rc == 0 and out == servers.WebServer.PAGE, f"{name} loads through 8123 {err.strip()}")
    time.sleep(0.3)  # the server's log line of a forwarding
    return "tunnel" if s.forwardings(name) > before else "direct"


def case_tables(s):
    origin = UpdateOrigin()
    try:
        key = setup_keys(s, origin)
        table1 = make_table(s.work, "2026-09-01", [NEWLY, "baidu.com"])
        origin.files["/t1.dat"] = table1
        origin.files["/manifest.txt"] = signed_manifest(s, key, 10, [
            ("domestic-domains", "2026-09-01", table1, origin.url("/t1.dat"))])
        s.configure(auto_connect="1", proxy_mode="bypass_cn")
        updates = os.path.join(os.path.dirname(s.appdata_config), "updates")
        s.launch()
        check(s.wait_colour("green", "connected", timeout=120), "connected")
        # The look at the connection: fetched, checked, put in use.
        check(wait_for(lambda: said(s, "IDS_LOG_TABLE_IN_USE"), 60, interval=0.5),
              "the new table is in use (the log says so)")
        for line in log_lines(s):
            if line.startswith("更新"):
                print("log:", line, flush=True)
        fetched = [r for r in origin.requests if r["path"] in ("/manifest.txt", "/t1.dat")]
        check(len(fetched) >= 2 and all(r["via"] for r in fetched) and s.forwardings(UPDATES) >= 2,
              f"the manifest and the table came through polipo and the tunnel (Via {fetched[0]['via']!r}, "
              f"{s.forwardings(UPDATES)} forwardings of {UPDATES})")
        check(route_of(s, NEWLY) == "direct", f"{NEWLY}, which only the new table holds, goes direct at once")
        check(route_of(s, ABROAD) == "tunnel", f"{ABROAD} goes through the tunnel")
        with open(os.path.join(updates, "domestic-domains.dat"), "rb") as f:
            check(f.read() == table1, "the table in use in %APPDATA%\\Pelmar\\updates is the new one")

        def refused(what, serve, line, *values):
            mark = len(log_lines(s))
            serve()
            s.command("ID_CMD_CHECK_UPDATES")
            got = wait_for(lambda: said(s, line, *values, since=mark), 60, interval=0.5)
            check(got, f"{what}: the log says why ({STRINGS[line]})")
            print(f"{what}: {got[0] if got else '-'}", flush=True)
            check(route_of(s, NEWLY) == "direct" and route_of(s, ABROAD) == "tunnel",
                  f"{what}: the table and the tunnel are as they were")
            with open(os.path.join(updates, "domestic-domains.dat"), "rb") as f:
                check(f.read() == table1, f"{what}: the file in use is unchanged")
            check(not [n for n in os.listdir(updates) if n.endswith(".part")], f"{what}: no download left behind")

        table2 = make_table(s.work, "2026-09-02", [THIRD])
        origin.files["/t2.dat"] = table2
        refused("a wrong hash", lambda: origin.files.__setitem__("/manifest.txt", signed_manifest(s, key, 11, [
            ("domestic-domains", "2026-09-02", table2, origin.url("/t2.dat"), hashlib.sha256(b"other").hexdigest())])),
            "IDS_LOG_ITEM_REFUSED", "domestic-domains", "2026-09-02", STRINGS["IDS_WHY_HASH"])
        other = os.path.join(s.dir, "other.key")
        subprocess.run([native_sign(s), "keygen", other], check=True, capture_output=True)
        refused("a wrong signature", lambda: origin.files.__setitem__("/manifest.txt", signed_manifest(s, other, 12, [
            ("domestic-domains", "2026-09-02", table2, origin.url("/t2.dat"))])), "IDS_LOG_MANIFEST_REFUSED")
        # The first manifest again, byte for byte.
        first = signed_manifest(s, key, 10, [("domestic-domains", "2026-09-01", table1, origin.url("/t1.dat"))])
        refused("a replayed manifest", lambda: origin.files.__setitem__("/manifest.txt", first),
                "IDS_LOG_MANIFEST_REFUSED", origin.url("/manifest.txt"),
                STRINGS["IDS_WHY_REPLAY"].replace("%ls", "10", 1).replace("%ls", "11", 1))
        origin.files["/t2cut.dat"] = table2
        origin.cut["/t2cut.dat"] = len(table2) // 3
        refused("a download cut short", lambda: origin.files.__setitem__("/manifest.txt", signed_manifest(s, key, 13, [
            ("domestic-domains", "2026-09-02", table2, origin.url("/t2cut.dat"))])), "IDS_LOG_ITEM_REFUSED",
            "domestic-domains", "2026-09-02")
        # Signed and whole, but no table polipo can load: its two names, of
        # one length, changed places.
        good = make_table(s.work, "2026-09-03", ["aa.pelmar.test", "bb.pelmar.test"])
        n = len("test.pelmar.aa")
        broken = good[:-2 * n] + good[-n:] + good[-2 * n:-n]
        origin.files["/bad.dat"] = broken
        refused("a table that does not load", lambda: origin.files.__setitem__("/manifest.txt", signed_manifest(
            s, key, 14, [("domestic-domains", "2026-09-03", broken, origin.url("/bad.dat"))])),
            "IDS_LOG_TABLE_NOT_LOADED", "domestic-domains", "2026-09-03")

        # A download an earlier run left, read-only, then a good table.
        leftover = os.path.join(updates, "domestic-domains.77.1.0.part")
        with open(leftover, "wb") as f:
            f.write(table2[:100])
        os.chmod(leftover, stat.S_IREAD)
        table3 = make_table(s.work, "2026-09-04", [NEWLY, THIRD])
        origin.files["/t3.dat"] = table3
        mark = len(log_lines(s))
        origin.files["/manifest.txt"] = signed_manifest(s, key, 15, [
            ("domestic-domains", "2026-09-04", table3, origin.url("/t3.dat"))])
        s.command("ID_CMD_CHECK_UPDATES")
        check(wait_for(lambda: said(s, "IDS_LOG_TABLE_IN_USE", since=mark), 60, interval=0.5),
              "after a leftover download, the next good table is put in use")
        check(said(s, "IDS_LOG_LEFTOVERS_REMOVED", since=mark), "the leftover is removed, and the log says so")
        check(not os.path.exists(leftover), "the leftover is gone")
        check(route_of(s, THIRD) == "direct", f"{THIRD}, of the third table, goes direct")
        with open(os.path.join(updates, "domestic-domains.dat.previous"), "rb") as f:
            check(f.read() == table1, "the table before it is kept to fall back to")
        for line in s.log_texts()[-12:]:
            if line.startswith("更新"):
                print("log:", line, flush=True)
        s.exit_clean()
    finally:
        origin.close()


def case_route_query(s):
    """路由查询 in bypass_cn: a name the user's rule sends direct, a name
    under an entry of the domestic table (typed as a web address), an
    address in a CN range, a foreign name, and text that is no host. Each
    answer is read back from the dialog and kept in a screenshot."""
    s.configure(auto_connect="1", proxy_mode="bypass_cn")
    with open(os.path.join(os.path.dirname(s.appdata_config), "rules.txt"), "w") as f:
        f.write(f"# the test's rules\ndirect {RULED}\n")
    s.launch()
    check(s.wait_colour("green", "connected", timeout=120), "connected")
    s.command("ID_CMD_ROUTE_QUERY")
    check(s.driver("wait-dialog", "route", "30000").returncode == 0, "路由查询 opens")
    built_in = subprocess.run(["sed", "-n", "2p", os.path.join(s.start, "domestic-domains.dat")],
                              capture_output=True, text=True).stdout.split()[1]
    cases = [
        (f"www.{RULED}", ["直接连接", "规则文件 rules.txt 第 2 行：" + RULED]),
        ("https://news.baidu.com/s?wd=x", ["news.baidu.com", "直接连接", f"国内域名表的条目 baidu.com（表的日期 {built_in}，内置）"]),
        ("223.5.5.5", ["直接连接", "CN 地址段 223.0.0.0-223.15.255.255"]),
        ("www.google.com", ["经过 SSH 隧道", f"不在规则、国内域名表和 CN 地址表中（表的日期 {built_in}，内置）"]),
        ("not a host", ["不是有效的域名或地址"]),
    ]
    waiting = STRINGS["IDS_ROUTE_WAITING"]
    for typed, parts in cases:
        s.driver("set-text", "route", str(IDS["IDC_ROUTE_HOST"]), typed)
        s.driver("click", "route", str(IDS["IDC_ROUTE_ASK"]))
        answer = wait_for(lambda: (lambda t: t if t and t != waiting else None)(
            s.out("get-text", "route", str(IDS["IDC_ROUTE_RESULT"]))), 20, interval=0.3,
            what=f"an answer for {typed}")
        print(f"{typed!r}:\n  {answer}", flush=True)
        for part in parts:
            check(part in answer, f"the answer for {typed} says {part!r}")
        shot = s.screenshot("route-" + re.sub(r"[^a-z0-9]+", "-", typed.lower()).strip("-"))
        print(f"  screenshot: {shot}", flush=True)
    s.driver("click", "route", "2")
    check(s.driver("wait-no-dialog", "route", "10000").returncode == 0, "关闭 closes it")
    s.exit_clean()


def newer_setup(arch):
    """The setup of a version above this one (its last number one more) for
    the tree's architecture, built by scripts/package from a tree of that
    version."""
    parts = project_version().split(".")
    version = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])
    started = time.monotonic()
    r = subprocess.run([os.path.join(ROOT, "scripts", "package"), arch], env=dict(os.environ, PELMAR_VERSION=version),
                       capture_output=True, text=True)
    print(f"scripts/package {arch} with PELMAR_VERSION={version}: exit {r.returncode} in "
          f"{time.monotonic() - started:.0f} s", flush=True)
    check(r.returncode == 0, f"scripts/package builds the setup of {version}" + ("" if r.returncode == 0 else
                                                                                 ": " + r.stderr[-800:]))
    return version, setup_program(version, arch)


def host_keys(s):
    """The host keys the SSH client stored (PuTTY's cache in the registry)."""
    r = s.wine("reg", "query", r"HKCU\Software\SimonTatham\PuTTY\SshHostKeys")
    return sorted(line.strip() for line in r.stdout.splitlines() if "REG_SZ" in line)


def case_self_update(s):
    """Pelmar of this version, installed by its setup and connected, learns
    of a newer version from the manifest (a balloon); a setup whose hash
    does not match and one named in a manifest of another key are refused;
    the good one is installed with 安装新版本 and the new version runs,
    connected, with the old settings and host keys."""
    arch = s.arch()
    item = "setup-" + arch
    newer, newer_path = newer_setup(arch)
    with open(newer_path, "rb") as f:
        setup = f.read()
    origin = UpdateOrigin()
    try:
        location = s.install(setup=setup_program(arch=arch))
        folder = s.unix(location)
        s.start = folder  # Pelmar runs from where it was installed
        key = setup_keys(s, origin)
        s.wine("reg", "add", INTERNET_SETTINGS, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "10.1.2.3:3128", "/f")
        s.wine("reg", "add", INTERNET_SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f")
        s.configure(auto_connect="0", auto_openie="1", proxy_mode="global")
        with open(s.appdata_config, "rb") as f:
            settings = f.read()
        name = f"Pelmar-{newer}-setup-{arch}.exe"
        origin.files["/" + name] = setup
        # First a manifest whose setup hash is not the file's.
        origin.files["/manifest.txt"] = signed_manifest(s, key, 1, [
            (item, newer, setup, origin.url("/" + name), hashlib.sha256(b"not the setup").hexdigest())])
        s.launch([winpath(os.path.join(folder, "Pelmar.exe"))])
        watch = BalloonWatch(s)
        s.command("ID_CMD_CONNECT")
        check(s.wait_colour("green", "connected", timeout=120), "Pelmar of this version connects")
        check(wait_for(lambda: said(s, "IDS_LOG_NEW_VERSION", newer, project_version()), 60, interval=0.5),
              f"the log names the newer version {newer}")
        balloon = STRINGS["IDS_NEW_VERSION_BALLOON"].replace("%ls", newer)
        check(wait_for(lambda: balloon in watch.seen, 30, interval=0.3,
                       otherwise=lambda: print(f"balloons: {watch.seen}", flush=True)), f"a balloon tells of it: {balloon}")
        print(f"balloons: {watch.seen}", flush=True)
        watch.close()
        keys = host_keys(s)
        check(keys, f"the SSH client stored the server's host key ({keys})")

        mark = len(log_lines(s))
        s.command("ID_CMD_INSTALL_UPDATE")
        check(wait_for(lambda: said(s, "IDS_LOG_ITEM_REFUSED", item, newer, STRINGS["IDS_WHY_HASH"],
                                    since=mark), 60, interval=0.5),
              "a setup whose hash does not match is refused, and the log says so")
        check(s.driver("wait-window", "1000").returncode == 0, "Pelmar runs on")

        # The next start learns of the same version again, and says nothing.
        s.exit_clean()
        mark = len(log_lines(s))
        s.launch([winpath(os.path.join(folder, "Pelmar.exe"))])
        watch = BalloonWatch(s)
        s.command("ID_CMD_CONNECT")
        check(s.wait_colour("green", "connected after a new start", timeout=120), "connected after a new start")
        check(wait_for(lambda: said(s, "IDS_LOG_NEW_VERSION", newer, project_version(), since=mark), 60, interval=0.5),
              "the new start's look finds the newer version too")
        stays_away(lambda: balloon in watch.seen, 12, "no balloon tells of the same version again: once per version")
        print(f"balloons: {watch.seen}", flush=True)
        watch.close()

        other = os.path.join(s.dir, "other.key")
        subprocess.run([native_sign(s), "keygen", other], check=True, capture_output=True)
        origin.files["/manifest.txt"] = signed_manifest(s, other, 2, [(item, newer, setup, origin.url("/" + name))])
        mark = len(log_lines(s))
        fetches = len([r for r in origin.requests if r["path"] == "/" + name])
        s.command("ID_CMD_CHECK_UPDATES")
        check(wait_for(lambda: said(s, "IDS_LOG_MANIFEST_REFUSED", since=mark), 60, interval=0.5),
              "a manifest of another key naming the setup is refused")
        check(len([r for r in origin.requests if r["path"] == "/" + name]) == fetches,
              "the setup such a manifest names is never fetched")

        # The good one: fetched through the tunnel, checked, started; Pelmar exits.
        origin.files["/manifest.txt"] = signed_manifest(s, key, 3, [(item, newer, setup, origin.url("/" + name))])
        mark = len(log_lines(s))
        s.command("ID_CMD_CHECK_UPDATES")
        check(wait_for(lambda: said(s, "IDS_LOG_MANIFEST_ACCEPTED", since=mark), 60, interval=0.5), "the manifest is taken")
        started = time.monotonic()
        s.command("ID_CMD_INSTALL_UPDATE")
        check(wait_for(lambda: said(s, "IDS_LOG_SETUP_READY", since=mark), 120, interval=0.5),
              "the setup is fetched and checked")
        check(wait_for(lambda: said(s, "IDS_LOG_STOPPED", since=mark), 60, interval=0.5), "the old Pelmar exits")
        lines = log_lines(s)[mark:]
        stopped = lines.index(STRINGS["IDS_LOG_STOPPED"])
        check(STRINGS["IDS_LOG_SYSTEM_PROXY_GIVEN_BACK"] in lines[stopped:],
              "the old one gave the user's proxy settings back as it exited")
        via = [r for r in origin.requests if r["path"] == "/" + name]
        check(via and all(r["via"] for r in via) and s.forwardings(UPDATES) >= 1, "the setup came through the tunnel")
        # The setup installs over the folder and starts the new one, which
        # connects as the old one was.
        check(wait_for(lambda: said(s, "IDS_LOG_UPDATED", project_version(), newer, since=mark), 180, interval=1),
              f"the new Pelmar says it was updated from {project_version()} to {newer}")
        print(f"updated and started again in {time.monotonic() - started:.0f} s", flush=True)
        check(s.wait_colour("green", "connected again", timeout=120), "the new version runs, connected")
        check(s.reg(UNINSTALL_KEY, "DisplayVersion") == newer, f"the installed version is {newer}")
        rc, out, err = servers.curl("-x", "http://127.0.0.1:8123", s.web.url)
        check(rc == 0 and out == servers.WebServer.PAGE, f"a page through the new one's tunnel {err.strip()}")
        with open(s.appdata_config, "rb") as f:
            check(f.read() == settings, "the settings are the old ones, unchanged")
        check(host_keys(s) == keys, "the host keys survived")
        for line in log_lines(s)[mark:]:
            print("log:", line, flush=True)
        s.exit_clean()
        check(s.reg(INTERNET_SETTINGS, "ProxyServer") == "10.1.2.3:3128", "the user's proxy setting is theirs again")
    finally:
        origin.close()


if __name__ == "__main__":
    run(globals(), UpdateSession, "update-")
