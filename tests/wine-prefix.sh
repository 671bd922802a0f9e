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

# Every test prefix is a copy of one base prefix per Wine: made once by
# wineboot in the dependency cache (PELMAR_DEPS_CACHE/wine-prefixes/<key>,
# the key naming the Wine's version and how the base is made), then copied by
# hard links, which takes a few milliseconds and no room: a Wine prefix is
# 0.7 GB under Wine 8 and 1.2 GB under Wine 10, nearly all of it Wine's own
# programs, which nobody writes. What Wine and the tests do write (the
# registry files, the prefix's own top-level files, the .ini files of the
# Windows folder, the users' folders and ProgramData) is a real copy in each
# prefix. The base is read-only by that rule; a file of it that was written
# through a link all the same (newer than the base, and shared) is found when
# the next copy is made, and the base is made again.
PELMAR_WINE_BASES=${PELMAR_WINE_BASES:-${PELMAR_DEPS_CACHE:-$HOME/.cache/pelmar-deps}/wine-prefixes}

# Whether a prefix holds Wine's programs: a wineboot that ends early (seen
# now and then under load) leaves a registry but an empty system32.
pelmar_prefix_whole() {
  [ -f "$1/system.reg" ] && [ -f "$1/drive_c/windows/system32/reg.exe" ]
}

# The base as wineboot makes it, with what every test prefix needs: a program
# that crashes ends at once with its report on standard error, instead of
# waiting in Wine's debugger until the test times out; the desktop's taskbar
# is off (see PELMAR_DESKTOP); and Wine never updates the prefix by itself,
# which would rewrite its programs in place, through every copy's links.
pelmar_make_base() {
  local prefix=$1 try
  for try in 1 2 3; do
    rm -rf "$prefix"
    WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
      DISPLAY='' wineboot -i >/dev/null 2>&1 9>&- || true
    WINEPREFIX=$prefix wineserver -w || true
    pelmar_prefix_whole "$prefix" && break
    echo "wine-run: the prefix $prefix came out without Wine's programs (try $try of 3)" >&2
  done
  pelmar_prefix_whole "$prefix" || { echo "wine-run: could not make the prefix $prefix" >&2; return 1; }
  WINEPREFIX=$prefix WINEDEBUG=-all DISPLAY='' wine reg add \
    'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f \
    >/dev/null 2>&1 9>&- || true
  WINEPREFIX=$prefix WINEDEBUG=-all DISPLAY='' wine reg add "HKCU\\Software\\Wine\\Explorer\\Desktops\\$PELMAR_DESKTOP" \
    /v EnableShell /t REG_DWORD /d 0 /f >/dev/null 2>&1 9>&-
  WINEPREFIX=$prefix wineserver -w || true
  echo disable > "$prefix/.update-timestamp"
}

# The base prefix of the Wine in PATH (made if missing); prints its folder.
pelmar_wine_base() {
  local version key base
  version=$(cd /tmp && wine --version) || version=
  if [ -z "$version" ]; then
    echo "wine-run: 'wine --version' of the Wine in PATH failed" >&2
    return 1
  fi
  key=$( { echo "$version"; declare -f pelmar_make_base; echo "$PELMAR_DESKTOP"; } | sha256sum | cut -c1-16)
  base=$PELMAR_WINE_BASES/$key
  if [ ! -f "$base/.pelmar-ready" ] || [ -n "$(pelmar_prefix_written "$base")" ]; then
    mkdir -p "$PELMAR_WINE_BASES"
    (
      flock 9
      local written
      written=$(pelmar_prefix_written "$base")
      if [ -n "$written" ]; then
        echo "wine-run: $written of the base prefix $base was written through a copy; the base is made again" >&2
        rm -rf "$base"
      fi
      [ -f "$base/.pelmar-ready" ] && exit 0
      # The WoW64 root's Wine sees the bases' folder too (tests/wow64/run).
      cd "$PELMAR_WINE_BASES"
      PELMAR_WOW64_BINDS=${PELMAR_WOW64_BINDS:+$PELMAR_WOW64_BINDS:}$PELMAR_WINE_BASES \
        pelmar_make_base "$base.tmp" || exit 1
      rm -rf "$base"
      mv "$base.tmp" "$base"
      touch "$base/.pelmar-ready"
    ) 9>"$base.lock" || return 1
  fi
  echo "$base"
}

