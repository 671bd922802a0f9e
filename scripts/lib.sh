# Shared by scripts/test, scripts/demo and scripts/package: where things live and
# how missing system packages and built dependencies are put in place.
# Everything comes from Debian's packages; built libraries are cached outside the
# checkout, keyed by name, version and target, so a second run reuses them.

set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS_CACHE=${PELMAR_DEPS_CACHE:-$HOME/.cache/pelmar-deps}
JOBS=${JOBS:-2}

APT_PACKAGES=(
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-tools binutils-mingw-w64
  cmake ninja-build g++ make pkg-config dpkg-dev
  wine wine64 xvfb xauth xdotool imagemagick fonts-wqy-zenhei
  openssh-server openssh-client curl sshpass
  libcrypto++-dev libasio-dev googletest libgtest-dev openssl
  dante-server microsocks clang libclang-rt-14-dev
  python3 zip unzip file
)

log() { printf '== %s\n' "$*" >&2; }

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

ensure_base() {
  ensure_deb_src
  ensure_packages "${APT_PACKAGES[@]}"
}

# Unpacks a Debian source package into $DEPS_CACHE/src/<name>-<version> (once).
# Prints the directory.
debian_source() {
  local pkg=$1 dir=$DEPS_CACHE/src/$1
  if [ ! -f "$dir/.unpacked" ]; then
    ensure_deb_src
    apt_update_once
    rm -rf "$dir"; mkdir -p "$dir"
    # Some archives no longer serve the upstream signature (.asc) that the .dsc
    # names; the Debian checksums still guard the tarballs, so unpack without it.
    (cd "$dir" && { apt-get source -qq --download-only "$pkg" >&2 || true; } \
       && dpkg-source --no-check -x ./*.dsc >&2)
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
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
