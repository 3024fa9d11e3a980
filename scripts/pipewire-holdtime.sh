#!/usr/bin/env bash
# How long a hold takes, in a private PipeWire session with PROGRAMS meeting programs playing:
# from "hold" to "holding", cold (2 s after a release, when the takeover it left is gone) and
# warm (right after a release), the median of ROUNDS of each.
#
# A cold hold waits for sound to run through the new takeover for a few graph cycles, so its time
# depends on the cycle the programs ask the graph for. MULLWICK_HOLDTIME_LATENCY gives the players'
# latency (pw-play's --latency: 10ms, 20ms; its own default is 100ms, which runs the graph in
# 2048-frame cycles). MULLWICK_HOLDTIME_PLAYER=chromium plays in headless Chromium instead (one
# page with an audio element; PROGRAMS is then 1), as a meeting in a browser would.
#
# Usage: [MULLWICK_HOLDTIME_LATENCY=10ms] [MULLWICK_HOLDTIME_PLAYER=pw-play|chromium]
#        scripts/pipewire-holdtime.sh [PROGRAMS] [ROUNDS]    (defaults: 1, 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
programs=${1:-1}
rounds=${2:-20}
player=${MULLWICK_HOLDTIME_PLAYER:-pw-play}
[ "$player" = chromium ] && setup_packages=chromium

# shellcheck source=lib/private-session.sh
. "$root/scripts/lib/private-session.sh"
meeting_tone
if [ "$player" = chromium ]; then
  printf '<!doctype html><html><body><audio src="tone.wav" autoplay loop></audio></body></html>\n' \
    >"$scratch/meeting.html"
  sandbox=()
  [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)  # Chromium will not start as root without it
  chromium --headless "${sandbox[@]}" --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --autoplay-policy=no-user-gesture-required --user-data-dir="$scratch/profile" \
    "file://$scratch/meeting.html" >/dev/null 2>&1 &
  started+=("$!")
  sleep 6
else
  for i in $(seq "$programs"); do
    pw-play ${MULLWICK_HOLDTIME_LATENCY:+--latency "$MULLWICK_HOLDTIME_LATENCY"} --properties "{
      application.id = \"us.zoom.Zoom$i\" node.name = \"fakemeet$i\"
      application.process.binary = \"fakemeet$i\" }" "$scratch/tone.wav" &
    started+=("$!")
  done
  sleep 1
fi
# The latency the players' streams ask of the graph, which sets its cycle (frames/rate).
asked=$(pw-dump 2>/dev/null | python3 -c 'import json, sys
print(" ".join(sorted({o["info"]["props"].get("node.latency", "?") for o in json.load(sys.stdin)
    if o["type"].endswith("Node") and o["info"]["props"].get("media.class") == "Stream/Output/Audio"})))')
echo "player: $player, its streams ask for a latency of ${asked:-?}"
python3 "$root/scripts/lib/holdtime.py" "$root/build/mullwick" "$rounds" 2.0