# A file of a prefix that others link to, written after the prefix was made
# (after its file MARKER, .pelmar-ready unless given; see above); empty when
# there is none.
pelmar_prefix_written() {
  local marker=$1/${2:-.pelmar-ready}
  [ -f "$marker" ] || return 0
  find "$1" -type f -links +1 -newer "$marker" -print -quit 2>/dev/null
}

# Makes TO a copy of the prefix FROM: hard links, with real copies of what
# is written (see above); a real copy of all where links cannot be made (TO
# on another file system).
pelmar_prefix_copy() {
  local from=$1 to=$2 f
  rm -rf "$to"
  if ! cp -al "$from" "$to" 2>/dev/null; then
    rm -rf "$to"
    cp -a "$from" "$to"
    return 0
  fi
  local written=(drive_c/users drive_c/ProgramData)
  (cd "$from" && find . -maxdepth 1 -type f -print0 &&
     find drive_c/windows -maxdepth 1 -type f -iname '*.ini' -print0 &&
     for f in "${written[@]}"; do [ ! -d "$f" ] || find "$f" -type f -print0; done) |
    while IFS= read -r -d '' f; do
      cp -a --remove-destination "$from/$f" "$to/$f"
    done
}

# Makes PREFIX once (under a lock, since ctest runs tests side by side): a
# copy of the base prefix of the Wine in PATH, taken under a shared lock of
# the base, which is made again only under its exclusive one. A prefix made
# from another base (another Wine, or an older way of making it) is made
# again.
pelmar_wine_prefix() {
  local prefix=$1 base
  mkdir -p "$(dirname "$prefix")"
  base=$(pelmar_wine_base) || return 1
  [ "$(cat "$prefix/.pelmar-ready" 2>/dev/null)" = "$base" ] && pelmar_prefix_whole "$prefix" && return 0
  (
    flock 9
    [ "$(cat "$prefix/.pelmar-ready" 2>/dev/null)" = "$base" ] && pelmar_prefix_whole "$prefix" && exit 0
    # A wineserver of an older prefix at this place would keep its registry.
    [ ! -d "$prefix" ] || WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    (flock -s 8 && pelmar_prefix_copy "$base" "$prefix.tmp") 8>>"$base.lock"
    rm -rf "$prefix"
    mv "$prefix.tmp" "$prefix"
    rm -f "$prefix/.pelmar-ready"
    echo "$base" > "$prefix/.pelmar-ready"
  ) 9>"$prefix.lock"
}

# Whether the process PID is still the Xvfb of DISPLAY (":n") that a pid
# file names: the server ends by itself (below), and its number may since
# belong to another process, which must be left alone.
pelmar_is_xvfb() {
  local pid=$1 display=$2 line
  line=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null) || return 1
  case $line in "Xvfb $display "*) return 0 ;; *) return 1 ;; esac
}

# Exports DISPLAY: the caller's, or an Xvfb kept running for this prefix
# while it is used: it ends by itself a minute after its last client left
# (-terminate), so that none is left behind after the tests, whoever ran them.
# Looking at it (one connection) restarts that minute for the caller.
pelmar_display() {
  local prefix=$1
  [ -n "${DISPLAY:-}" ] && return 0
  (
    flock 9
    local pidfile=$prefix.xvfb
    if [ -f "$pidfile" ] && pelmar_is_xvfb "$(cut -d' ' -f1 "$pidfile")" "$(cut -d' ' -f2 "$pidfile")" &&
       DISPLAY=$(cut -d' ' -f2 "$pidfile") xdotool getdisplaygeometry >/dev/null 2>&1; then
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
      setsid Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -terminate 60 >/dev/null 2>&1 9>&- </dev/null &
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
    local pid display
    read -r pid display < "$prefix.xvfb" || true
    if [ -n "$pid" ] && pelmar_is_xvfb "$pid" "$display"; then kill "$pid" 2>/dev/null || true; fi
    rm -f "$prefix.xvfb"
  fi
}
