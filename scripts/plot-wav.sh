#!/usr/bin/env bash
# Turns a WAV file written by the simulator into a PNG plot of its level over time.
# Usage: scripts/plot-wav.sh IN.wav OUT.png [TITLE] [EVENTS]
# EVENTS is a file of "SECONDS LABEL" lines, drawn as marks on the time axis.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
in=$1
out=$2
title=${3:-level at the output device}
events=${4:-}
"$root/scripts/setup.sh" gnuplot-nox
[ -x "$root/build/wav_envelope" ] || BUILD_TARGETS=wav_envelope "$root/scripts/build.sh" "$root/build" >&2
data=$(mktemp)
trap 'rm -f "$data"' EXIT
"$root/build/wav_envelope" "$in" >"$data"
marks=""
if [ -n "$events" ] && [ -s "$events" ]; then
  while read -r t label; do
    marks+="set arrow from $t, graph 0 to $t, graph 1 nohead dt 2 lc rgb '#888888';"
    marks+="set label '$label' at $t, graph 0.97 offset 0.3,0 font ',9';"
  done <"$events"
fi
gnuplot <<GP
set terminal pngcairo size 900,360 font 'sans,10'
set output '$out'
set title '$title'
set xlabel 'seconds'
set ylabel 'peak level (linear)'
set yrange [0:*]
set offsets 0, 0, graph 0.2, 0
set key bottom right
set grid
$marks
plot '$data' using 1:2 with lines lw 1.5 lc rgb '#1f5fa8' title 'peak per 10 ms'
GP
echo "wrote $out" >&2
