#!/usr/bin/env bash
# Runs tray_demo.exe in a Wine virtual desktop (800x600, see PELMAR_DESKTOP in
# wine-prefix.sh) on a private Xvfb and a private Wine prefix, and checks each
# stage on a screenshot: the application icon with its balloon, the connecting animation,
# the resting icon after a 2-second animation ran out, then the connected and
# the failed icon. The screenshots are kept in OUTPUT_FOLDER.
#
#   tests/tray/tray_screenshot.sh path/to/tray_demo.exe OUTPUT_FOLDER
#
# Needs wine, Xvfb, ImageMagick (import, convert) and python3.
set -euo pipefail

demo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../wine-prefix.sh
. "$here/../wine-prefix.sh"

prefix=$(dirname "$(dirname "$demo")")/wineprefix-traydemo
pelmar_wine_prefix "$prefix"

mkdir -p "$out"
rm -f "$out"/*.png
stage=$(mktemp -d /tmp/pelmar-tray-stage.XXXXXX)

# A display of our own, exactly the size of the virtual desktop.
xvfb_pid=
for n in $(seq 150 199); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  # Another Xvfb may have taken the number at the same moment: ours then ends.
  sleep 0.3
  kill -0 "$xvfb_pid" 2>/dev/null && [ "$(tr -d ' \n' < "/tmp/.X$n-lock" 2>/dev/null)" = "$xvfb_pid" ] && break
  xvfb_pid=
done
[ -n "$xvfb_pid" ] || { echo "no Xvfb display could be started" >&2; exit 1; }
export DISPLAY=:$n WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

cleanup() {
  touch "$stage"/go-app "$stage"/go-connecting "$stage"/go-rest "$stage"/go-connected "$stage"/go-failed
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$stage"
}
trap cleanup EXIT

wine explorer "/desktop=$PELMAR_DESKTOP,800x600" "$demo" "$(winepath -w "$stage")" >"$out/demo.log" 2>&1 &

# check_shot PNG STAGE LEFT TOP RIGHT BOTTOM: the notification area (the right
# end of the tray window: the taskbar, or Wine's stand-alone tray window) shows
# the stage's colour, and no other icon's; for the first stage a balloon (a
# large light area) stands outside the tray window.
check_shot() {
  local png=$1 name=$2 left=$3 top=$4 right=$5 bottom=$6
  local x=$((right - 200)) w=200 h=$((bottom - top))
  [ "$x" -lt "$left" ] && { x=$left; w=$((right - left)); }
  convert "$png" -crop "${w}x${h}+${x}+${top}" +repage -depth 8 "rgb:$stage/tray.rgb"
  convert "$png" -depth 8 "rgb:$stage/all.rgb"
  python3 - "$name" "$stage/tray.rgb" "$stage/all.rgb" "$left" "$top" "$right" "$bottom" <<'PY'
import sys
name, tray, screen = sys.argv[1], open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
left, top, right, bottom = (max(0, int(v)) for v in sys.argv[4:8])
# Everything but the tray window's rectangle (the screen is 800 pixels wide).
row = 800 * 3
outside = b"".join(screen[y * row:(y + 1) * row] if not top <= y < bottom
                 else screen[y * row:y * row + left * 3] + screen[y * row + right * 3:(y + 1) * row]
                 for y in range(len(screen) // row))
colours = {"app": (0, 122, 153), "connecting": (110, 180, 240), "green": (0, 160, 60), "red": (210, 30, 30)}
want = {"app": "app", "rest": "app", "connecting": "connecting", "connected": "green", "failed": "red"}[name]
def count(data, rgb, tol=30):
    n = 0
    for i in range(0, len(data) - 2, 3):
        if abs(data[i] - rgb[0]) <= tol and abs(data[i + 1] - rgb[1]) <= tol and abs(data[i + 2] - rgb[2]) <= tol:
            n += 1
    return n
found = {k: count(tray, v) for k, v in colours.items()}
ok = found[want] >= 150 and all(n < 20 for k, n in found.items() if k != want)
light = count(outside, (250, 250, 250), 12)
if name == "app":
    ok = ok and light >= 3000
print("%s: tray pixels %s, light pixels outside the tray window %d -> %s" % (name, found, light, "ok" if ok else "not yet"))
sys.exit(0 if ok else 1)
PY
}

for name in app connecting rest connected failed; do
  seen=
  for _ in $(seq 240); do
    if [ -f "$stage/stage.txt" ]; then
      read -r got balloon left top right bottom < "$stage/stage.txt" || true
      [ "${got:-}" = "$name" ] && { seen=1; break; }
      case "${got:-}" in rest-not-reached) echo "the 2-second animation did not run out" >&2; exit 1;; esac
    fi
    sleep 0.5
  done
  [ -n "$seen" ] || { echo "tray_demo never reached the stage '$name'" >&2; exit 1; }
  if [ "$name" = app ] && [ "$balloon" != 1 ]; then
    echo "ShowBalloon was refused" >&2; exit 1
  fi
  # The shell paints a moment later; look again until it shows (bounded).
  passed=
  for _ in $(seq 40); do
    import -window root "$out/tray-$name.png"
    if check_shot "$out/tray-$name.png" "$name" "$left" "$top" "$right" "$bottom"; then passed=1; break; fi
    sleep 0.5
  done
  [ -n "$passed" ] || { echo "stage '$name': the tray does not show the expected icon" >&2; exit 1; }
  touch "$stage/go-$name"
done
echo "all stages seen; screenshots in $out"
