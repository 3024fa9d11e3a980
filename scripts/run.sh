#!/usr/bin/env bash
# Installs what is missing, builds mullwick and runs it; arguments go to mullwick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
BUILD_TARGETS=mullwick "$root/scripts/build.sh" "$root/build" >&2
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
exec "$root/build/mullwick" "$@"
