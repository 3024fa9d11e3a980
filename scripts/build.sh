#!/usr/bin/env bash
# Configures and builds one build folder.
# Usage: [BUILD_TARGETS="t1 t2"] scripts/build.sh DIR [cmake options ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$root" -B "$dir" -DMULLWICK_WERROR=ON "$@" >/dev/null
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
