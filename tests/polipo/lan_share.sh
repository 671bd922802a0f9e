#!/usr/bin/env bash
# Sharing the proxy with the local network, for real across two network
# namespaces this test makes: "machine" runs the proxy (on 127.0.0.1:8123 as
# always), a SOCKS5 parent (microsocks on 127.0.0.1) and a page server on
# 127.0.0.1 for its own clients; "device" is another computer of the local
# network with a page server of its own (the same page, standing for the
# internet: the machine's loopback is not the device's), joined to it
# by a veth pair with private addresses (10.77.0.1/24 and .2, fd77::1/64 and
# ::2) and also with addresses outside the local network's ranges
# (198.51.100.1/24 and .2, a documentation range) on the same link.
#
#   lan_share.sh POLIPO [LAUNCHER RUNNER]
#
# With LAUNCHER (pelmar-proxy-launch.exe) and RUNNER (tests/wine-run),
# polipo.exe runs under Wine, started and told by the tray client's own
# launcher through the channel it gives the proxy.
#
# Checks: not shared, the device's
# connection to 10.77.0.1:8123 finds nobody; after "lan on" on the proxy's
# channel (-p) it fetches the page through 10.77.0.1:8123 and through
# [fd77::1]:8123, while a client at 198.51.100.2 (not a local network's
# address) is closed at once without a byte (the time is printed); loopback
# is served all along; the SOCKS parent stays unreachable from the device;
# the PAC asked for at the machine's address names that address;
# after "lan off" a kept-alive connection of the device is closed within a
# second or two and new ones find nobody again. Needs root.
set -uo pipefail

POLIPO=$(readlink -f "$1") LAUNCHER=${2:+$(readlink -f "$2")} RUNNER=${3:+$(readlink -f "$3")}
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root (network namespaces)"; exit 0; }
WORK=$(mktemp -d /tmp/pelmar-lan.XXXXXX)
M=pelmar-m-$$ D=pelmar-d-$$
failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
inm() { ip netns exec "$M" "$@"; }
ind() { ip netns exec "$D" "$@"; }

