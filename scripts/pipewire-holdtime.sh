#!/usr/bin/env bash
# How long a hold takes, in a private PipeWire session with PROGRAMS meeting programs playing:
# from "hold" to "holding", cold (2 s after a release, when the takeover it left is gone) and
# warm (right after a release), the median of ROUNDS of each.
#
# Usage: scripts/pipewire-holdtime.sh [PROGRAMS] [ROUNDS]    (defaults: 1, 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
programs=${1:-1}
rounds=${2:-20}

# shellcheck source=lib/private-session.sh
. "$root/scripts/lib/private-session.sh"
meeting_tone
for i in $(seq "$programs"); do
  pw-play --properties "{ application.id = \"us.zoom.Zoom$i\" node.name = \"fakemeet$i\"
    application.process.binary = \"fakemeet$i\" }" "$scratch/tone.wav" &
  started+=("$!")
done
sleep 1
python3 "$root/scripts/lib/holdtime.py" "$root/build/mullwick" "$rounds" 2.0
