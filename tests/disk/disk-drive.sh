#!/usr/bin/env bash
# Runs the disk tests under Wine with a private drive letter and a private
# network share, so that nothing they do can reach the host's real files:
# a fresh folder under /tmp becomes drive <letter>: of the test prefix (a link
# in its dosdevices folder) and a second one becomes \\<server>\share (a link
# under dosdevices/unc). Links the tests need are made here, on the host side.
# The letter is chosen under a lock among those nobody else has mapped, so
# several runs can share one prefix; every link is removed again on exit.
#
#   tests/disk/disk-drive.sh PROGRAM.exe [ARGS...]
set -euo pipefail
# (A step that fails is named on one line: lib.sh's ERR trap.)
# shellcheck source=../../scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

prog=$1; shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -n "${PELMAR_WINEPREFIX:-}" ]; then
  prefix=$PELMAR_WINEPREFIX
else
  bin=$(cd "$(dirname "$prog")" && pwd)
  prefix=$(dirname "$bin")/wineprefix
fi
# shellcheck source=../wine-prefix.sh
. "$here/../wine-prefix.sh"
pelmar_wine_prefix "$prefix"

work=$(mktemp -d /tmp/pelmar-disk-tests.XXXXXX)
drive_link=
server=pelmardisk$$
cleanup() {
  {
    flock 9
    if [ -n "$drive_link" ]; then rm -f "$drive_link"; fi
    rm -f "$prefix/dosdevices/unc/$server/share"
    rmdir "$prefix/dosdevices/unc/$server" "$prefix/dosdevices/unc" 2>/dev/null || true
  } 9>"$prefix.dosdevices.lock"
  rm -rf "$work"
}
trap cleanup EXIT
# A run stopped from outside (ctest's time-out) still removes its links.
trap 'exit 143' TERM
trap 'exit 130' INT

mkdir -p "$work/drive" "$work/share"
echo $$ > "$work/owner"

# A tree holding a link to a folder outside it, and a tree holding a link
# back to itself.
links=$work/drive/links
mkdir -p "$links/remove/tree/a" "$links/remove/outside" "$links/loop/tree/sub"
echo keep > "$links/remove/outside/keep.txt"
echo f > "$links/remove/tree/a/f.txt"
echo z > "$links/remove/tree/z.txt"
ln -s "$links/remove/outside" "$links/remove/tree/link"
echo x > "$links/loop/tree/sub/x.txt"
ln -s "$links/loop/tree" "$links/loop/tree/sub/back"

letter=
{
  flock 9
  for l in t u v w x y; do
    link=$prefix/dosdevices/$l:
    # A link left by a run that was killed: its folder is gone, or the run
    # that owns it is no longer alive.
    if [ -L "$link" ]; then
      target=$(readlink "$link")
      case $target in
        /tmp/pelmar-disk-tests.*/drive)
          owner=$(cat "${target%/drive}/owner" 2>/dev/null || echo 0)
          if ! kill -0 "$owner" 2>/dev/null; then
            rm -f "$link"
            rm -rf "${target%/drive}"
          fi ;;
      esac
      if [ ! -e "$link" ]; then rm -f "$link"; fi
    fi
    if [ ! -e "$link" ] && [ ! -L "$link" ]; then
      ln -s "$work/drive" "$link"
      drive_link=$link
      letter=$l
      break
    fi
  done
  mkdir -p "$prefix/dosdevices/unc/$server"
  ln -sfn "$work/share" "$prefix/dosdevices/unc/$server/share"
} 9>"$prefix.dosdevices.lock"
if [ -z "$letter" ]; then
  echo "disk-drive.sh: no free drive letter in $prefix" >&2
  exit 1
fi

export PELMAR_DISK_DRIVE="$letter:"
export PELMAR_DISK_SHARE="\\\\$server\\share"
# In the background, so that a signal ends the wait and the links go at once.
"$here/../wine-run" "$prog" "$@" &
wait $!
