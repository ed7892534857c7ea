#!/usr/bin/env bash
# Installs what is missing, builds, starts the test services, runs every test with CTest,
# stops the services. Exits non-zero on any failure.
# MURMELO_SANITIZE=address,undefined builds (in build-sanitize) and runs the suite under
# AddressSanitizer and UndefinedBehaviorSanitizer; any report fails the test that made it.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/install-deps.sh"
build="$top/build"
if [ -n "${MURMELO_SANITIZE:-}" ]; then
  build="$top/build-sanitize"
  export MURMELO_CMAKE_ARGS="${MURMELO_CMAKE_ARGS:-} -DMURMELO_SANITIZE=$MURMELO_SANITIZE"
  # Leaks of the libraries' one-time allocations are not faults of ours; memory errors are.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
fi
"$top/scripts/build.sh" Debug "$build"
"$top/scripts/with-test-services.sh" \
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "${MURMELO_TEST_JOBS:-$(nproc)}" "$@"
