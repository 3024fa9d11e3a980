#!/usr/bin/env bash
# Installs what is missing, builds mullwick and runs it; arguments go to mullwick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DMULLWICK_TESTS=OFF -DMULLWICK_BENCH=OFF >&2
exec "$root/build/mullwick" "$@"
