#!/usr/bin/env bash
# Random kills: in a private PipeWire session, a native and a PulseAudio meeting program play on
# the user's second sink; mullwick is started and killed (SIGKILL) COUNT times at a random moment
# of one of four phases in turn (between "hold" and "holding", during a release, during a rebuild
# for a new default output, while ducked). After each kill both programs must play on the second
# sink again with no metadata entry left naming a node that is gone or a mullwick's.
#
# Usage: scripts/pipewire-kills.sh [COUNT] [SEED]    (default: 100 kills, a random seed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-100}

# shellcheck source=lib/private-session.sh
. "$root/scripts/lib/private-session.sh"
meeting_tone
pw-play --target mullwick-sink-b --properties '{ application.id = "us.zoom.Zoom"
  application.process.binary = "fakezoom" node.name = "fakezoom" }' "$scratch/tone.wav" &
started+=("$!")
paplay --property=application.id=com.google.Chrome --property=application.name=fakechrome \
  "$scratch/tone.wav" &
started+=("$!")
python3 "$root/scripts/lib/kills.py" "$root/build/mullwick" "$count" ${2:+"$2"}
