#!/usr/bin/env bash
# Installs what is missing, builds mullwick where it is out of date and runs it; arguments go to
# mullwick. Its standard output is mullwick's alone: what the build says goes to stderr.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
"$root/scripts/setup.sh"
# Configured once, in Release; after that the build itself configures again when a CMake file
# changes, and builds only what a change touched. A folder the test command configured serves as
# it is.
if ! grep -qsx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
  generator=()
  [ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake --build "$build" --target mullwick -j "$(nproc)" >&2
# Unless told which audio system to use: the user's PipeWire session when one answers, else the
# simulator, and the terminal says so.
if [ -z "${MULLWICK_AUDIO:-}" ]; then
  if timeout 3 pw-cli info 0 >/dev/null 2>&1; then
    export MULLWICK_AUDIO=pipewire
  else
    echo "run: no PipeWire session answers here; running mullwick on the simulator" >&2
    export MULLWICK_AUDIO=sim
  fi
fi
exec "$build/mullwick" "$@"
