#!/usr/bin/env bash
# Installs what is missing, builds, and starts Murmelo.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" Debug "$top/build"
if [ -x "$top/build/app/murmelo" ]; then
  exec "$top/build/app/murmelo" "$@"
fi
echo "Murmelo is built (libraries and tests); the application program is not part of this build yet."
