# shellcheck shell=bash
# What the shell tests of plinkex.exe (integration.sh, keys.sh) share: their
# PASS/FAIL lines and count, Wine's path of a host file, and loopback ports.
# Sourced; the test counts its failures in $failures.

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

winpath() { printf 'Z:%s' "${1//\//\\}"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {  # wait_port PORT: until something listens (bounded)
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

port_open() { (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }
