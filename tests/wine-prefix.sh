# shellcheck shell=bash
# Sourced by tests/wine-run and the scripts: makes a Wine prefix once (under a
# lock, since ctest runs tests side by side) and provides an X display.

# The virtual desktop in which the tests look at the tray:
#   wine explorer /desktop=$PELMAR_DESKTOP,800x600 PROGRAM
# Wine 10.0 shows balloons only from its stand-alone notification-area window,
# never from the taskbar's, so the prefix switches that desktop's taskbar off
# (EnableShell 0; the name "shell" alone would switch it on); Wine 8 keeps its
# taskbar whatever the setting and shows balloons there. Screenshot checks
# find the tray where Shell_TrayWnd is, not at a fixed place.
PELMAR_DESKTOP=shell

# What pelmar_wine_prefix sets in a prefix; a prefix made with fewer settings
# (an older number in its .pelmar-ready) gets them the next time it is used.
PELMAR_PREFIX_SETTINGS=2

# Whether a prefix holds Wine's programs: a wineboot that ends early (seen
# now and then under load) leaves a registry but an empty system32.
pelmar_prefix_whole() {
  [ -f "$1/system.reg" ] && [ -f "$1/drive_c/windows/system32/reg.exe" ]
}

pelmar_wine_prefix() {
  local prefix=$1
  mkdir -p "$(dirname "$prefix")"
  [ "$(cat "$prefix/.pelmar-ready" 2>/dev/null)" = "$PELMAR_PREFIX_SETTINGS" ] && pelmar_prefix_whole "$prefix" &&
    return 0
  (
    flock 9
    [ "$(cat "$prefix/.pelmar-ready" 2>/dev/null)" = "$PELMAR_PREFIX_SETTINGS" ] && pelmar_prefix_whole "$prefix" &&
      exit 0
    if [ ! -f "$prefix/.pelmar-ready" ] || ! pelmar_prefix_whole "$prefix"; then
      for try in 1 2 3; do
        rm -rf "$prefix"
        WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
          DISPLAY='' wineboot -i >/dev/null 2>&1 9>&- || true
        WINEPREFIX=$prefix wineserver -w || true
        pelmar_prefix_whole "$prefix" && break
        echo "wine-run: the prefix $prefix came out without Wine's programs (try $try of 3)" >&2
      done
      pelmar_prefix_whole "$prefix" || { echo "wine-run: could not make the prefix $prefix" >&2; exit 1; }
    fi
    # A program that crashes ends at once with its report on standard
    # error, instead of waiting in Wine's debugger until the test times out.
    WINEPREFIX=$prefix WINEDEBUG=-all DISPLAY='' wine reg add \
      'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f \
      >/dev/null 2>&1 9>&- || true
    WINEPREFIX=$prefix WINEDEBUG=-all DISPLAY='' wine reg add "HKCU\\Software\\Wine\\Explorer\\Desktops\\$PELMAR_DESKTOP" \
      /v EnableShell /t REG_DWORD /d 0 /f >/dev/null 2>&1 9>&-
    WINEPREFIX=$prefix wineserver -w || true
    echo "$PELMAR_PREFIX_SETTINGS" > "$prefix/.pelmar-ready"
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
    # A display number of its own, taken by the server's lock file
    # (/tmp/.X<n>-lock); not -displayfd, which takes no lock and picks a
    # number by its abstract socket, which is free in every network namespace
    # of a test (tests/fixed-ports), so two servers would share a number.
    # A session of its own: a caller that ends its process group (a test
    # stopping the program it ran) must not end the display other tests use.
    local start=$((RANDOM % 900)) i n pid
    for i in $(seq 0 899); do
      n=$((100 + (start + i) % 900))
      [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
      setsid Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 9>&- </dev/null &
      pid=$!
      # Ready once its socket answers; ended at once if another holds :n.
      for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || break
        # The lock file names the server that holds :n: one that found the
        # number taken may not have ended yet when the other's socket answers.
        if [ -S "/tmp/.X11-unix/X$n" ] && DISPLAY=:$n xdotool getdisplaygeometry >/dev/null 2>&1 &&
           [ "$(tr -d ' \n' < "/tmp/.X$n-lock" 2>/dev/null)" = "$pid" ]; then
          echo "$pid :$n" > "$pidfile"
          exit 0
        fi
        sleep 0.1
      done
      kill "$pid" 2>/dev/null || true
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
