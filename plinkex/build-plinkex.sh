#!/usr/bin/env bash
# Builds plinkex.exe: PuTTY's plink from Debian's source tree with our changes
# (plinkex/patches/*.patch applied in name order, plinkex/src/* copied to the
# tree's plinkex/ folder), cross-compiled with one of the project's toolchain files.
#
#   build-plinkex.sh PUTTY_SRC CHANGES_DIR WORK_DIR TOOLCHAIN OUTPUT_EXE CACHE_DIR JOBS [PROGRAM]
#
# CHANGES_DIR "-" builds PuTTY's plink unchanged (the benchmarks' baseline),
# cached under its own name. PROGRAM (default plink) is the PuTTY program to
# build: "pageant" builds PuTTY's agent (unchanged, for the tests of key
# login through it).
#
# Incremental: the patched tree in WORK_DIR/src is only touched where a file's
# content changed, so PuTTY's own Ninja build recompiles just that. The finished
# program is also kept in CACHE_DIR under a hash of everything that went into it,
# so another build tree on the same machine copies it instead of rebuilding.
set -euo pipefail

src=$1 changes=$2 work=$3 toolchain=$4 out=$5 cache=$6 jobs=${7:-2} program=${8:-plink}
[ -f "$src/windows/plink.c" ] || { echo "build-plinkex: no PuTTY source at '$src'" >&2; exit 1; }

# Hash of the inputs: PuTTY's tree (by its Debian version and patch series), our
# patches and sources, this script and the toolchain files.
name=plinkex
[ "$changes" = - ] && name=$program
key=$( {
  cat "$src/debian/changelog" "$src/debian/patches/series" 2>/dev/null | head -c 200000
  if [ "$changes" != - ]; then
    find "$changes/patches" "$changes/src" -type f ! -name '*~' | LC_ALL=C sort | xargs cat
  fi
  cat "$0" "$toolchain" "$(dirname "$toolchain")/mingw-common.cmake"
} | sha256sum | cut -c1-16)
arch=$(sed -n 's/^set(CMAKE_SYSTEM_PROCESSOR \(.*\))/\1/p' "$toolchain")
cached=$cache/$name-0.78-$arch-$key.exe

install_exe() {
  mkdir -p "$(dirname "$out")"
  cmp -s "$1" "$out" 2>/dev/null || cp "$1" "$out"
}

if [ -f "$cached" ]; then
  install_exe "$cached"
  exit 0
fi

# The tree (patched unless "-"), staged in full, then synchronised file by file.
stage=$work/stage
rm -rf "$stage"; mkdir -p "$work"
cp -a "$src" "$stage"
rm -rf "$stage/.pc"
if [ "$changes" != - ]; then
  for p in "$changes"/patches/*.patch; do
    [ -f "$p" ] || continue
    # No fuzz: a hunk whose context drifted must fail, not land elsewhere.
    patch -s -p1 --fuzz=0 -d "$stage" --no-backup-if-mismatch < "$p"
  done
  mkdir -p "$stage/plinkex"
  for f in "$changes"/src/*; do [ -f "$f" ] && cp "$f" "$stage/plinkex/"; done
fi
mkdir -p "$work/src"
(cd "$stage" && find . -type f) | while read -r f; do
  if ! cmp -s "$stage/$f" "$work/src/$f"; then
    mkdir -p "$(dirname "$work/src/$f")"
    cp "$stage/$f" "$work/src/$f"
  fi
done
rm -rf "$stage"

if [ ! -f "$work/build/build.ninja" ]; then
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_C_FLAGS="-D__USE_MINGW_ANSI_STDIO=1" \
    >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; exit 1; }
fi
cmake --build "$work/build" --target "$program" -j "$jobs" >"$work/build.log" 2>&1 \
  || { grep -B2 -A10 -m5 'error' "$work/build.log" >&2 || tail -n 40 "$work/build.log" >&2; exit 1; }

mkdir -p "$cache"
# Another build tree may be storing the same file: write aside, then rename.
cp "$work/build/$program.exe" "$cached.$$.tmp" && mv -f "$cached.$$.tmp" "$cached"
install_exe "$cached"
