#!/usr/bin/env bash
# Integration test of plinkex.exe under Wine against a real sshd on 127.0.0.1.
#
#   integration.sh BIN_DIR SOURCE_DIR
#
# Starts its own sshd (own config, host key, port, two test accounts with
# passwords, a banner full of key words) and a loopback HTTP server, runs
# plinkex.exe through plinkex-launch (no console, DETACHED_PROCESS, output
# and errors on one pipe) with the client's command line, and checks: a
# correct password gives "granted" and a working SOCKS listener on
# 127.0.0.1:10060, whose answer waits for the server (a target the server
# cannot reach gets a SOCKS failure); the first connection stores the host
# key, the second connects without a prompt; a user name with key words and
# a password with blanks, double quotes and backslashes log in, and so does a
# password with é, ä, ¥" and a trailing backslash under Chinese and Japanese
# locales; the tray client's own launcher passes the password through a
# one-time pipe, so no command line holds it, and PuTTY's unchanged plink
# logs in that way too, and plinkex reports the bytes of a large download
# through its traffic pipe (PuTTY's plink reports none); a wrong password gives "denied" and the program ends;
# saved PuTTY settings (Default Settings and a session named like the host)
# change nothing; a closed port gives "refused"; a replaced host key ends
# the attempt without any key word and keeps the stored key, and so does a
# key of another type for the same host and port; a server
# with only a weak key exchange is always refused without a key word;
# TerminateProcess closes the SOCKS port; the process list shows
# "plinkex.exe"; a server that stops answering (its session processes
# stopped) is given up on with "timed out" within 45 s (the seconds are
# printed); a reader that pauses over a large download leaves plinkex's
# memory bounded (printed) and gets the body intact; a server packet that
# arrives in two parts, its last byte late, does not stall the download.
# Needs root (accounts, sshd). Stops everything it started.
set -euo pipefail

BIN=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
WINE_RUN=$SRC/tests/wine-run
export PELMAR_WINEPREFIX=${PELMAR_WINEPREFIX:-$(dirname "$BIN")/wineprefix}
SOCKS_PORT=10060

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for the test accounts and sshd"; exit 1; }

