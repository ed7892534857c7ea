#!/usr/bin/env bash
# Installs what is missing, builds, installs the desktop entry for the user, and starts
# Murmelo. The login helper is built beside it, at build/loginhelper/dawnlatch.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" Debug "$top/build"
"$top/scripts/install-desktop-entry.sh" "$top/build/app/murmelo"
exec "$top/build/app/murmelo" "$@"
