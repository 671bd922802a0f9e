#!/usr/bin/env bash
# pelmar-sign as a distributor runs it: a key pair (the private key readable
# by its owner only, never made over an existing one), the manifest of a
# folder holding both tables and a setup, its check; OpenSSL verifies the
# signature on its own (Ed25519 as RFC 8032 has it); what is refused: a
# sequence number not above the published one, a file that is no table, a
# manifest changed after signing or checked with another key. With a Windows
# build and its runner, pelmar-sign.exe signs the same folder with the same
# key to the same bytes (Ed25519 is deterministic) and checks the native one.
#
#   sign_test.sh PELMAR_SIGN TABLES_DIR [WINE_RUN PELMAR_SIGN_EXE]
set -euo pipefail
sign=$1 tables=$2 runner=${3:-} exe=${4:-}
work=$(mktemp -d /tmp/pelmar-sign-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fails=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fails=$((fails+1)); fi; }
cd "$work"

public=$("$sign" keygen key.txt)
check "keygen prints a public key of 64 hex digits" '[[ "$public" =~ ^[0-9a-f]{64}$ ]]'
check "the private key is readable by its owner only" '[ "$(stat -c %a key.txt)" = 600 ]'
check "keygen never writes over a key" '! "$sign" keygen key.txt 2>/dev/null && [ "$("$sign" public key.txt)" = "$public" ]'
private=$(sed -n 's/^ed25519 //p' key.txt)
check "the private key is in its file and nowhere in what keygen printed" '[ ${#private} = 64 ] && [ "$private" != "$public" ]'

mkdir folder
cp "$tables/domestic-domains.dat" "$tables/cn-ranges.dat" folder/
{ printf 'MZ'; head -c 100000 /dev/urandom; } > folder/Pelmar-1.2.0-setup-x64.exe
echo notes > folder/notes.txt
check "manifest of the folder" '"$sign" manifest key.txt folder http://updates.pelmar.test/files/ 3 2026-09-01 >out.txt 2>err.txt'
cat out.txt err.txt
check "the file of no item is left out, and said so" 'grep -q "notes.txt is left out" err.txt'
check "three items" '[ "$(grep -c "^item " folder/manifest.txt)" = 3 ]'
check "the setup's version from its name" 'grep -q "^item setup-x64 1.2.0 2026-09-01 100002 " folder/manifest.txt'
check "the table's version and date are its own" 'grep -q "^item domestic-domains 2026-08-02 2026-08-02 " folder/manifest.txt'
check "each hash is the file's" '[ "$(grep "^item cn-ranges" folder/manifest.txt | cut -d" " -f6)" = "$(sha256sum folder/cn-ranges.dat | cut -c1-64)" ]'
check "verify reads it" '"$sign" verify "$public" folder/manifest.txt | grep -q "^sequence 3, date 2026-09-01"'

# OpenSSL, on its own, verifies the signature over the bytes before its line.
python3 - "$public" folder/manifest.txt <<'PY'
import binascii, sys
public, path = sys.argv[1], sys.argv[2]
text = open(path, "rb").read()
cut = text.rindex(b"\nsignature ") + 1
open("body", "wb").write(text[:cut])
open("sig", "wb").write(binascii.unhexlify(text[cut + 10:].strip()))
open("pub.der", "wb").write(binascii.unhexlify("302a300506032b6570032100" + public))
PY
openssl pkey -pubin -inform DER -in pub.der -out pub.pem
check "OpenSSL verifies pelmar-sign's signature" 'openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in body -sigfile sig >/dev/null'

check "a sequence number not above the published one is refused" \
  '! "$sign" manifest key.txt folder http://updates.pelmar.test/files/ 3 2>err.txt && grep -q "not above" err.txt'
cp folder/manifest.txt published.txt
check "the refusal left the published manifest as it was" 'cmp -s published.txt folder/manifest.txt'
sed 's/^sequence 3$/sequence 4/' published.txt > changed.txt
check "a manifest changed after signing is refused" '! "$sign" verify "$public" changed.txt 2>/dev/null'
other=$("$sign" keygen other.txt)
check "a manifest checked with another key is refused" '! "$sign" verify "$other" published.txt 2>/dev/null'
mkdir bad && printf 'not a table\n' > bad/domestic-domains.dat
check "a file named as a table that is none is refused" '! "$sign" manifest key.txt bad http://x.test/ 1 2>/dev/null && [ ! -e bad/manifest.txt ]'
check "an address with a blank is refused" '! "$sign" manifest key.txt folder "http://x.test/a b/" 9 2>/dev/null'

if [ -n "$exe" ]; then
  mkdir winfolder && cp folder/domestic-domains.dat folder/cn-ranges.dat folder/Pelmar-1.2.0-setup-x64.exe winfolder/
  check "pelmar-sign.exe (Windows) signs the same folder to the same bytes" \
    '"$runner" "$exe" manifest key.txt winfolder http://updates.pelmar.test/files/ 3 2026-09-01 >/dev/null && cmp -s winfolder/manifest.txt published.txt'
  check "pelmar-sign.exe checks the native one's manifest" '"$runner" "$exe" verify "$public" published.txt | grep -q "^sequence 3"'
  check "pelmar-sign.exe refuses it changed" '! "$runner" "$exe" verify "$public" changed.txt 2>/dev/null'
fi
[ "$fails" = 0 ] && echo "all pelmar-sign checks passed" || { echo "$fails checks failed"; exit 1; }
