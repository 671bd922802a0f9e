# shellcheck shell=bash
# Shared by scripts/test, scripts/demo and scripts/package: where things live and
# how missing system packages and built dependencies are put in place.
# Everything comes from Debian's packages; built libraries are cached outside the
# checkout, keyed by name, version and target, so a second run reuses them.

set -eEuo pipefail
# A function whose output a caller takes ($(...)) stops at its first failure
# too, instead of going on with what failed.
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# A failed command ends the script with one line that names it, its status
# and where it stood, never silently. Inherited by functions and subshells
# (-E): a failure inside a $(...) is named there, then by its caller. A
# function that failed by its own 'return N' (after saying why) is named by
# the RETURN trap (-T), which notes the function that returned last.
PELMAR_RETURNED=
pelmar_failed() {
  local status=$1 command=$2 func=${FUNCNAME[1]:-main} file=${BASH_SOURCE[1]:-$0}
  [ "$func" != main ] || func=$(basename "$0")
  local where="in $func, ${file#"$ROOT"/} line ${BASH_LINENO[0]}"
  case $command in
    return|return\ *) printf '== failed: %s returned status %d (%s)\n' "${PELMAR_RETURNED:-a function}" "$status" "$where" >&2 ;;
    *) printf '== failed: %s exited with status %d (%s)\n' "$command" "$status" "$where" >&2 ;;
  esac
}
set -T
trap 'PELMAR_RETURNED=${FUNCNAME[0]:-}' RETURN
trap 'pelmar_failed $? "$BASH_COMMAND"' ERR
DEPS_CACHE=${PELMAR_DEPS_CACHE:-$HOME/.cache/pelmar-deps}
# Parallel jobs of the builds and of ctest: one per processor unless JOBS says.
JOBS=${JOBS:-$(nproc)}

APT_PACKAGES=(
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-tools binutils-mingw-w64
  cmake ninja-build g++ make pkg-config dpkg-dev
  wine wine64 xvfb xauth xdotool imagemagick fonts-wqy-zenhei
  openssh-server openssh-client curl sshpass putty-tools
  libcrypto++-dev libasio-dev libidn2-dev googletest libgtest-dev openssl
  dante-server microsocks clang libclang-rt-14-dev
  python3 zip unzip file debootstrap nsis locales iproute2 chromium shellcheck
)

# Unix locales the tests run Wine under, so that Wine picks the matching
# Windows code page (936 for Chinese, 932 for Japanese).
TEST_LOCALES=(zh_CN.UTF-8 ja_JP.UTF-8)

log() { printf '== %s\n' "$*" >&2; }

# Phase timings: 'phase NAME' ends the running phase and starts the next,
# 'phase_end' ends the last. An ended phase is logged and, when PELMAR_TIMINGS
# names a file, appended to it (scripts/test prints them all at its end).
PHASE_NAME='' PHASE_START=0
phase() {
  phase_end
  PHASE_NAME=$1 PHASE_START=$SECONDS
}
phase_end() {
  [ -n "$PHASE_NAME" ] || return 0
  local took=$((SECONDS - PHASE_START))
  log "$PHASE_NAME took $took s"
  [ -z "${PELMAR_TIMINGS:-}" ] || printf '%-22s %5d s\n' "$PHASE_NAME" "$took" >> "$PELMAR_TIMINGS"
  PHASE_NAME=
}

# Adds a deb-src entry beside every deb entry so that 'apt-get source' works.
ensure_deb_src() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ] && ! grep -q 'deb-src' "$f" && [ ! -f /etc/apt/sources.list.d/pelmar-src.sources ]; then
    log "adding deb-src entries"
    sed 's/^Types: deb$/Types: deb-src/' "$f" > /etc/apt/sources.list.d/pelmar-src.sources
    APT_UPDATED=0
  fi
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list \
     && ! grep -q '^deb-src ' /etc/apt/sources.list && [ ! -f /etc/apt/sources.list.d/pelmar-src.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/pelmar-src.list
    APT_UPDATED=0
  fi
}

