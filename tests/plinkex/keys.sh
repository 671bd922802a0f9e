#!/usr/bin/env bash
# Key login and host keys of plinkex.exe under Wine against a real sshd on
# 127.0.0.1 that allows only keys (PasswordAuthentication no; RSA only with
# SHA-2 signatures).
#
#   keys.sh BIN_DIR SOURCE_DIR
#
# plinkex gets the client's command line and its hand-over through -pwfile
# (a frame file written by write_handover.py; the tray client hands the same
# frame over a one-time pipe). Checks, as tables in one sshd run:
#  - a login with each private key format PuTTY reads: OpenSSH's new format
#    (Ed25519 with a passphrase), PEM RSA and ECDSA (the latter with a
#    passphrase), .ppk v3 (Ed25519, passphrase) and v2 (RSA), ssh.com's (RSA,
#    passphrase): "granted", sshd's "Accepted publickey", and the key's
#    passphrase nowhere in the log;
#  - keys that cannot be used, each with its own line and no key word, ended
#    before any connection (sshd sees none): a wrong passphrase (OpenSSH's
#    format, .ppk v3, PEM), a missing one, a missing file, a file cut short
#    (PEM, ssh.com's, OpenSSH's, .ppk), a public key; a key the server does not know: "denied", one attempt;
#  - with the key and the password (a server that also takes passwords), the
#    key is offered first and the password after;
#  - Pageant (PuTTY's, built from the same source) holding the key: granted
#    with no key file and no password; with the agent switched off ("g0"),
#    denied;
#  - the host key: reported with the digest ssh-keygen -l prints; a pin that
#    matches logs in and one that does not is a changed key (nothing
#    stored); a replaced host key is a changed key, and accepted by its
#    fingerprint it replaces every stored key of the host and port (also one
#    of another type); accepted by another fingerprint it changes nothing.
# Needs root (an account, sshd). Stops everything it started.
set -euo pipefail

BIN=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
WINE_RUN=$SRC/tests/wine-run
export PELMAR_WINEPREFIX=${PELMAR_WINEPREFIX:-$(dirname "$BIN")/wineprefix}
SOCKS_PORT=10060
HANDOVER=$SRC/tests/plinkex/write_handover.py

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for the test account and sshd"; exit 1; }
command -v puttygen >/dev/null || { echo "FAIL: puttygen (putty-tools) is missing"; exit 1; }