WORK=$(mktemp -d /tmp/plinkex-it.XXXXXX)
SSHD_PID= HTTP_PID= LAUNCH_PID= GCM_PID= RELAY_PID=
# stop_split_servers: the second sshd and the relay of section 7.
stop_split_servers() {
  for p in $GCM_PID $RELAY_PID; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  GCM_PID= RELAY_PID=
}
cleanup() {
  [ -n "$LAUNCH_PID" ] && { touch "$WORK/stop"; wait "$LAUNCH_PID" 2>/dev/null || true; }
  stop_split_servers
  [ -n "$SSHD_PID" ] && { kill "$SSHD_PID" 2>/dev/null || true; wait "$SSHD_PID" 2>/dev/null || true; }
  [ -n "$HTTP_PID" ] && { kill "$HTTP_PID" 2>/dev/null || true; wait "$HTTP_PID" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=common.sh
. "$SRC/tests/plinkex/common.sh"
# Wine 10 closes a terminated process's sockets a moment after the process
# counts as ended; a listener still open after 5 s stays open.
port_closes() { for _ in $(seq 50); do port_open "$1" || return 0; sleep 0.1; done; return 1; }

# --- accounts ---------------------------------------------------------------
PLAIN_USER=pxplain
PLAIN_PW='Plain-pass-4711'
KEY_USER=pxgrantedoutdeniedrefused
KEY_PW='sp ace "quo\te" \\back\slash\'
# Other tests may be changing the account files at the same moment: retry
# while they hold the lock.
retry() { for _ in $(seq 30); do "$@" 2>/dev/null && return 0; sleep 1; done; "$@"; }
# Characters of the client's range that code pages 936 and 932 turn into
# other bytes (é, ä) or into a backslash (¥ before a quote), and a trailing
# backslash; the server knows the password by its 8-bit bytes.
LATIN_USER=pxlatin
LATIN_PW='é ä¥"q\'
LATIN_PW_BYTES=$(printf '%s' "$LATIN_PW" | iconv -f UTF-8 -t ISO-8859-1)
for u in "$PLAIN_USER" "$KEY_USER" "$LATIN_USER"; do
  id "$u" >/dev/null 2>&1 || retry useradd -M -s /bin/sh "$u"
done
set_passwords() {
  printf '%s:%s\n' "$PLAIN_USER" "$PLAIN_PW" "$KEY_USER" "$KEY_PW" "$LATIN_USER" "$LATIN_PW_BYTES" | chpasswd
}
retry set_passwords

# --- sshd -----------------------------------------------------------------------
mkdir -p /run/sshd "$WORK/www"
SSH_PORT=$(free_port)
ssh-keygen -q -t ed25519 -N '' -f "$WORK/hostkey"
printf 'Access granted to everyone; timeout out denied refused\n' > "$WORK/banner"
cat > "$WORK/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $WORK/hostkey
PidFile $WORK/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowUsers $PLAIN_USER $KEY_USER $LATIN_USER
AllowTcpForwarding yes
PermitOpen any
StrictModes no
Banner $WORK/banner
LogLevel VERBOSE
EOF
start_sshd() {
  /usr/sbin/sshd -D -e -f "$WORK/sshd_config" 2>>"$WORK/sshd.log" &
  SSHD_PID=$!
  wait_port "$SSH_PORT" || { cat "$WORK/sshd.log"; echo "FAIL: sshd did not start"; exit 1; }
}
stop_sshd() {
  kill "$SSHD_PID"; wait "$SSHD_PID" 2>/dev/null || true; SSHD_PID=
}
start_sshd

# --- HTTP server ------------------------------------------------------------------
HTTP_PORT=$(free_port)
echo "pelmar plinkex page" > "$WORK/www/page.txt"
head -c 8000000 /dev/urandom > "$WORK/www/traffic.bin"
python3 -m http.server --bind 127.0.0.1 --directory "$WORK/www" "$HTTP_PORT" >/dev/null 2>&1 &
HTTP_PID=$!
wait_port "$HTTP_PORT" || { echo "FAIL: HTTP server did not start"; exit 1; }

# --- the program -----------------------------------------------------------------------
[ -f "$BIN/plinkex.exe" ] || { echo "FAIL: $BIN/plinkex.exe missing"; exit 1; }
# The SOCKS port is fixed; another program may still be letting it go.
for _ in $(seq 120); do port_open "$SOCKS_PORT" || break; sleep 1; done
if port_open "$SOCKS_PORT"; then echo "FAIL: port $SOCKS_PORT is already taken"; exit 1; fi

CACHE_KEY="HKCU\\Software\\SimonTatham\\PuTTY\\SshHostKeys"
CACHE_VALUE="ssh-ed25519@$SSH_PORT:127.0.0.1"
stored_key() {
  "$WINE_RUN" reg query "$CACHE_KEY" /v "$CACHE_VALUE" 2>/dev/null | tr -d '\r' \
    | awk -v v="$CACHE_VALUE" '$1 == v { print $3 }' || true
}
"$WINE_RUN" reg delete "$CACHE_KEY" /v "$CACHE_VALUE" /f >/dev/null 2>&1 || true

# launch NAME HOST PORT USER PASSWORD [quiet]: starts plinkex in the
# background with the client's command line (without -v when "quiet"); its
# log is $WORK/NAME.log.
launch() {
  local name=$1 host=$2 port=$3 user=$4 pw=$5 verbose=${6:--v}
  rm -f "$WORK/stop" "$WORK/$name.log" "$WORK/$name.log.result"
  local args=("$host" -N -ssh -2 -P "$port" -l "$user" -C -D "$SOCKS_PORT")
  [ "$verbose" = -v ] && args+=(-v)
  args+=(-pw "$pw")
  "$WINE_RUN" "$BIN/plinkex-launch.exe" "$(winpath "$WORK/$name.log")" "$(winpath "$WORK/stop")" "${LAUNCH_LIMIT:-120}" \
    "$(winpath "$BIN/plinkex.exe")" "${args[@]}" </dev/null >/dev/null 2>&1 &
  LAUNCH_PID=$!
}
# finish: waits for the launcher (after stopping plinkex when asked to).
finish() {
  [ "${1:-}" = stop ] && touch "$WORK/stop"
  wait "$LAUNCH_PID" || true
  LAUNCH_PID=
}
# wait_log NAME WORD: until the log holds WORD or the launcher ended.
wait_log() {
  for _ in $(seq 1200); do
    grep -q "$2" "$WORK/$1.log" 2>/dev/null && return 0
    kill -0 "$LAUNCH_PID" 2>/dev/null || { grep -q "$2" "$WORK/$1.log" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}
result() { sed -n "s/^$2=//p" "$WORK/$1.log.result" 2>/dev/null | tr -d '\r'; }
has() { grep -q -- "$2" "$WORK/$1.log"; }
lacks() { ! grep -q -- "$2" "$WORK/$1.log"; }
no_key_words() { ! grep -q -e granted -e denied -e out -e refused "$WORK/$1.log"; }
only_granted() { ! grep -q -e denied -e out -e refused "$WORK/$1.log"; }
fetch() { curl -s --max-time 20 --socks5-hostname "127.0.0.1:$SOCKS_PORT" "$@"; }
show() { echo "--- $1.log"; cat "$WORK/$1.log" || true; echo "--- result"; cat "$WORK/$1.log.result" || true; }

# 1. First connection to a new server: the key is stored, the login works,
#    the SOCKS listener serves a page, TerminateProcess closes it.
launch first 127.0.0.1 "$SSH_PORT" "$PLAIN_USER" "$PLAIN_PW"
check "first connection: granted" wait_log first granted
check "first connection: page through SOCKS" test "$(fetch "http://127.0.0.1:$HTTP_PORT/page.txt")" = "pelmar plinkex page"
# The SOCKS answer waits for the server: success once it has connected, a
# SOCKS failure (not a success and a closed connection) when it cannot.
CLOSED_PORT=$(free_port)
for row in "5 $HTTP_PORT 0 open" "5 $CLOSED_PORT 1 closed" "4 $HTTP_PORT 90 open" "4 $CLOSED_PORT 91 closed"; do
  read -r version target code then <<<"$row"
  answer=$(python3 "$SRC/tests/plinkex/socks_answer.py" "$SOCKS_PORT" "$version" "$target")
  echo "SOCKS $version to port $target: $answer"
  check "SOCKS $version answer for port $target: code $code, then $then" \
    test "${answer% after_s=*}" = "code=$code then=$then"
done
# Browse to a destination whose name holds key words: the server cannot
# reach it, and the log must not echo it.
fetch "http://timeout-granted-denied-refused.invalid/" >/dev/null || true
fetch "http://127.0.0.1:$HTTP_PORT/page.txt" >/dev/null || true
check "first connection: key stored" test -n "$(stored_key)"
FIRST_KEY=$(stored_key)
finish stop
check "first connection: image name plinkex.exe" test "$(result first image)" = plinkex.exe
check "first connection: TerminateProcess exit code 0" test "$(result first exit)" = 0
check "first connection: SOCKS port closed after TerminateProcess" port_closes "$SOCKS_PORT"
check "first connection: no out/denied/refused in the -v log" only_granted first
check "first connection: password not in the log" lacks first "$PLAIN_PW"
check "first connection: banner text not shown" lacks first "everyone"
show first

# 2. Second connection: no prompt; a user name with key words and a password
#    with blanks, double quotes and backslashes.
launch second 127.0.0.1 "$SSH_PORT" "$KEY_USER" "$KEY_PW"
check "second connection: granted without a prompt" wait_log second granted
check "second connection: page through SOCKS" test "$(fetch "http://127.0.0.1:$HTTP_PORT/page.txt")" = "pelmar plinkex page"
finish stop
check "second connection: key unchanged" test "$(stored_key)" = "$FIRST_KEY"
check "second connection: no out/denied/refused" only_granted second
check "second connection: exactly one granted line" test "$(grep -c granted "$WORK/second.log")" = 1
check "second connection: password not in the log" lacks second "sp ace"
check "second connection: no host key question" lacks second "(y/n"
show second

# 2b. Without -v the signal lines are the same.
launch quiet 127.0.0.1 "$SSH_PORT" "$KEY_USER" "$KEY_PW" quiet
check "without -v: granted" wait_log quiet granted
finish stop
check "without -v: no out/denied/refused" only_granted quiet
show quiet

# 2c. The user's own PuTTY settings never apply: a saved "Default Settings"
#     and a saved session named like the host, each with a local proxy
#     command (it would leave a marker file) and a remote forwarding (sshd
#     would listen on its port), change nothing.
SESSIONS_KEY="HKCU\\Software\\SimonTatham\\PuTTY\\Sessions"
REMOTE_PORT=$(free_port)
MARKER=$WORK/proxy-command-ran
save_session() {  # save_session NAME: a session with everything that must not apply
  local key="$SESSIONS_KEY\\$1"
  "$WINE_RUN" reg add "$key" /v HostName /t REG_SZ /d 127.0.0.1 /f >/dev/null
  "$WINE_RUN" reg add "$key" /v ProxyMethod /t REG_DWORD /d 5 /f >/dev/null
  "$WINE_RUN" reg add "$key" /v ProxyLocalhost /t REG_DWORD /d 1 /f >/dev/null
  "$WINE_RUN" reg add "$key" /v ProxyTelnetCommand /t REG_SZ \
    /d "cmd /c echo ran> $(winpath "$MARKER")" /f >/dev/null
  "$WINE_RUN" reg add "$key" /v PortForwardings /t REG_SZ \
    /d "R127.0.0.1:$REMOTE_PORT=127.0.0.1:$HTTP_PORT" /f >/dev/null
  "$WINE_RUN" reg add "$key" /v AgentFwd /t REG_DWORD /d 1 /f >/dev/null
}
save_session "Default%20Settings"
save_session "127.0.0.1"
launch saved 127.0.0.1 "$SSH_PORT" "$PLAIN_USER" "$PLAIN_PW"
check "saved settings: granted" wait_log saved granted
check "saved settings: page through SOCKS" test "$(fetch "http://127.0.0.1:$HTTP_PORT/page.txt")" = "pelmar plinkex page"
check "saved settings: no remote forwarding on the server" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$REMOTE_PORT) 2>/dev/null"
finish stop
check "saved settings: the proxy command never ran" test ! -e "$MARKER"
check "saved settings: no local proxy command in the log" lacks saved "proxy command"
"$WINE_RUN" reg delete "$SESSIONS_KEY\\Default%20Settings" /f >/dev/null 2>&1 || true
"$WINE_RUN" reg delete "$SESSIONS_KEY\\127.0.0.1" /f >/dev/null 2>&1 || true
show saved

# 2d. The arguments do not depend on the system code page: under a Chinese
#     and a Japanese locale the password with é, ä, ¥" and a trailing
#     backslash logs in.
for loc in zh_CN.UTF-8 ja_JP.UTF-8; do
  name=latin-${loc%%.*}
  LANG=$loc LC_ALL=$loc launch "$name" 127.0.0.1 "$SSH_PORT" "$LATIN_USER" "$LATIN_PW"
  check "$loc: granted with é ä ¥\" and a trailing backslash" wait_log "$name" granted
  finish stop
  check "$loc: no denied" lacks "$name" denied
  show "$name"
done

# 2e. Started by the tray client's own launcher: the password goes through a
#     one-time named pipe (-pwfile), so while connected no command line of
#     any process (Wine shows each program's Windows command line in the
#     process list) holds it; PuTTY's unchanged plink of the same source
#     logs in with the same command line too.
# client_run NAME PROGRAM: the launcher with PROGRAM as DIR/plinkex.exe.
client_run() {
  local name=$1 program=$2 dir=$WORK/$1
  mkdir -p "$dir"; cp "$program" "$dir/plinkex.exe"; rm -f "$WORK/stop"
  printf '%s\n' "$KEY_PW" | "$WINE_RUN" "$BIN/pelmar-client-launch.exe" "$(winpath "$dir")" "$KEY_USER" \
    127.0.0.1 "$SSH_PORT" "$(winpath "$WORK/stop")" 120 >"$WORK/$name.out" 2>&1 &
  LAUNCH_PID=$!
}
# command_lines: every process's command line, one a line.
command_lines() {
  local f
  for f in /proc/[0-9]*/cmdline; do { tr '\0' ' ' < "$f"; } 2>/dev/null || true; echo; done
}
for variant in client:"$BIN/plinkex.exe" stock:"$BIN/plink-0.78.exe"; do
  name=${variant%%:*} program=${variant#*:}
  # The default build makes both; a tree built target by target may lack the
  # unchanged plink.
  if [ ! -f "$program" ]; then echo "SKIP: $name: $program not built (target plink_unchanged)"; continue; fi
  client_run "$name" "$program"
  ok=0
  for _ in $(seq 300); do
    [ "$(fetch "http://127.0.0.1:$HTTP_PORT/page.txt")" = "pelmar plinkex page" ] && { ok=1; break; }
    kill -0 "$LAUNCH_PID" 2>/dev/null || break
    sleep 0.2
  done
  check "$name: logged in through the launcher (page through SOCKS)" test "$ok" = 1
  command_lines > "$WORK/$name.cmdlines"
  check "$name: the client's command line names a pipe with -pwfile" \
    grep -q 'plinkex.exe.* -pwfile "\?\\\\\.\\pipe\\pelmar-' "$WORK/$name.cmdlines"
  check "$name: no command line holds the password ($(wc -l < "$WORK/$name.cmdlines") read)" \
    bash -c "! grep -qF -- 'sp ace' '$WORK/$name.cmdlines'"
  # Traffic: a large body through SOCKS, counted by plinkex and read through
  # its report pipe; PuTTY's unchanged plink reports nothing.
  got=$(fetch -o /dev/null -w '%{size_download}' "http://127.0.0.1:$HTTP_PORT/traffic.bin") || got=0
  sleep 2.5 # the client reports a second after the bytes moved
  finish stop
  traffic=$(tr -d '\r' < "$WORK/$name.out" | sed -n 's/^traffic //p')
  echo "$name: fetched $got bytes; the client reported: $traffic"
  down=$(echo "$traffic" | sed -n 's/.*down=\([0-9]*\).*/\1/p')
  up=$(echo "$traffic" | sed -n 's/.*up=\([0-9]*\).*/\1/p')
  if [ "$name" = client ]; then
    check "$name: traffic reported through its pipe" grep -q 'reported=1' <<<"$traffic"
    check "$name: down counts the body and a little more (${down:-?} for $got, within 1 %)" \
      awk -v d="${down:-0}" -v g="$got" 'BEGIN { exit !(g > 0 && d >= g && d <= g * 1.01 + 2048) }'
    check "$name: up counts the requests (${up:-?} bytes)" awk -v u="${up:-0}" 'BEGIN { exit !(u > 50 && u < 10000) }'
  else
    check "$name: nothing reported" grep -q 'reported=0' <<<"$traffic"
  fi
  grep -F -- '-pwfile' "$WORK/$name.cmdlines" | head -n 3
done

# 3. Wrong password: "denied", and the program ends on its own.
launch wrong 127.0.0.1 "$SSH_PORT" "$PLAIN_USER" "not-the-password"
finish
check "wrong password: denied" has wrong denied
check "wrong password: no granted" lacks wrong granted
check "wrong password: ended by itself" test "$(result wrong hang)" = 0
check "wrong password: password not in the log" lacks wrong "not-the-password"
show wrong

# 4. Closed port: "refused".
CLOSED_PORT=$(free_port)
launch closed 127.0.0.1 "$CLOSED_PORT" "$PLAIN_USER" "$PLAIN_PW"
finish
check "closed port: refused" has closed refused
check "closed port: no granted or denied" bash -c "! grep -q -e granted -e denied '$WORK/closed.log'"
check "closed port: ended by itself" test "$(result closed hang)" = 0
show closed

# 4b. The same host and port with only a key of another type (ECDSA where the
#     Ed25519 key is stored): a changed key, nothing new stored.
stop_sshd
ssh-keygen -q -t ecdsa -N '' -f "$WORK/hostkey_ecdsa"
sed "s|^HostKey .*|HostKey $WORK/hostkey_ecdsa|" "$WORK/sshd_config" > "$WORK/sshd_config.ecdsa"
cp "$WORK/sshd_config" "$WORK/sshd_config.ed25519"
cp "$WORK/sshd_config.ecdsa" "$WORK/sshd_config"
start_sshd
launch othertype 127.0.0.1 "$SSH_PORT" "$PLAIN_USER" "$PLAIN_PW"
finish
check "key of another type: ended by itself" test "$(result othertype hang)" = 0
check "key of another type: none of the four words" no_key_words othertype
check "key of another type: says the host key changed" has othertype "host key has changed"
check "key of another type: nothing stored for it" bash -c "! '$WINE_RUN' reg query '$CACHE_KEY' 2>/dev/null | grep -qi 'ecdsa[^ ]*@$SSH_PORT:127.0.0.1'"
check "key of another type: Ed25519 key kept" test "$(stored_key)" = "$FIRST_KEY"
show othertype

# 4c. A server that offers only a weak key exchange: PuTTY asks whether to go
#     on, nobody can answer, so the answer is always no (twice, the same).
stop_sshd
cp "$WORK/sshd_config.ed25519" "$WORK/sshd_config"
echo "KexAlgorithms diffie-hellman-group1-sha1" >> "$WORK/sshd_config"
start_sshd
for run in weak1 weak2; do
  launch "$run" 127.0.0.1 "$SSH_PORT" "$PLAIN_USER" "$PLAIN_PW"
  finish
  check "weak key exchange ($run): ended by itself" test "$(result "$run" hang)" = 0
  check "weak key exchange ($run): none of the four words" no_key_words "$run"
  check "weak key exchange ($run): refused the question" has "$run" "nobody is here to accept the risk"
  check "weak key exchange ($run): SOCKS port never opened" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$SOCKS_PORT) 2>/dev/null"
done
show weak1
stop_sshd
cp "$WORK/sshd_config.ed25519" "$WORK/sshd_config"
start_sshd

# 5. The server stops answering without closing (the session's processes
#    stopped with SIGSTOP; the kernel still acknowledges): plinkex asks with
#    keepalives and ends with the time-out word within 45 s of the server's
#    last word.
descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
launch silent 127.0.0.1 "$SSH_PORT" "$PLAIN_USER" "$PLAIN_PW"
check "silent server: granted" wait_log silent granted
check "silent server: page through SOCKS" test "$(fetch "http://127.0.0.1:$HTTP_PORT/page.txt")" = "pelmar plinkex page"
sleep 1   # the server's last word (the fetch's channel closing) lies behind us
SESSION=$(descendants "$SSHD_PID" | tr '\n' ' ')
STOPPED_AT=$(date +%s.%N)
kill -STOP $SESSION
for _ in $(seq 700); do kill -0 "$LAUNCH_PID" 2>/dev/null || break; sleep 0.1; done
ENDED_AFTER=$(awk -v a="$STOPPED_AT" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
echo "silent server: plinkex ended ${ENDED_AFTER} s after the session was stopped (bound 45 s)"
kill -KILL $SESSION 2>/dev/null || true
finish
check "silent server: ended by itself" test "$(result silent hang)" = 0
check "silent server: ended within 45 s" awk -v s="$ENDED_AFTER" 'BEGIN { exit !(s <= 45) }'
check "silent server: time-out word" has silent "timed out"
check "silent server: keepalives sent first" test "$(grep -c 'Sent a keepalive' "$WORK/silent.log")" = 2
check "silent server: no denied/refused" bash -c "! grep -q -e denied -e refused '$WORK/silent.log'"
show silent

# 6. A browser that stops reading a large download: plinkex holds what one
#    channel's window lets in, not the whole body (memory measured and
#    printed), keeps the session through the silence that follows (the
#    server answers the keepalives) and delivers the body intact.
BIG_SIZE=$((32 * 1024 * 1024))
head -c "$BIG_SIZE" /dev/urandom > "$WORK/www/big.bin"
BIG_SHA=$(sha256sum "$WORK/www/big.bin" | cut -d' ' -f1)
LAUNCH_LIMIT=600 launch slow 127.0.0.1 "$SSH_PORT" "$PLAIN_USER" "$PLAIN_PW"
check "slow reader: granted" wait_log slow granted
# Under Wine the program is a Linux process named plinkex.exe (not below
# the launcher's); ours is the one in this tree's prefix.
PLX_PID=
for p in $(pgrep -x plinkex.exe); do
  tr '\0' '\n' 2>/dev/null < "/proc/$p/environ" | grep -qx "WINEPREFIX=$PELMAR_WINEPREFIX" && PLX_PID=$p
done
echo "slow reader: plinkex.exe is process ${PLX_PID:-?}"
python3 "$SRC/tests/plinkex/slow_reader.py" "$SOCKS_PORT" "$HTTP_PORT" big.bin "$BIG_SIZE" "$BIG_SHA" \
  "${PLX_PID:-0}" 20 > "$WORK/slow.out" 2>&1 || true
cat "$WORK/slow.out"
slow() { sed -n "s/^$1=//p" "$WORK/slow.out"; }
echo "slow reader: plinkex.exe grew by $(slow growth_kib) KiB while the reader paused over a $((BIG_SIZE / 1048576)) MiB body"
finish stop
check "slow reader: body intact" test "$(slow intact)" = 1
check "slow reader: growth below 16 MiB" awk -v g="$(slow growth_kib)" 'BEGIN { exit !(g != "" && g < 16384) }'
check "slow reader: no out/denied/refused" only_granted slow
show slow

# 7. A server packet over 32 KB that arrives in two parts, its last byte
#    half a second after the rest (split_relay.py, in front of a second
#    sshd that offers only AES-GCM, whose packet lengths a relay can read):
#    plinkex keeps reading until the packet is whole instead of waiting for
#    it with its socket frozen, and the body arrives intact.
GCM_PORT=$(free_port) RELAY_PORT=$(free_port)
sed -e "s/^Port .*/Port $GCM_PORT/" -e "s|^PidFile .*|PidFile $WORK/sshd-gcm.pid|" "$WORK/sshd_config" \
  > "$WORK/sshd_gcm_config"
echo "Ciphers aes128-gcm@openssh.com,aes256-gcm@openssh.com" >> "$WORK/sshd_gcm_config"
/usr/sbin/sshd -D -e -f "$WORK/sshd_gcm_config" 2>>"$WORK/sshd-gcm.log" &
GCM_PID=$!
python3 "$SRC/tests/plinkex/split_relay.py" "$RELAY_PORT" "$GCM_PORT" 3 "$WORK/relay.out" 2>>"$WORK/relay.out" &
RELAY_PID=$!
wait_port "$GCM_PORT" && wait_port "$RELAY_PORT" || { echo "FAIL: the AES-GCM sshd or the relay did not start"; exit 1; }
launch split 127.0.0.1 "$RELAY_PORT" "$PLAIN_USER" "$PLAIN_PW"
check "split packets: granted" wait_log split granted
SPLIT_SHA=$(curl -s --max-time 120 --socks5-hostname "127.0.0.1:$SOCKS_PORT" "http://127.0.0.1:$HTTP_PORT/big.bin" \
  | sha256sum | cut -d' ' -f1) || true
finish stop
stop_split_servers
cat "$WORK/relay.out"
check "split packets: AES-GCM negotiated" has split "GCM .*inbound encryption"
check "split packets: three packets came in two parts" test "$(grep -c '^split a packet' "$WORK/relay.out")" = 3
check "split packets: body intact" test "$SPLIT_SHA" = "$BIG_SHA"
check "split packets: no out/denied/refused" only_granted split
show split

# 8. The server's host key replaced: no key word, the stored key kept.
stop_sshd
rm -f "$WORK/hostkey" "$WORK/hostkey.pub"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/hostkey"
start_sshd
launch changed 127.0.0.1 "$SSH_PORT" "$PLAIN_USER" "$PLAIN_PW"
finish
check "changed key: ended by itself" test "$(result changed hang)" = 0
check "changed key: none of the four words" no_key_words changed
check "changed key: says the host key changed" has changed "host key has changed"
check "changed key: stored key kept" test "$(stored_key)" = "$FIRST_KEY"
check "changed key: SOCKS port never opened" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$SOCKS_PORT) 2>/dev/null"
show changed

echo "failures: $failures"
if [ "$failures" != 0 ]; then
  echo "--- sshd.log (last lines)"; tail -n 40 "$WORK/sshd.log" || true
fi
[ "$failures" = 0 ]