APT_UPDATED=0
apt_update_once() {
  if [ "$APT_UPDATED" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    APT_UPDATED=1
  fi
}

ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    apt_update_once
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

ensure_locales() {
  local l
  for l in "${TEST_LOCALES[@]}"; do
    if ! locale -a 2>/dev/null | grep -qix "${l/UTF-8/utf8}"; then
      log "generating locale $l"
      localedef -i "${l%%.*}" -f UTF-8 "$l" >&2
    fi
  done
}

ensure_base() {
  ensure_deb_src
  ensure_packages "${APT_PACKAGES[@]}"
  ensure_locales
}

# Unpacks a Debian source package into $DEPS_CACHE/src/<name>-<version> (once).
# Prints the directory.
debian_source() {
  local pkg=$1 dir=$DEPS_CACHE/src/$1 dsc out
  if [ ! -f "$dir/.unpacked" ]; then
    ensure_deb_src
    apt_update_once
    rm -rf "$dir"; mkdir -p "$dir"
    # Some archives no longer serve the upstream signature (.asc) that the .dsc
    # names; the Debian checksums still guard the tarballs, so unpack without it.
    (cd "$dir" && apt-get source -qq --download-only "$pkg" >&2) || true
    dsc=$(find "$dir" -maxdepth 1 -name '*.dsc' -print -quit)
    [ -n "$dsc" ] || { log "apt-get source fetched no source package of $pkg"; return 1; }
    (cd "$dir" && dpkg-source --no-check -x "${dsc##*/}" >&2)
    touch "$dir/.unpacked"
  fi
  out=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -print -quit)
  [ -n "$out" ] || { log "$dir holds no unpacked source of $pkg"; return 1; }
  echo "$out"
}

CRYPTOPP_VERSION=8.7.0

# Builds Crypto++ as a static library for one MinGW target into the cache:
# $DEPS_CACHE/cryptopp-<version>-<processor>/{include/cryptopp,lib/libcryptopp.a}.
build_cryptopp() {
  local triple=$1 proc=$2
  local out=$DEPS_CACHE/cryptopp-$CRYPTOPP_VERSION-$proc
  [ -f "$out/lib/libcryptopp.a" ] && return 0
  local src; src=$(debian_source libcrypto++)
  local work=$DEPS_CACHE/work/cryptopp-$proc
  log "building Crypto++ $CRYPTOPP_VERSION for $triple (a few minutes)"
  rm -rf "$work" "$out.tmp"; mkdir -p "$(dirname "$work")"
  cp -a "$src" "$work"
  make -C "$work" -f GNUmakefile-cross -j"$JOBS" static \
    CXX="$triple-g++-posix" AR="$triple-ar" RANLIB="$triple-ranlib" \
    CXXFLAGS="-O2 -DNDEBUG -pipe" >"$work.log" 2>&1 \
    || { tail -n 30 "$work.log" >&2; return 1; }
  make -C "$work" -f GNUmakefile-cross install-lib PREFIX="$out.tmp" >>"$work.log" 2>&1
  mv "$out.tmp" "$out"
  rm -rf "$work"
}

LIBIDN2_VERSION=2.3.3
# The upstream tarball of Debian's source package, as its .dsc names it.
LIBIDN2_SHA256=f3ac987522c00d33d44b323cae424e2cffcb4c63c6aa6cd1376edacbf1c36eb0