WORK=$(mktemp -d /tmp/plinkex-keys.XXXXXX)
chmod 755 "$WORK" # sshd reads authorized_keys as the test account
SSHD_PID='' HTTP_PID='' LAUNCH_PID='' PAGEANT_PID=''
cleanup() {
  [ -n "$LAUNCH_PID" ] && { touch "$WORK/stop"; wait "$LAUNCH_PID" 2>/dev/null || true; }
  [ -n "$PAGEANT_PID" ] && { kill "$PAGEANT_PID" 2>/dev/null || true; wait "$PAGEANT_PID" 2>/dev/null || true; }
  [ -n "$SSHD_PID" ] && { kill "$SSHD_PID" 2>/dev/null || true; wait "$SSHD_PID" 2>/dev/null || true; }
  [ -n "$HTTP_PID" ] && { kill "$HTTP_PID" 2>/dev/null || true; wait "$HTTP_PID" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=common.sh
. "$SRC/tests/plinkex/common.sh"

# --- the account: named after the test's slot, so no other test shares it ----
USER_NAME=pxkey${PELMAR_TEST_SLOT:-00}
USER_PW='Key-test-pass-4711'
retry() { for _ in $(seq 30); do "$@" 2>/dev/null && return 0; sleep 1; done; "$@"; }
id "$USER_NAME" >/dev/null 2>&1 || retry useradd -M -s /bin/sh "$USER_NAME"
set_password() { printf '%s:%s\n' "$USER_NAME" "$USER_PW" | chpasswd; }
retry set_password

# --- the keys ---------------------------------------------------------------------
PASS='Pass phrase é 4711'
WRONG='not the passphrase'
printf '%s' "$PASS" > "$WORK/pass.txt"
: > "$WORK/empty.txt"
K=$WORK/keys
mkdir -p "$K"
ssh-keygen -q -t ed25519 -N "$PASS" -C 'ed25519 openssh' -f "$K/ed25519_openssh"
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C 'rsa pem' -f "$K/rsa_pem"
ssh-keygen -q -t ecdsa -b 256 -m PEM -N "$PASS" -C 'ecdsa pem' -f "$K/ecdsa_pem"
puttygen -q -t ed25519 -C 'ed25519 ppk3' -o "$K/ed25519_v3.ppk" --new-passphrase "$WORK/pass.txt"
puttygen -q -t rsa -b 2048 -C 'rsa ppk2' -o "$K/rsa_v2.ppk" --ppk-param version=2 --new-passphrase "$WORK/empty.txt"
puttygen -q -t rsa -b 2048 -C 'rsa sshcom' -o "$K/rsa_sshcom.ppk" --new-passphrase "$WORK/pass.txt"
puttygen -q "$K/rsa_sshcom.ppk" --old-passphrase "$WORK/pass.txt" -O private-sshcom -o "$K/rsa_sshcom" \
  --new-passphrase "$WORK/pass.txt"
puttygen -q -t ed25519 -C 'agent key' -o "$K/agent.ppk" --new-passphrase "$WORK/empty.txt"
ssh-keygen -q -t ed25519 -N '' -C 'unknown' -f "$K/unknown"
# Cut files: PuTTY 0.78 read a PEM or ssh.com file without its END line
# forever.
head -c 300 "$K/rsa_pem" > "$K/damaged_pem"
head -c 300 "$K/rsa_sshcom" > "$K/damaged_sshcom"
head -c 200 "$K/ed25519_openssh" > "$K/damaged_openssh"
head -c 200 "$K/rsa_v2.ppk" > "$K/damaged.ppk"
check "the ssh.com key is in ssh.com's format" grep -q 'BEGIN SSH2 ENCRYPTED PRIVATE KEY' "$K/rsa_sshcom"
check "the RSA PEM key is in PEM format" grep -q 'BEGIN RSA PRIVATE KEY' "$K/rsa_pem"
check "the ECDSA PEM key is encrypted PEM" grep -q 'Proc-Type: 4,ENCRYPTED' "$K/ecdsa_pem"
check "the Ed25519 key is in OpenSSH's new format" grep -q 'BEGIN OPENSSH PRIVATE KEY' "$K/ed25519_openssh"
check "the .ppk v3 is version 3 and encrypted" grep -q 'PuTTY-User-Key-File-3: ssh-ed25519' "$K/ed25519_v3.ppk"
check "the .ppk v2 is version 2" grep -q 'PuTTY-User-Key-File-2: ssh-rsa' "$K/rsa_v2.ppk"
{
  for k in ed25519_openssh rsa_pem; do cat "$K/$k.pub"; done
  ssh-keygen -y -P "$PASS" -f "$K/ecdsa_pem"
  for k in ed25519_v3 rsa_sshcom; do puttygen "$K/$k.ppk" --old-passphrase "$WORK/pass.txt" -L; done
  for k in rsa_v2 agent; do puttygen "$K/$k.ppk" -L; done
} > "$WORK/authorized_keys"
chmod 644 "$WORK/authorized_keys"

# --- sshd: keys only, RSA only with SHA-2 -------------------------------------------
mkdir -p /run/sshd "$WORK/www"
SSH_PORT=$(free_port)
ssh-keygen -q -t ed25519 -N '' -f "$WORK/hostkey"
write_sshd_config() {  # write_sshd_config PASSWORDS(yes|no)
  cat > "$WORK/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $WORK/hostkey
PidFile $WORK/sshd.pid
UsePAM no
PasswordAuthentication $1
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PubkeyAcceptedAlgorithms -ssh-rsa
AuthorizedKeysFile $WORK/authorized_keys
PermitRootLogin no
AllowUsers $USER_NAME
AllowTcpForwarding yes
StrictModes no
LogLevel VERBOSE
EOF
}
start_sshd() {
  /usr/sbin/sshd -D -e -f "$WORK/sshd_config" 2>>"$WORK/sshd.log" &
  SSHD_PID=$!
  wait_port "$SSH_PORT" || { cat "$WORK/sshd.log"; echo "FAIL: sshd did not start"; exit 1; }
}
stop_sshd() { kill "$SSHD_PID"; wait "$SSHD_PID" 2>/dev/null || true; SSHD_PID=; }
write_sshd_config no
start_sshd

HTTP_PORT=$(free_port)
echo "pelmar key page" > "$WORK/www/page.txt"
python3 -m http.server --bind 127.0.0.1 --directory "$WORK/www" "$HTTP_PORT" >/dev/null 2>&1 &
HTTP_PID=$!
wait_port "$HTTP_PORT" || { echo "FAIL: HTTP server did not start"; exit 1; }

[ -f "$BIN/plinkex.exe" ] || { echo "FAIL: $BIN/plinkex.exe missing"; exit 1; }
for _ in $(seq 120); do port_open "$SOCKS_PORT" || break; sleep 1; done
if port_open "$SOCKS_PORT"; then echo "FAIL: port $SOCKS_PORT is already taken"; exit 1; fi

CACHE_KEY="HKCU\\Software\\SimonTatham\\PuTTY\\SshHostKeys"
# stored_keys: the host keys stored for 127.0.0.1 at the test's port ("name value" lines).
stored_keys() {
  "$WINE_RUN" reg query "$CACHE_KEY" 2>/dev/null | tr -d '\r' \
    | awk -v s="@$SSH_PORT:127.0.0.1" 'index($1, s) { print $1, $3 }' | sort || true
}
forget_keys() {
  local name
  for name in $(stored_keys | cut -d' ' -f1); do
    "$WINE_RUN" reg delete "$CACHE_KEY" /v "$name" /f >/dev/null 2>&1 || true
  done
}
forget_keys

# launch NAME [LETTER=VALUE ...]: plinkex with the client's command line and
# a frame of these records as its hand-over; its log is $WORK/NAME.log.
launch() {
  local name=$1; shift
  rm -f "$WORK/stop" "$WORK/$name.log" "$WORK/$name.log.result"
  python3 "$HANDOVER" "$WORK/$name.frame" "$@"
  "$WINE_RUN" "$BIN/plinkex-launch.exe" "$(winpath "$WORK/$name.log")" "$(winpath "$WORK/stop")" 60 \
    "$(winpath "$BIN/plinkex.exe")" 127.0.0.1 -N -ssh -2 -P "$SSH_PORT" -l "$USER_NAME" -C -D "$SOCKS_PORT" -v \
    -pwfile "$(winpath "$WORK/$name.frame")" </dev/null >/dev/null 2>&1 &
  LAUNCH_PID=$!
}
finish() {
  [ "${1:-}" = stop ] && touch "$WORK/stop"
  wait "$LAUNCH_PID" || true
  LAUNCH_PID=
  rm -f "$WORK"/*.frame
}
wait_log() {
  for _ in $(seq 600); do
    grep -q "$2" "$WORK/$1.log" 2>/dev/null && return 0
    kill -0 "$LAUNCH_PID" 2>/dev/null || { grep -q "$2" "$WORK/$1.log" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}
result() { sed -n "s/^$2=//p" "$WORK/$1.log.result" 2>/dev/null | tr -d '\r'; }
has() { grep -qF -- "$2" "$WORK/$1.log"; }
lacks() { ! grep -qF -- "$2" "$WORK/$1.log"; }
no_key_words() { ! grep -q -e granted -e denied -e out -e refused "$WORK/$1.log"; }
fetch() { curl -s --max-time 20 --socks5-hostname "127.0.0.1:$SOCKS_PORT" "$@"; }
show() { echo "--- $1.log"; cat "$WORK/$1.log" || true; }
# sshd_mark / sshd_since: sshd's log lines after the mark.
sshd_mark() { SSHD_MARK=$(wc -l < "$WORK/sshd.log"); }
sshd_since() { tail -n +"$((SSHD_MARK + 1))" "$WORK/sshd.log"; }
count_since() { sshd_since | grep -c -- "$1" || true; }

# 1. Each format logs in (the first run also stores the host key).
while read -r name file passphrase; do
  [ -n "$name" ] || continue
  records=("k=$(winpath "$K/$file")")
  [ "$passphrase" = - ] || records+=("s=$PASS")
  sshd_mark
  launch "$name" "${records[@]}"
  check "$name: granted" wait_log "$name" granted
  check "$name: page through SOCKS" test "$(fetch "http://127.0.0.1:$HTTP_PORT/page.txt")" = "pelmar key page"
  finish stop
  check "$name: sshd accepted the key" test "$(count_since "Accepted publickey for $USER_NAME")" = 1
  check "$name: no out/denied/refused" bash -c "! grep -q -e denied -e out -e refused '$WORK/$name.log'"
  check "$name: the passphrase is not in the log" lacks "$name" "Pass phrase"
  sshd_since | grep -E 'Accepted|Failed' || true
done <<EOF
ed25519-openssh-passphrase ed25519_openssh pass
rsa-pem                    rsa_pem         -
ecdsa-pem-passphrase       ecdsa_pem       pass
ed25519-ppk3-passphrase    ed25519_v3.ppk  pass
rsa-ppk2                   rsa_v2.ppk      -
rsa-sshcom-passphrase      rsa_sshcom      pass
EOF
show ed25519-openssh-passphrase
HOST_DIGEST=$(ssh-keygen -l -E sha256 -f "$WORK/hostkey.pub" | awk '{ print $2 }')
HOST_HEX=$(python3 -c 'import base64,sys; print(base64.b64decode(sys.argv[1][7:] + "=").hex())' "$HOST_DIGEST")
check "the host key is reported with the digest ssh-keygen prints ($HOST_DIGEST)" \
  has ed25519-openssh-passphrase "The server's host key is ssh-ed25519, SHA-256 digest $HOST_HEX"
check "the host key was stored on first use" test -n "$(stored_keys)"
FIRST_KEYS=$(stored_keys)

# 2. Keys that cannot be used: their own line, no key word, the program ends
#    before any connection.
while read -r name file passphrase line; do
  [ -n "$name" ] || continue
  records=("k=$(winpath "$K/$file")")
  case $passphrase in -) ;; wrong) records+=("s=$WRONG") ;; *) records+=("s=$PASS") ;; esac
  sshd_mark
  launch "$name" "${records[@]}"
  finish
  check "$name: says \"$line\"" has "$name" "$line"
  check "$name: none of the four words" no_key_words "$name"
  check "$name: ended by itself" test "$(result "$name" hang)" = 0
  check "$name: sshd saw no connection" test "$(count_since 'Connection from')" = 0
  check "$name: no passphrase in the log" lacks "$name" "$WRONG"
done <<EOF
wrong-passphrase-openssh ed25519_openssh wrong The passphrase does not open the private key
wrong-passphrase-ppk3    ed25519_v3.ppk  wrong The passphrase does not open the private key
wrong-passphrase-pem     ecdsa_pem       wrong The passphrase does not open the private key
no-passphrase            ed25519_v3.ppk  -     The private key needs its passphrase and none was given
missing-file             no-such-key     -     The private key file cannot be used
damaged-pem              damaged_pem     -     The private key file cannot be used
damaged-sshcom           damaged_sshcom  -     The private key file cannot be used
damaged-openssh          damaged_openssh -     The private key file cannot be used
damaged-ppk              damaged.ppk     -     The private key file cannot be used
public-key-only          rsa_pem.pub     -     The private key file cannot be used
EOF
show wrong-passphrase-openssh
show missing-file

# 3. A key the server does not know, no password: denied, one attempt.
sshd_mark
launch unknown-key "k=$(winpath "$K/unknown")"
finish
check "unknown key: denied" has unknown-key denied
check "unknown key: no granted" lacks unknown-key granted
check "unknown key: ended by itself" test "$(result unknown-key hang)" = 0
check "unknown key: one connection" test "$(count_since 'Connection from')" = 1
show unknown-key

# 4. The key and the password, with a server that takes both: the key the
#    server does not know is offered first, then the password logs in.
stop_sshd
write_sshd_config yes
start_sshd
sshd_mark
launch key-then-password "p=$USER_PW" "k=$(winpath "$K/unknown")"
check "key then password: granted" wait_log key-then-password granted
finish stop
check "key then password: the key offered first" \
  bash -c "grep -n -e 'Offered public key' -e 'Sent password' '$WORK/key-then-password.log' | head -n1 | grep -q 'Offered public key'"
check "key then password: sshd accepted the password" test "$(count_since "Accepted password for $USER_NAME")" = 1
check "key then password: the password is not in the log" lacks key-then-password "$USER_PW"
show key-then-password
stop_sshd
write_sshd_config no
start_sshd

# 5. Pageant holding the key: no key file and no password log in; with the
#    agent off they do not.
"$WINE_RUN" "$BIN/pageant.exe" "$(winpath "$K/agent.ppk")" </dev/null >/dev/null 2>&1 &
PAGEANT_PID=$!
sleep 3
sshd_mark
launch agent
check "Pageant: granted with no key file and no password" wait_log agent granted
finish stop
check "Pageant: sshd accepted the agent's key" test "$(count_since "Accepted publickey for $USER_NAME")" = 1
check "Pageant: its key was offered" has agent "Pageant"
show agent
launch agent-off g=0
finish
check "agent off: denied" has agent-off denied
check "agent off: Pageant not asked" lacks agent-off "Pageant is running"
show agent-off
kill "$PAGEANT_PID" 2>/dev/null || true; wait "$PAGEANT_PID" 2>/dev/null || true; PAGEANT_PID=

# 6. Pins: the right one (among two) logs in, a wrong one is a changed key and
#    stores nothing.
KEY_RECORDS=("k=$(winpath "$K/rsa_pem")")
OTHER_DIGEST=$(ssh-keygen -l -E sha256 -f "$K/unknown.pub" | awk '{ print $2 }')
forget_keys
launch pinned "${KEY_RECORDS[@]}" "h=$OTHER_DIGEST" "h=$HOST_DIGEST"
check "pinned: granted" wait_log pinned granted
finish stop
check "pinned: the pin counts as known, the key is stored" test "$(stored_keys)" = "$FIRST_KEYS"
forget_keys
launch pin-differs "${KEY_RECORDS[@]}" "h=$OTHER_DIGEST"
finish
check "pin differs: says the host key changed" has pin-differs "host key has changed"
check "pin differs: none of the four words" no_key_words pin-differs
check "pin differs: nothing stored" test -z "$(stored_keys)"
show pin-differs

# 7. The host key replaced: a changed key; accepted by another fingerprint
#    nothing changes; accepted by its own it replaces the stored keys (one of
#    another type too) and logs in.
launch store-again "${KEY_RECORDS[@]}"
check "stored again: granted" wait_log store-again granted
finish stop
"$WINE_RUN" reg add "$CACHE_KEY" /v "ecdsa-sha2-nistp256@$SSH_PORT:127.0.0.1" /t REG_SZ \
  /d "nistp256,0x1,0x2" /f >/dev/null
BEFORE=$(stored_keys)
stop_sshd
rm -f "$WORK/hostkey" "$WORK/hostkey.pub"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/hostkey"
NEW_DIGEST=$(ssh-keygen -l -E sha256 -f "$WORK/hostkey.pub" | awk '{ print $2 }')
NEW_HEX=$(python3 -c 'import base64,sys; print(base64.b64decode(sys.argv[1][7:] + "=").hex())' "$NEW_DIGEST")
start_sshd
launch changed "${KEY_RECORDS[@]}"
finish
check "changed: says the host key changed" has changed "host key has changed"
check "changed: reports the offered key" has changed "SHA-256 digest $NEW_HEX"
check "changed: none of the four words" no_key_words changed
check "changed: the stored keys kept" test "$(stored_keys)" = "$BEFORE"
launch accept-other "${KEY_RECORDS[@]}" "a=$OTHER_DIGEST"
finish
check "accepted another key: still changed" has accept-other "host key has changed"
check "accepted another key: the stored keys kept" test "$(stored_keys)" = "$BEFORE"
launch accept-new "${KEY_RECORDS[@]}" "a=$NEW_DIGEST"
check "accepted the new key: granted" wait_log accept-new granted
finish stop
AFTER=$(stored_keys)
echo "stored before: $BEFORE"
echo "stored after:  $AFTER"
check "accepted the new key: one key stored, Ed25519" \
  bash -c "[ \$(printf '%s\n' \"$AFTER\" | wc -l) = 1 ] && grep -q '^ssh-ed25519@' <<<'$AFTER'"
check "accepted the new key: it is not the old one" bash -c "! grep -qF -- '$AFTER' <<<'$BEFORE'"
launch after-accept "${KEY_RECORDS[@]}"
check "after accepting: granted without anything more" wait_log after-accept granted
finish stop
show accept-new

echo "failures: $failures"
if [ "$failures" != 0 ]; then
  echo "--- sshd.log (last lines)"; tail -n 40 "$WORK/sshd.log" || true
fi
[ "$failures" = 0 ]
