#!/usr/bin/env bash
# with-test-services.sh CMD [ARGS...]: runs CMD with the private test services started
# (see test-services.sh) and their environment exported, then stops them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
services=$(mktemp -d "${TMPDIR:-/tmp}/murmelo-test.XXXXXX")
trap '"$top/scripts/test-services.sh" stop "$services"; rm -rf "$services"' EXIT
"$top/scripts/test-services.sh" start "$services"
# shellcheck disable=SC1091
source "$services/env"
"$@"
