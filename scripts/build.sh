#!/usr/bin/env bash
# build.sh [BUILD_TYPE [BUILD_DIR]]: configures (once) and builds with Ninja.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
type=${1:-Debug}
dir=${2:-$top/build}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" ${MURMELO_CMAKE_ARGS:-}
fi
cmake --build "$dir" -j "${MURMELO_JOBS:-$(nproc)}"
