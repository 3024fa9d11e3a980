#!/usr/bin/env bash
# Measures the gaps a listener hears when mullwick takes programs over and gives them back: in a
# private PipeWire session, for 1, 2 and 3 fake meeting programs (tones of 440, 660 and 880 Hz),
# CYCLES holds and releases each while the sink is recorded, then prints the longest stretch per
# case in which the sink's level stayed below half its steady level (tools/wav_gaps), the longest
# after a hold and the longest after a release.
# Usage: scripts/pipewire-gaps.sh [CYCLES] [OUTPUT-FOLDER]   (defaults: 20, build/gaps)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cycles=${1:-20}
out=${2:-$root/build/gaps}
mkdir -p "$out"
out=$(cd "$out" && pwd)

"$root/scripts/setup.sh" >&2
BUILD_TARGETS="mullwick wav_gaps" "$root/scripts/build.sh" "$root/build" >&2

# shellcheck source=lib/private-session.sh
. "$root/scripts/lib/private-session.sh"
for hz in 440 660 880; do
  sox -n -r 48000 -c 2 -b 16 "$out/tone-$hz.wav" synth 600 sine "$hz" vol 0.5
done

# Waits until mullwick's replies hold the line ($2) at least $1 times.
replies_reach() {
  local count=$1 line=$2
  for _ in $(seq 200); do
    [ "$(grep -c "^$line" "$out/replies.txt" || true)" -ge "$count" ] && return 0
    sleep 0.05
  done
  echo "mullwick did not answer $line" >&2
  exit 1
}

for streams in 1 2 3; do
  programs=()
  for hz in 440 660 880; do
    [ ${#programs[@]} -ge "$streams" ] && break
    pw-play --properties "{ node.name = \"fakemeet$hz\" application.process.binary = \"fakemeet$hz\"
      application.id = \"us.zoom.Zoom\" }" "$out/tone-$hz.wav" &
    programs+=($!)
    started+=($!)
  done
  sleep 1

  : >"$out/replies.txt"
  rm -f "$out/in"
  mkfifo "$out/in"
  MULLWICK_AUDIO=pipewire "$root/build/mullwick" <"$out/in" >"$out/replies.txt" 2>/dev/null &
  mullwick=$!
  started+=($mullwick)
  exec 3>"$out/in"
  replies_reach 1 ready

  pw-record --target mullwick-sink-a -P '{ stream.capture.sink = true }' --format f32 \
    --rate 48000 --channels 2 "$out/streams-$streams.wav" &
  recorder=$!
  started+=($recorder)
  t0=$(date +%s.%N)
  : >"$out/marks-$streams.txt"
  mark() { awk -v now="$(date +%s.%N)" -v t0="$t0" -v what="$1" 'BEGIN { printf "%.3f %s\n", now - t0, what }' >>"$out/marks-$streams.txt"; }
  sleep 0.5
  for cycle in $(seq "$cycles"); do
    mark hold
    echo hold >&3
    replies_reach "$cycle" holding
    sleep 1
    mark release
    echo release >&3
    replies_reach "$cycle" released
    sleep 1.2  # past the moment mullwick's streams go
  done
  kill -INT "$recorder"
  wait "$recorder" || true
  echo quit >&3
  exec 3>&-
  wait "$mullwick" || true
  for pid in "${programs[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  sleep 0.5

  steady=$(awk -v n="$streams" 'BEGIN { printf "%.5f", 0.35355 * sqrt(n) }')
  "$root/build/wav_gaps" "$out/streams-$streams.wav" "$steady" >"$out/gaps-$streams.txt"
  # Each gap belongs to the last command sent before it began.
  awk -v streams="$streams" -v cycles="$cycles" '
    FNR == NR { at[++n] = $1; what[n] = $2; next }
    /^gap / { owner = "start"; for (i = 1; i <= n; i++) if (at[i] <= $4) owner = what[i]
              if ($2 > worst[owner]) worst[owner] = $2 }
    FNR == 1 && !/^gap / { longest = $0 }
    END { printf "%d stream(s), %d holds and releases: longest gap %s; after hold %.1f ms, after release %.1f ms\n",
            streams, cycles, longest, worst["hold"], worst["release"] }' \
    "$out/marks-$streams.txt" "$out/gaps-$streams.txt"
done
