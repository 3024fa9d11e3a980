#!/usr/bin/env bash
# Installs what is missing, builds mullwick and runs it; arguments go to mullwick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
BUILD_TARGETS=mullwick "$root/scripts/build.sh" "$root/build" >&2
exec "$root/build/mullwick" "$@"
