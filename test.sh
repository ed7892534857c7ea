#!/usr/bin/env bash
# Installs what is missing, builds, starts the test services, runs every test with CTest,
# stops the services. Exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" Debug "$top/build"
"$top/scripts/with-test-services.sh" \
  ctest --test-dir "$top/build" --output-on-failure --no-tests=error -j "${MURMELO_TEST_JOBS:-$(nproc)}" "$@"
