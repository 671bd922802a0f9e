#!/usr/bin/env bash
# pelmar-passwd.exe and an independent native Crypto++ build read each other's
# stored texts; bad input ends with one line on standard error and exit 1.
set -u
passwd=$1 native=$2
here=$(cd "$(dirname "$0")" && pwd)
run() { "$here/../wine-run" "$passwd" "$@"; }
fails=0 passes=0
check() { # name, condition result
  if [ "$2" = 0 ]; then passes=$((passes+1)); echo "ok   $1"; else fails=$((fails+1)); echo "FAIL $1"; fi
}

for pw in 'secret' 'P a"s\s\"' "$(printf 'caf\xc3\xa9')" ''; do
  stored=$(printf '%s\n' "$pw" | run encrypt | tr -d '\r\n')
  latin1=$(printf '%s' "$pw" | iconv -f UTF-8 -t ISO-8859-1)
  back=$(printf '%s' "$stored" | "$native" decrypt 5127604KQTD | iconv -f ISO-8859-1 -t UTF-8)
  [ "$back" = "$pw" ] && [ -n "$stored" ]; check "encrypt '$pw' -> native decrypt" $?

  from_native=$(printf '%s' "$latin1" | "$native" encrypt 5127604KQTD)
  mine=$(printf '%s\n' "$from_native" | run decrypt | tr -d '\r\n')
  [ "$mine" = "$pw" ]; check "native encrypt '$pw' -> decrypt" $?
done

err=$(printf '%s\n' "$(printf 'x%.0s' $(seq 32))" | run encrypt 2>&1 >/dev/null); rc=$?
[ $rc = 1 ] && [ "$(printf '%s\n' "$err" | wc -l)" = 1 ]; check "32 characters refused: $err" $?
err=$(printf '\xe5\xaf\x86\n' | run encrypt 2>&1 >/dev/null); rc=$?
[ $rc = 1 ]; check "character above U+00FF refused: $err" $?
other=$(printf 'secret' | "$native" encrypt other-passphrase)
err=$(printf '%s\n' "$other" | run decrypt 2>&1 >/dev/null); rc=$?
[ $rc = 1 ]; check "other passphrase refused: $err" $?
err=$(printf 'not hex\n' | run decrypt 2>&1 >/dev/null); rc=$?
[ $rc = 1 ]; check "damaged text refused: $err" $?
run 2>/dev/null; rc=$?
[ $rc = 1 ]; check "no verb: usage and exit 1" $?

echo "$passes passed, $fails failed"
[ $fails = 0 ]