cleanup() {
  [ -n "${POLIPO_PID:-}" ] && kill "$POLIPO_PID" 2>/dev/null
  exec 9>&- 2>/dev/null
  [ -n "${SOCKS_PID:-}" ] && kill "$SOCKS_PID" 2>/dev/null
  [ -n "${HTTP_PID:-}" ] && kill "$HTTP_PID" 2>/dev/null
  [ -n "${DEVICE_HTTP_PID:-}" ] && kill "$DEVICE_HTTP_PID" 2>/dev/null
  if [ -n "$RUNNER" ]; then
    inm bash -c ". '$(dirname "$RUNNER")/wine-prefix.sh' && pelmar_wine_stop '$WORK/prefix'" >/dev/null 2>&1
  fi
  wait 2>/dev/null
  ip netns del "$M" 2>/dev/null; ip netns del "$D" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$M" && ip netns add "$D" || { echo "FAIL: cannot make network namespaces"; exit 1; }
inm ip link set lo up; ind ip link set lo up
# Link-local addresses are usable at once (no duplicate detection).
for ns in "$M" "$D"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0; done
ip link add vm$$ netns "$M" type veth peer name vd$$ netns "$D"
inm ip addr add 10.77.0.1/24 dev vm$$; ind ip addr add 10.77.0.2/24 dev vd$$
inm ip addr add 198.51.100.1/24 dev vm$$; ind ip addr add 198.51.100.2/24 dev vd$$
inm ip -6 addr add fd77::1/64 dev vm$$ nodad; ind ip -6 addr add fd77::2/64 dev vd$$ nodad
inm ip link set vm$$ up; ind ip link set vd$$ up

# The page and the SOCKS parent live on the machine's loopback only.
mkdir -p "$WORK/www"; head -c 300000 /dev/urandom > "$WORK/www/page.bin"
# Started without a shell between (ip netns exec becomes the program), so
# that the pids are theirs and the cleanup ends them.
ip netns exec "$M" python3 -m http.server --bind 127.0.0.1 --directory "$WORK/www" 8080 >/dev/null 2>&1 &
HTTP_PID=$!
ip netns exec "$D" python3 -m http.server --bind 10.77.0.2 --directory "$WORK/www" 8080 >/dev/null 2>&1 &
DEVICE_HTTP_PID=$!
ip netns exec "$M" microsocks -i 127.0.0.1 -p 10060 >/dev/null 2>&1 &
SOCKS_PID=$!
cat > "$WORK/pconfig" <<CONF
proxyAddress = "127.0.0.1"
proxyPort = 8123
socksParentProxy = "127.0.0.1:10060"
socksProxyType = socks5
verbose = true
CONF
mkfifo "$WORK/control"
if [ -n "$LAUNCHER" ]; then
  # The tray client's launcher starts polipo.exe under Wine (a prefix of its
  # own, made inside the machine's namespace) and tells it what to share.
  cp "$POLIPO" "$WORK/polipo.exe"
  (cd "$WORK" && exec ip netns exec "$M" env PELMAR_WINEPREFIX="$WORK/prefix" "$RUNNER" "$LAUNCHER" \
    "$(printf 'Z:%s' "${WORK//\//\\}")" < "$WORK/control" > "$WORK/polipo.log" 2>&1) &
else
  # The channel from the starting program: a pipe (here a FIFO) whose read
  # end only the proxy holds, named with -p.
  (cd "$WORK" && exec ip netns exec "$M" "$POLIPO" -c pconfig -p 3 3< "$WORK/control" > "$WORK/polipo.log" 2>&1) &
fi
POLIPO_PID=$!
exec 9>"$WORK/control"
send() { echo "$1" >&9; }

up() { inm bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }
for _ in $(seq 600); do
  up 127.0.0.1 8123 && up 127.0.0.1 10060 && up 127.0.0.1 8080 &&
    ip netns exec "$D" bash -c "exec 3<>/dev/tcp/10.77.0.2/8080" 2>/dev/null && break
  sleep 0.1
done
check "the proxy serves loopback" up 127.0.0.1 8123

fetch() {  # fetch NS PROXY: the page's bytes through PROXY (the device's own page for the device), or nothing
  local page=http://127.0.0.1:8080/page.bin
  [ "$1" = "$D" ] && page=http://10.77.0.2:8080/page.bin
  ip netns exec "$1" curl -s --max-time 10 -x "$2" "$page" -o "$WORK/got" 2>/dev/null \
    && cmp -s "$WORK/got" "$WORK/www/page.bin"
}
refused() { ! ind bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

# Not shared: nobody listens on the machine's network addresses.
check "not shared: 10.77.0.1:8123 finds nobody" refused 10.77.0.1 8123
nofetch() { ! fetch "$@"; }
check "not shared: the device fetches nothing" nofetch "$D" http://10.77.0.1:8123
check "not shared: loopback fetches the page" fetch "$M" http://127.0.0.1:8123

# The link-local addresses come with the link's carrier, on both sides.
for _ in $(seq 100); do
  inm ip -6 -o addr show dev vm$$ scope link | grep -v tentative | grep -q fe80 &&
    ind ip -6 -o addr show dev vd$$ scope link | grep -v tentative | grep -q fe80 && break
  sleep 0.1
done
send "lan on"
for _ in $(seq 100); do ind bash -c "exec 3<>/dev/tcp/10.77.0.1/8123" 2>/dev/null && break; sleep 0.1; done
check "shared: the device fetches the page through 10.77.0.1:8123" fetch "$D" http://10.77.0.1:8123
check "shared: the device fetches the page through [fd77::1]:8123" fetch "$D" "http://[fd77::1]:8123"
LINK=$(inm ip -6 -o addr show dev vm$$ scope link | sed -n 's/.* inet6 \(fe80[^/]*\)\/.*/\1/p' | head -n 1)
# curl takes no zone in a proxy's address: a raw client asks instead.
cat > "$WORK/linklocal.py" <<'PY'
import socket, sys
s = socket.create_connection((sys.argv[1], 8123), timeout=10)
s.sendall(b"GET http://10.77.0.2:8080/page.bin HTTP/1.1\r\nHost: 10.77.0.2:8080\r\nConnection: close\r\n\r\n")
got = b""
while True:
    part = s.recv(65536)
    if not part:
        break
    got += part
head, _, body = got.partition(b"\r\n\r\n")
sys.exit(0 if head.startswith(b"HTTP/1.1 200") and body == open(sys.argv[2], "rb").read() else 1)
PY
check "shared: the device fetches the page through the machine's link-local [$LINK]:8123" \
  ind python3 "$WORK/linklocal.py" "$LINK%vd$$" "$WORK/www/page.bin"
check "shared: loopback still fetches the page" fetch "$M" http://127.0.0.1:8123
check "shared: the SOCKS parent stays loopback only" refused 10.77.0.1 10060
# The PAC, asked for at the machine's address, names that address.
pac_device=$(ind curl -s --max-time 10 http://10.77.0.1:8123/proxy.pac | grep -o '"PROXY [^"]*' | head -n 1 | tr -d '"')
pac_device6=$(ind curl -s --max-time 10 "http://[fd77::1]:8123/proxy.pac" | grep -o '"PROXY [^"]*' | head -n 1 | tr -d '"')
pac_local=$(inm curl -s --max-time 10 http://127.0.0.1:8123/proxy.pac | grep -o '"PROXY [^"]*' | head -n 1 | tr -d '"')
echo "PAC's proxy: for the device '$pac_device' (IPv6: '$pac_device6'), on loopback '$pac_local'"
check "shared: the device's PAC names 10.77.0.1:8123" test "$pac_device" = "PROXY 10.77.0.1:8123"
check "shared: the device's PAC at [fd77::1] names [fd77::1]:8123" test "$pac_device6" = "PROXY [fd77::1]:8123"
check "shared: the PAC on loopback names 127.0.0.1:8123" test "$pac_local" = "PROXY 127.0.0.1:8123"

# A peer outside the local network's ranges, on a machine's address that
# does listen: the connection is closed before any byte, however long the
# client waits.
cat > "$WORK/outside.py" <<'PY'
import socket, sys, time
s = socket.socket()
s.bind(("198.51.100.2", 0))
s.settimeout(10)
t = time.monotonic()
s.connect(("198.51.100.1", 8123))
connected = time.monotonic()
s.sendall(b"GET http://127.0.0.1:8080/page.bin HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n")
try:
    data = s.recv(65536)
except ConnectionResetError:
    data = b""
print("closed after %.0f ms with %d bytes" % ((time.monotonic() - connected) * 1000, len(data)))
sys.exit(0 if data == b"" else 1)
PY
out=$(ind python3 "$WORK/outside.py" 2>&1); echo "a client at 198.51.100.2: $out"
check "shared: a client at 198.51.100.2 is closed without a byte" test "${out#closed}" != "$out" -a -n "$(echo "$out" | grep ' 0 bytes')"
ms=$(echo "$out" | sed -n 's/closed after \([0-9]*\) ms.*/\1/p')
check "shared: ... at once (${ms:-?} ms, well before any time-out of the proxy's)" test "${ms:-99999}" -lt 3000

# A kept-alive connection of the device, then sharing ends.
cat > "$WORK/keep.py" <<'PY'
import socket, sys, time
s = socket.create_connection(("10.77.0.1", 8123), timeout=15)
s.sendall(b"GET http://10.77.0.2:8080/page.bin HTTP/1.1\r\nHost: 10.77.0.2:8080\r\n\r\n")
got = b""
while b"\r\n\r\n" not in got:
    got += s.recv(65536)
head, body = got.split(b"\r\n\r\n", 1)
length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
while len(body) < length:
    body += s.recv(65536)
print("answered", flush=True)
sys.stdin.readline()  # sharing ends now
t = time.monotonic()
try:
    while s.recv(65536):
        pass
except (ConnectionResetError, socket.timeout) as e:
    if isinstance(e, socket.timeout):
        print("still open after 15 s"); sys.exit(1)
print("closed %.1f s after sharing ended" % (time.monotonic() - t))
PY
mkfifo "$WORK/keepin"
ind python3 "$WORK/keep.py" < "$WORK/keepin" > "$WORK/keep.out" 2>&1 & KEEP=$!
exec 8>"$WORK/keepin"
for _ in $(seq 100); do grep -q answered "$WORK/keep.out" && break; sleep 0.1; done
send "lan off"; echo >&8
wait "$KEEP"; keep=$?; exec 8>&-
echo "kept-alive device connection: $(tr '\n' ' ' < "$WORK/keep.out")"
check "lan off: the device's kept-alive connection is closed" test "$keep" = 0
sleep 0.5
check "lan off: 10.77.0.1:8123 finds nobody again" refused 10.77.0.1 8123
check "lan off: loopback still fetches the page" fetch "$M" http://127.0.0.1:8123
echo "--- proxy's log"; cat "$WORK/polipo.log"
echo "failures: $failures"
[ "$failures" = 0 ]
