#!/usr/bin/env bash
# The first run on a new machine: the cheap fetch and unpack steps of
# scripts/lib.sh into a dependency cache folder that does not exist yet (the
# pinned npm package of polipo's address table, the PAC engine's install and
# a Debian source package's unpack), each of which must end with status 0
# and leave its result; a failing step must name itself on one line; and
# The scripts and the test wrappers pass shellcheck.
#
#   tests/setup/first_run.sh SOURCE_DIR
set -uo pipefail

src=$(cd "${1:?source folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cache=$work/deps   # not made: the first run finds no folder
failures=0

fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# One step in a shell of its own, as scripts/build runs it: its standard
# output (the result it prints) in $work/out, its errors shown as they come.
step() {
  local what=$1; shift
  local rc=0 started=$SECONDS
  PELMAR_DEPS_CACHE=$cache bash -c '. "$1/scripts/lib.sh"; shift; "$@"' step "$src" "$@" >"$work/out" || rc=$?
  echo "$what: exit $rc after $((SECONDS - started)) s, printed: $(head -c 300 "$work/out")"
  [ "$rc" = 0 ] || fail "$what ended with exit $rc"
  return "$rc"
}

# The address table's package: fetched and checked against its pin.
if step "npm_pinned_tarball polipo/cn-ranges.pin" npm_pinned_tarball "$src/polipo/cn-ranges.pin"; then
  tgz=$(cat "$work/out")
  case $tgz in
    "$cache"/npm/*.tgz) [ -s "$tgz" ] || fail "no tarball at $tgz" ;;
    *) fail "npm_pinned_tarball printed '$tgz', not a tarball in the cache" ;;
  esac
  # A second run takes it from the cache: the same path, nothing fetched.
  step "npm_pinned_tarball again" npm_pinned_tarball "$src/polipo/cn-ranges.pin" &&
    { [ "$(cat "$work/out")" = "$tgz" ] || fail "the second run printed another path: $(cat "$work/out")"; }
fi

# The PAC engine of the PAC tests, from the tests' lock file.
if step "ensure_pac_resolver" ensure_pac_resolver; then
  pac=$(PELMAR_DEPS_CACHE=$cache bash -c '. "$1/scripts/lib.sh"; pac_resolver_dir' step "$src")
  if [ ! -f "$pac/.ready" ] || [ ! -f "$pac/node_modules/pac-resolver/package.json" ]; then
    fail "no pac-resolver installed in $pac"
  fi
fi

# PuTTY's Debian source, from which plinkex is built.
if step "debian_source putty" debian_source putty; then
  dir=$(cat "$work/out")
  case $dir in
    "$cache"/src/putty/*) [ -f "$dir/windows/plink.c" ] || fail "no PuTTY source in '$dir'" ;;
    *) fail "debian_source printed '$dir', not a folder in the cache" ;;
  esac
fi

# A step that fails says which, and why, on one line: here a pin whose
# integrity the fetched tarball does not match.
sed 's/^integrity .*/integrity sha512-AAAA/' "$src/polipo/cn-ranges.pin" > "$work/wrong.pin"
rc=0
PELMAR_DEPS_CACHE=$cache bash -c '. "$1/scripts/lib.sh"; npm_pinned_tarball "$2"; echo "went on"' step "$src" \
  "$work/wrong.pin" >"$work/out" 2>"$work/err" || rc=$?
echo "a pin of the wrong integrity: exit $rc; its messages:"
sed 's/^/  /' "$work/err"
[ "$rc" != 0 ] || fail "a wrong integrity ended with exit 0"
! grep -q "went on" "$work/out" || fail "the script went on after the failed step"
grep -qE '^== failed: npm_pinned_tarball returned status [1-9]' "$work/err" ||
  fail "no line names the failed step, its command and its status"

# The scripts and the test wrappers pass shellcheck; each exception is
# commented where it stands.
scripts=(scripts/build scripts/demo scripts/lib.sh scripts/package scripts/test .ci/run
         tests/wine-run tests/wine-prefix.sh tests/fixed-ports tests/wow64/run tests/fuzz/run
         tests/disk/disk-drive.sh tests/setup/first_run.sh plinkex/build-plinkex.sh)
if (cd "$src" && shellcheck -x "${scripts[@]}"); then
  echo "shellcheck: no findings in ${#scripts[@]} scripts"
else
  fail "shellcheck found the above"
fi

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "first run: passed"
