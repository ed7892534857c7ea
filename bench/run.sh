#!/usr/bin/env bash
# bench/run.sh [name...]: builds in Release and runs the benchmarks (all, or those whose
# program or benchmark name contains one of the given names). Each benchmark prints
# "NAME: R (goal <= G)", R measured against its anchor in the same run; the last line
# counts the goals met and missed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" Release "$top/build-release" >/dev/null
# Benchmarks run in the same private environment as the tests (HOME, buses, audio).
if [ -z "${MURMELO_TEST_SERVICES:-}" ]; then
  exec "$top/scripts/with-test-services.sh" "$0" "$@"
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
export QT_QPA_PLATFORM=offscreen
shopt -s nullglob
for prog in "$top"/build-release/bench/bench_*; do
  [ -f "$prog" ] && [ -x "$prog" ] || continue
  base=$(basename "$prog")
  if [ $# -gt 0 ]; then
    pick=0
    for n in "$@"; do [[ "$base" == *"${n//-/_}"* || "$base" == *"$n"* ]] && pick=1; done
    [ $pick -eq 1 ] || continue
  fi
  "$prog" | tee -a "$out" | grep -E '^[A-Za-z0-9_.-]+: [0-9.eE+-]+ \(goal <= [0-9.eE+-]+\)$' || true
done
met=0; missed=0
while read -r line; do
  r=$(echo "$line" | sed -E 's/^[^:]+: ([0-9.eE+-]+) \(goal <= ([0-9.eE+-]+)\)$/\1/')
  g=$(echo "$line" | sed -E 's/^[^:]+: ([0-9.eE+-]+) \(goal <= ([0-9.eE+-]+)\)$/\2/')
  if awk -v r="$r" -v g="$g" 'BEGIN{exit !(r<=g)}'; then met=$((met+1)); else missed=$((missed+1)); fi
done < <(grep -E '^[A-Za-z0-9_.-]+: [0-9.eE+-]+ \(goal <= [0-9.eE+-]+\)$' "$out" || true)
echo "bench: $met met, $missed missed"
