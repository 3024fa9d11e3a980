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

"$root/scripts/setup.sh" gnuplot-nox
BUILD_TARGETS=mullwick "$root/scripts/build.sh" "$root/build" >&2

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
started+=($recorder)
t0=$(date +%s.%N)
since() { awk -v now="$(date +%s.%N)" -v t0="$t0" 'BEGIN { printf "%.2f", now - t0 }'; }

echo "== mullwick, driven as a controlling application drives it"
: >"$out/replies.txt"
: >"$out/marks.txt"
coproc MW { MULLWICK_AUDIO=pipewire exec "$root/build/mullwick"; }
started+=($MW_PID)
reply() {
  local line
  IFS= read -r -t 10 line <&"${MW[0]}" || { echo "no reply from mullwick" >&2; exit 1; }
  echo "$(since)s  < $line" | tee -a "$out/replies.txt"
}
send() {
  echo "$(since)s  > $1" | tee -a "$out/replies.txt"
  echo "$(since) $1" >>"$out/marks.txt"
  echo "$1" >&"${MW[1]}"
}
reply  # ready
sleep 1
send hold
reply  # holding ...
sleep 2
send "duck 0.25"
sleep 3
send restore
sleep 3
send release
reply  # released
sleep 1.5
send quit
wait "$MW_PID" || true
kill -INT "$recorder"
wait "$recorder" || true

echo "== the sink's level, RMS over 20 ms"
sox "$out/sink.wav" -t dat -c 1 - | awk '
  /^;/ { next }
  { sum += $2 * $2; n++; if (n == 960) { printf "%.3f %.5f\n", $1, sqrt(sum / n); sum = 0; n = 0 } }' \
  >"$out/level.dat"
{
  echo "set terminal pngcairo size 1000,420"
  echo "set output '$out/sink-level.png'"
  echo "set title 'What the sink received: a 440 Hz tone of RMS 0.354, through mullwick on PipeWire'"
  echo "set xlabel 'seconds'"
  echo "set ylabel 'RMS'"
  echo "set yrange [0:0.45]"
  echo "set grid"
  echo "set key bottom right"
  while read -r t label; do
    echo "set arrow from $t, graph 0 to $t, graph 1 nohead dashtype 2 lc rgb 'gray40'"
    echo "set label '$label' at $t, graph 0.95 offset 0.3,0 font ',9'"
  done <"$out/marks.txt"
  echo "plot '$out/level.dat' using 1:2 with lines lw 2 title 'sink level'"
} | gnuplot
echo "wrote $out/sink-level.png"