# Builds libidn2 (international names as browsers map them, for polipo) as a
# static library for one MinGW target into the cache, with the parts of
# libunistring its source carries: $DEPS_CACHE/libidn2-<version>-<processor>/
# {include/idn2.h,lib/libidn2.a}. Seconds, not minutes.
build_libidn2() {
  local triple=$1 proc=$2
  local out=$DEPS_CACHE/libidn2-$LIBIDN2_VERSION-$proc
  [ -f "$out/lib/libidn2.a" ] && return 0
  local src; src=$(debian_source libidn2)
  [ "${src##*/}" = "libidn2-$LIBIDN2_VERSION" ] || { log "libidn2's source is ${src##*/}, not $LIBIDN2_VERSION"; return 1; }
  echo "$LIBIDN2_SHA256  $(dirname "$src")/libidn2_$LIBIDN2_VERSION.orig.tar.gz" | sha256sum -c --quiet - >&2 \
    || { log "libidn2's source tarball does not match its pinned hash"; return 1; }
  local work=$DEPS_CACHE/work/libidn2-$proc
  log "building libidn2 $LIBIDN2_VERSION for $triple"
  rm -rf "$work" "$out.tmp"; mkdir -p "$(dirname "$work")"
  cp -a "$src" "$work"
  (cd "$work" &&
    ./configure --host="$triple" CC="$triple-gcc-posix" CFLAGS="-O2 -pipe" --prefix="$out.tmp" \
      --enable-static --disable-shared --disable-nls --disable-doc --disable-valgrind-tests \
      --without-libiconv-prefix --without-libunistring-prefix &&
    make -C gl -j"$JOBS" && make -C unistring -j"$JOBS" && make -C lib -j"$JOBS" && make -C lib install) \
    >"$work.log" 2>&1 || { tail -n 30 "$work.log" >&2; return 1; }
  mv "$out.tmp" "$out"
  rm -rf "$work" "$work.log"
}

# Configures build/<tree> with Ninja once; later runs only rebuild.
configure_tree() {
  local tree=$1; shift
  local dir=$ROOT/build/$tree
  if [ ! -f "$dir/build.ninja" ]; then
    log "configuring $tree"
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPELMAR_DEPS_DIR="$DEPS_CACHE" "$@" >&2
  fi
}

# Wine 10 in WoW64 mode, for the 32-bit Windows programs: this machine's kernel
# runs no 32-bit Linux programs, so Debian 12's wine32 cannot start, while the
# amd64 Wine of Debian's unstable distribution carries the 32-bit Windows side
# and runs it inside its 64-bit processes. It lives in a root file system of
# that distribution, made once with debootstrap and cached by what it installs.
WOW64_SUITE=sid
WOW64_MIRROR=http://deb.debian.org/debian
# Beside Wine: the X libraries its display driver loads when present (window
# management, monitors, input), the CJK font of the client's texts, and the
# locales the tests run Wine under (TEST_LOCALES, generated in the root: Wine
# reads a UTF-8 command line as UTF-8 only where the C library knows the
# locale, and takes each byte above 127 for something else otherwise). Xvfb
# runs on the host; Wine reaches it through /tmp/.X11-unix.
WOW64_PACKAGES=(wine wine64 libxcomposite1 libxcursor1 libxi6 libxinerama1 libxrandr2 libxxf86vm1
                fonts-wqy-zenhei locales)
# That distribution's Release file may be past its validity date on a mirror
# that serves a fixed snapshot.
WOW64_APT=(-o Acquire::Check-Valid-Until=false -o Acquire::Check-Date=false)

wow64_root() {
  local key
  key=$(printf '%s\n' "$WOW64_SUITE" minbase "${WOW64_PACKAGES[@]}" "${TEST_LOCALES[@]}" | sha256sum | cut -c1-12)
  echo "$DEPS_CACHE/wow64-$WOW64_SUITE-$key"
}

