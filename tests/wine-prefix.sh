# Sourced by tests/wine-run and the scripts: makes a Wine prefix once (under a
# lock, since ctest runs tests side by side) and provides an X display.

# The virtual desktop in which the tests look at the tray:
#   wine explorer /desktop=$PELMAR_DESKTOP,800x600 PROGRAM
# Wine 10.0 shows balloons only from its stand-alone notification-area window,
# never from the taskbar's, so the prefix switches that desktop's taskbar off;
# Wine 8 keeps its taskbar whatever the setting and shows balloons there.
# Screenshot checks find the tray where Shell_TrayWnd is, not at a fixed place.
PELMAR_DESKTOP=pelmar

pelmar_wine_prefix() {
  local prefix=$1
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.pelmar-ready" ]; then
      rm -rf "$prefix"
      WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        DISPLAY= wineboot -i >/dev/null 2>&1 9>&- || true
      WINEPREFIX=$prefix wineserver -w || true
      [ -f "$prefix/system.reg" ] || { echo "wine-run: could not make the prefix $prefix" >&2; exit 1; }
      WINEPREFIX=$prefix WINEDEBUG=-all DISPLAY= wine reg add "HKCU\\Software\\Wine\\Explorer\\Desktops\\$PELMAR_DESKTOP" \
        /v EnableShell /t REG_DWORD /d 0 /f >/dev/null 2>&1 9>&-
      WINEPREFIX=$prefix wineserver -w || true
      touch "$prefix/.pelmar-ready"
    fi
  ) 9>"$prefix.lock"
}

# Exports DISPLAY: the caller's, or an Xvfb kept running for this prefix.
pelmar_display() {
  local prefix=$1
  [ -n "${DISPLAY:-}" ] && return 0
  (
    flock 9
    local pidfile=$prefix.xvfb
    if [ -f "$pidfile" ] && kill -0 "$(cut -d' ' -f1 "$pidfile")" 2>/dev/null; then
      exit 0
    fi
    local n
    for n in $(seq 90 140); do
      [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
      # A session of its own: a caller that ends its process group (a test
      # stopping the program it ran) must not end the display other tests use.
      setsid Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 9>&- &
      local pid=$!
      for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      if kill -0 "$pid" 2>/dev/null; then
        echo "$pid :$n" > "$pidfile"
        exit 0
      fi
    done
    echo "wine-run: no Xvfb display could be started" >&2
    exit 1
  ) 9>"$prefix.xvfb.lock"
  DISPLAY=$(cut -d' ' -f2 "$prefix.xvfb")
  export DISPLAY
}

# Ends the prefix's wineserver and its Xvfb.
pelmar_wine_stop() {
  local prefix=$1
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  if [ -f "$prefix.xvfb" ]; then
    kill "$(cut -d' ' -f1 "$prefix.xvfb")" 2>/dev/null || true
    rm -f "$prefix.xvfb"
  fi
}
