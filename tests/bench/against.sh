# Sourced by the benchmarks that run an older commit's programs beside
# today's (BENCH_AGAINST=COMMIT), after scripts/lib.sh.
#
#   against_programs WHAT...   WHAT: polipo (native), route_bench (the native
#                              polipo with its router's benchmark) and/or
#                              plinkex (x64);
#                              sets AGAINST_ARGS to the benchmark's arguments
#                              for that commit's programs: --against POLIPO,
#                              --against-plinkex PLINKEX_EXE and --against-name
#                              SHORT-COMMIT; empty when BENCH_AGAINST is unset.
#
# Each is built once from a temporary worktree of the commit into
# build/against-COMMIT/ (plinkex.exe by the commit's own build-plinkex.sh, so
# the cache of built programs is shared).

against_programs() {
  AGAINST_ARGS=()
  [ -n "${BENCH_AGAINST:-}" ] || return 0
  local commit dir src what rc=0 missing=()
  commit=$(git -C "$ROOT" rev-parse --verify "$BENCH_AGAINST^{commit}")
  dir=$ROOT/build/against-${commit:0:12}
  for what in "$@"; do
    case $what in
      polipo) [ -x "$dir/native/bin/polipo" ] || missing+=(polipo) ;;
      route_bench) [ -x "$dir/native/bin/polipo_route_bench" ] || missing+=(route_bench) ;;
      plinkex) [ -f "$dir/plinkex.exe" ] || missing+=(plinkex) ;;
    esac
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "building ${missing[*]} of ${commit:0:12}"
    src=$(mktemp -d /tmp/pelmar-against-src.XXXXXX)
    git -C "$ROOT" worktree add -q --detach "$src" "$commit"
    for what in "${missing[@]}"; do
      case $what in
        polipo|route_bench)
          local targets=(polipo)
          [ "$what" = polipo ] || targets+=(polipo_route_bench)
          { cmake -S "$src" -B "$dir/native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMAR_DEPS_DIR="$DEPS_CACHE" >&2 \
              && cmake --build "$dir/native" --target "${targets[@]}" -j "$JOBS" >&2; } || rc=$? ;;
        plinkex)
          "$src/plinkex/build-plinkex.sh" "$(debian_source putty)" "$src/plinkex" "$dir/plinkex-work" \
            "$src/cmake/toolchain-x86_64.cmake" "$dir/plinkex.exe" "$DEPS_CACHE/plinkex" "$JOBS" >&2 || rc=$? ;;
      esac
    done
    git -C "$ROOT" worktree remove --force "$src"
    [ "$rc" = 0 ] || { log "the programs of ${commit:0:12} did not build"; exit 1; }
  fi
  for what in "$@"; do
    case $what in
      polipo|route_bench) AGAINST_ARGS+=(--against "$dir/native/bin/polipo") ;;
      plinkex) AGAINST_ARGS+=(--against-plinkex "$dir/plinkex.exe") ;;
    esac
  done
  AGAINST_ARGS+=(--against-name "${commit:0:12}")
}
