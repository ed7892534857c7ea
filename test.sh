#!/usr/bin/env bash
# Installs what is missing, builds, starts the test services, runs every test with CTest,
# stops the services. Exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" Debug "$top/build"
services=$(mktemp -d "${TMPDIR:-/tmp}/murmelo-test.XXXXXX")
trap '"$top/scripts/test-services.sh" stop "$services"; rm -rf "$services"' EXIT
"$top/scripts/test-services.sh" start "$services"
# shellcheck disable=SC1091
source "$services/env"
cd "$top/build"
ctest --output-on-failure --no-tests=error -j "${MURMELO_TEST_JOBS:-$(nproc)}" "$@"
