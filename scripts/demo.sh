#!/usr/bin/env bash
# Runs mullwick on the simulated audio system, holds a meeting program, ducks, restores and
# releases it, and plots what a listener heard. Usage: scripts/demo.sh [OUT.png]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/docs/hold-duck-restore-release.png}
"$root/scripts/setup.sh" gnuplot-nox
BUILD_TARGETS="mullwick wav_envelope" "$root/scripts/build.sh" "$root/build" >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/world.txt" <<'WORLD'
device spk "Speakers" rate=48000 default
process 502 us.zoom.xos "zoom.us" tone=440 level=0.5
WORLD

start=$(date +%s.%N)
since() { awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { printf "%.2f", a - b }'; }
coproc MW { MULLWICK_AUDIO=sim MULLWICK_SIM_WORLD="$work/world.txt" \
  MULLWICK_SIM_WAV="$work/heard.wav" exec "$root/build/mullwick"; }
say() {
  echo "$(since) $1" >>"$work/events.txt"
  echo "> $1" >&2
  echo "$1" >&"${MW[1]}"
}
read -r line <&"${MW[0]}" && echo "< $line" >&2
sleep 1
say hold
read -r line <&"${MW[0]}" && echo "< $line" >&2
sleep 1.5
say duck
sleep 2
say restore
sleep 2.5
say release
read -r line <&"${MW[0]}" && echo "< $line" >&2
sleep 1
say quit
wait "$MW_PID" || true
mkdir -p "$(dirname "$out")"
"$root/scripts/plot-wav.sh" "$work/heard.wav" "$out" \
  "zoom.us held, ducked to 0.25, restored and released" "$work/events.txt"