# Runs CMD inside the root file system ROOTFS, in a private mount namespace:
# the host's /dev, /proc and /sys, each given host folder and each given file
# (the caller's /etc/hosts, say, which a test may have replaced in a mount
# namespace of its own) at the same path, are bound in there and vanish with
# the namespace's last process, so the host's mount table never shows them,
# also after a failure. Replaces the calling shell (the command keeps its
# process id, so signals reach it).
#
#   in_root ROOTFS [--bind DIR | --bind-file FILE]... -- CMD [ARGS...]
in_root() {
  local rootfs=$1; shift
  local dirs=() files=() f
  while [ "$1" != -- ]; do
    case $1 in
      --bind) dirs+=("$(readlink -f "$2")") ;;
      # (Not over a link of the root: it would lead out of it.)
      --bind-file) [ -L "$rootfs$2" ] || { files+=("$2"); [ -e "$rootfs$2" ] || : > "$rootfs$2"; } ;;
    esac
    shift 2
  done
  shift
  # A folder inside another bound one is visible already.
  local binds=() d b
  while IFS= read -r d; do
    for b in "${binds[@]}"; do case $d/ in "$b"/*) continue 2 ;; esac; done
    mkdir -p "$rootfs$d"
    binds+=("$d")
  done < <([ ${#dirs[@]} -gt 0 ] && printf '%s\n' "${dirs[@]}" | sort -u)
  # shellcheck disable=SC2016 # the script's expansions are the inner shell's
  exec unshare --mount --propagation private -- bash -c '
    set -e
    rootfs=$1 n=$2; shift 2
    mount --rbind /dev "$rootfs/dev"
    mount -t proc proc "$rootfs/proc"
    mount --rbind /sys "$rootfs/sys"
    for d in "${@:1:n}"; do mount --rbind "$d" "$rootfs$d"; done
    shift "$n"
    n=$1; shift
    for f in "${@:1:n}"; do mount --bind "$f" "$rootfs$f"; done
    shift "$n"
    exec chroot "$rootfs" /usr/bin/env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  ' bash "$rootfs" "${#binds[@]}" "${binds[@]}" "${#files[@]}" "${files[@]}" "$@"
}

# Makes the WoW64 root once (about a minute and 1.7 GB), under a lock so that
# runs side by side make it once.
ensure_wow64_root() {
  local root; root=$(wow64_root)
  [ -f "$root/.pelmar-ready" ] && return 0
  ensure_packages debootstrap
  mkdir -p "$DEPS_CACHE"
  (
    flock 9
    [ -f "$root/.pelmar-ready" ] && exit 0
    local work=$root.tmp
    log "making the WoW64 root file system $root (Debian $WOW64_SUITE with ${WOW64_PACKAGES[*]})"
    rm -rf "$work"
    debootstrap --variant=minbase "$WOW64_SUITE" "$work" "$WOW64_MIRROR" >"$work.log" 2>&1 \
      || { tail -n 30 "$work.log" >&2; exit 1; }
    (in_root "$work" -- sh -c 'apt-get "$@" update && DEBIAN_FRONTEND=noninteractive apt-get "$@" install -y --no-install-recommends '"${WOW64_PACKAGES[*]}"' && apt-get clean' \
      sh "${WOW64_APT[@]}") >>"$work.log" 2>&1 \
      || { tail -n 30 "$work.log" >&2; exit 1; }
    local l
    for l in "${TEST_LOCALES[@]}"; do
      (in_root "$work" -- localedef -i "${l%%.*}" -f UTF-8 "$l") >>"$work.log" 2>&1 \
        || { tail -n 30 "$work.log" >&2; exit 1; }
    done
    (in_root "$work" -- wine --version) >&2
    rm -f "$work.log"
    touch "$work/.pelmar-ready"
    mv "$work" "$root"
  ) 9>"$root.lock"
}

# ---- the router's data and the PAC engine: npm packages, pinned and checked ----
# npm comes with Debian's nodejs; installed only when missing.
ensure_npm() {
  command -v npm >/dev/null 2>&1 || ensure_packages nodejs npm
}

# Fetches the npm package that a pin file names (lines "package NAME",
# "version V", "integrity sha512-...") into $DEPS_CACHE/npm once, as npm packs
# it, and checks it against the pinned integrity. Prints the tarball's path.
npm_pinned_tarball() {
  local pin=$1 name version integrity
  name=$(sed -n 's/^package //p' "$pin") version=$(sed -n 's/^version //p' "$pin")
  integrity=$(sed -n 's/^integrity //p' "$pin")
  local dir=$DEPS_CACHE/npm/${name//\//_}-$version
  # The first run finds no folder: nothing fetched yet.
  local tgz=
  [ ! -d "$dir" ] || tgz=$(find "$dir" -maxdepth 1 -name '*.tgz' -print -quit)
  if [ -z "$tgz" ]; then
    ensure_npm
    log "fetching $name $version"
    rm -rf "$dir.tmp"; mkdir -p "$dir.tmp"
    (cd "$dir.tmp" && npm pack --silent "$name@$version" >/dev/null) >&2
    tgz=$(find "$dir.tmp" -maxdepth 1 -name '*.tgz' -print -quit)
    [ -n "$tgz" ] || { log "npm did not fetch $name $version"; return 1; }
    rm -rf "$dir"; mv "$dir.tmp" "$dir"
    tgz=$dir/$(basename "$tgz")
  fi
  local got
  got=sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)
  if [ "$got" != "$integrity" ]; then
    log "$tgz does not match the pinned integrity of $name $version; removed"
    rm -rf "$dir"
    return 1
  fi
  echo "$tgz"
}

# The CN address ranges' package, for polipo's build (CMake converts it).
ensure_cn_ranges() {
  npm_pinned_tarball "$ROOT/polipo/cn-ranges.pin" >/dev/null
}

# pac-resolver (a PAC engine) with its dependencies, from the tests' own
# package.json and package-lock.json (exact versions and integrity hashes,
# which npm ci checks), installed once into $DEPS_CACHE/npm/pac-<key>.
pac_resolver_dir() {
  local key
  key=$(cat "$ROOT/tests/polipo/pac/package.json" "$ROOT/tests/polipo/pac/package-lock.json" | sha256sum | cut -c1-12)
  echo "$DEPS_CACHE/npm/pac-$key"
}
ensure_pac_resolver() {
  local dir; dir=$(pac_resolver_dir)
  [ -f "$dir/.ready" ] && return 0
  ensure_npm
  log "installing pac-resolver for the PAC tests"
  rm -rf "$dir"; mkdir -p "$dir"
  cp "$ROOT/tests/polipo/pac/package.json" "$ROOT/tests/polipo/pac/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --silent --ignore-scripts --no-audit --no-fund) >&2
  touch "$dir/.ready"
}

# A view of the x64 tree whose tests run under the WoW64 root's Wine 10 in
# 64-bit mode: build/x64-wine10 holds the tree's ctest files with its own path
# in place of the tree's, links to the tree's programs (bin, native-tools),
# and a wine-env.cmake that puts that Wine first in PATH. Every prefix and
# work folder the tests make lands in the view, apart from those the tree's
# Wine 8 runs use; nothing is built twice.
#
#   mirror_tree_wine10 TREE      (prints the view's folder)
mirror_tree_wine10() {
  local src=$ROOT/build/$1 dst=$ROOT/build/$1-wine10 f
  mkdir -p "$dst"
  for f in bin native-tools; do
    [ -e "$src/$f" ] && ln -sfn "../$1/$f" "$dst/$f"
  done
  (cd "$src" && find . -name CTestTestfile.cmake -not -path './CMakeFiles/*') | while IFS= read -r f; do
    mkdir -p "$dst/$(dirname "$f")"
    sed -E "s#$src([/\"';]|\$)#$dst\1#g" "$src/$f" > "$dst/$f"
  done
  printf '%s\n' "set(ENV{PATH} \"$ROOT/tests/wow64/bin:\$ENV{PATH}\")" \
    "set(ENV{PELMAR_WOW64_BINDS} \"$dst:$src\")" > "$dst/wine-env.cmake"
  echo "$dst"
}
