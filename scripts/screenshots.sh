#!/usr/bin/env bash
# screenshots.sh OUTDIR: builds, starts the test services and a private X server, runs
# Murmelo's window on a small library and saves a PNG of each screen and state in OUTDIR.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?output folder}
mkdir -p "$out"
out=$(cd "$out" && pwd)
"$top/scripts/build.sh" Debug "$top/build" >/dev/null
if [ -z "${MURMELO_TEST_SERVICES:-}" ]; then
  exec "$top/scripts/with-test-services.sh" "$0" "$out"
fi
if [ -z "${MURMELO_TEST_DISPLAY:-}" ]; then
  echo "screenshots.sh: no private X server (MURMELO_TEST_DISPLAY)" >&2
  exit 1
fi
# Every walker in turn (each names its files after the screens it shows).
status=0
for walker in "$top"/build/tests/app/murmelo_shots_*; do
  [ -f "$walker" ] && [ -x "$walker" ] || continue
  DISPLAY=$MURMELO_TEST_DISPLAY QT_QPA_PLATFORM=xcb "$walker" "$out" || status=1
done
exit $status
