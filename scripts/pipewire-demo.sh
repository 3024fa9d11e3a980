#!/usr/bin/env bash
# Shows mullwick on PipeWire from scratch: installs what is missing, builds, starts a private
# headless PipeWire session with a null sink and a fake meeting program (a 440 Hz tone), drives
# hold, duck 0.25, restore and release, records what the sink received and plots its level.
# Usage: scripts/pipewire-demo.sh [OUTPUT-FOLDER]   (default: build/demo)
# Writes OUTPUT-FOLDER/sink.wav, level.dat, replies.txt and sink-level.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/demo}
mkdir -p "$out"
out=$(cd "$out" && pwd)

setup_packages=gnuplot-nox
echo "== a private PipeWire session with a null sink"
# shellcheck source=lib/private-session.sh
. "$root/scripts/lib/private-session.sh"
sox -n -r 48000 -c 2 -b 16 "$out/tone.wav" synth 30 sine 440 vol 0.5

echo "== a fake meeting program: a tone that says it is Zoom"
pw-play --properties '{ node.name = "fakemeet" application.name = "Fake Meeting"
  application.process.binary = "fakemeet" application.id = "us.zoom.Zoom" }' "$out/tone.wav" &
started+=($!)
sleep 0.5

echo "== recording what the sink receives"
pw-record --target mullwick-sink-a -P '{ stream.capture.sink = true }' --format f32 --rate 48000 \
  --channels 2 "$out/sink.wav" &
recorder=$!
started+=("$recorder")

echo "== mullwick, driven as a controlling application drives it"
: >"$out/replies.txt"
: >"$out/marks.txt"
drive_marks="$out/marks.txt"
drive_log="$out/replies.txt"
# shellcheck source=lib/drive.sh
. "$root/scripts/lib/drive.sh"
drive_start env MULLWICK_AUDIO=pipewire "$root/build/mullwick"
started+=("$drive_pid")
drive_reply  # ready
sleep 1
drive_send hold
drive_reply  # holding ...
sleep 2
drive_send "duck 0.25"
sleep 3
drive_send restore
sleep 3
drive_send release
drive_reply  # released
sleep 1.5
drive_send quit
wait "$drive_pid" || true
kill -INT "$recorder"
wait "$recorder" || true

echo "== the sink's level, RMS over 20 ms"
sox "$out/sink.wav" -t dat -c 1 - | awk '
  /^;/ { next }
  { sum += $2 * $2; n++; if (n == 960) { printf "%.3f %.5f\n", $1, sqrt(sum / n); sum = 0; n = 0 } }' \
  >"$out/level.dat"
# shellcheck source=lib/plot-level.sh
. "$root/scripts/lib/plot-level.sh"
plot_level "$out/level.dat" "$out/sink-level.png" \
  "What the sink received: a 440 Hz tone of RMS 0.354, through mullwick on PipeWire" \
  "RMS per 20 ms" "$out/marks.txt"
