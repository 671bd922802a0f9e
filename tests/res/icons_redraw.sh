#!/usr/bin/env bash
# The committed icons are exactly what res/icons/draw_icons.py draws, so the
# artwork can always be redrawn from its script.
set -euo pipefail
icons=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../res/icons" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 "$icons/draw_icons.py" "$out"
status=0
for f in "$out"/*.ico; do
  if cmp -s "$f" "$icons/$(basename "$f")"; then
    echo "same: $(basename "$f")"
  else
    echo "differs from its script: $(basename "$f")" >&2; status=1
  fi
done
[ "$(ls "$out"/*.ico | wc -l)" -eq 7 ] || { echo "expected 7 icons" >&2; status=1; }
exit $status
