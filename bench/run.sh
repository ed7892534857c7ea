#!/usr/bin/env bash
# bench/run.sh [name...]: builds in Release and runs the benchmarks (all, or the programs
# whose name contains one of the given names, or the benchmarks named exactly). Each benchmark prints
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
line_re='^[A-Za-z0-9_.-]+: [0-9.eE+-]+ \(goal <= [0-9.eE+-]+\)$'
for prog in "$top"/build-release/bench/bench_*; do
  [ -f "$prog" ] && [ -x "$prog" ] || continue # build folders (autogen) are skipped
  base=$(basename "$prog")
  args=()
  names=()
  if [ $# -gt 0 ]; then
    pick=0
    for n in "$@"; do
      if [[ "$base" == *"${n//-/_}"* || "$base" == *"$n"* ]]; then
        pick=2 # the whole program
      elif [ -f "$top/bench/$base.cpp" ] && grep -qF "\"$n" "$top/bench/$base.cpp"; then
        # A benchmark of this program by its name: the program runs only that one where it
        # takes names, and only its line counts.
        [ $pick -eq 2 ] || pick=1
        args+=("$n")
        names+=("$n")
      fi
    done
    [ $pick -gt 0 ] || continue
    [ $pick -eq 2 ] && { args=(); names=(); }
  fi
  if [ ${#names[@]} -gt 0 ]; then
    want=$(printf '%s\n' "${names[@]}")
    "$prog" "${args[@]}" | grep -E "$line_re" | while read -r line; do
      grep -qxF "${line%%:*}" <<<"$want" && echo "$line"
    done | tee -a "$out" || true
  else
    "$prog" | tee -a "$out" | grep -E "$line_re" || true
  fi
done
met=0; missed=0
while read -r line; do
  r=$(echo "$line" | sed -E 's/^[^:]+: ([0-9.eE+-]+) \(goal <= ([0-9.eE+-]+)\)$/\1/')
  g=$(echo "$line" | sed -E 's/^[^:]+: ([0-9.eE+-]+) \(goal <= ([0-9.eE+-]+)\)$/\2/')
  if awk -v r="$r" -v g="$g" 'BEGIN{exit !(r<=g)}'; then met=$((met+1)); else missed=$((missed+1)); fi
done < <(grep -E "$line_re" "$out" || true)
echo "bench: $met met, $missed missed"
